/*
 * Tests per-command timeouts read from QUENOR_CMD_TIMEOUTS, connecting and disconnecting,
 * execution statistics, and how getProtocolFromString turns a connection URI into a ProtocolV1 or
 * ProtocolV2 with its timeouts and modes. Most tests drive a ProtocolV1 over a ScriptedIoLayer,
 * with a V1Device answering on the same layer, and inspect the log through LogCapture. Environment
 * variables are shared by the whole process, so tests that depend on timeouts set or unset
 * QUENOR_CMD_TIMEOUTS first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <boost/url/parse.hpp>

#include "core/commands/command.hpp"
#include "core/errors/messages.hpp"
#include "core/protocol/connection_parameters.hpp"
#include "core/protocol/protocol_v1.hpp"
#include "core/protocol/protocol_v2.hpp"
#include "tests/core/protocol/protocol_support.hpp"

namespace {

using namespace prototest;

using Status = quenor::TemplatePasswordCommand<0x10, quenor::BaseOperatorNumberResponse>;
using OpenShift = quenor::TemplatePasswordCommand<0xE0, quenor::BaseOperatorNumberResponse>;

// Installs the log capture during static initialisation, before any test creates a protocol and
// its logger.
const bool installed = (LogCapture::install(), true);

TEST(CommandTimeouts, FromEnvironment)
{
    // Each value lists hex command codes with timeouts. A trailing comma and surrounding white
    // space are accepted. An empty entry, a missing or non-numeric timeout, a non-hex code or the
    // timeout 99999999999 drops every entry and logs the error once. An empty or blank value gives
    // no entries and no error.
    struct Case {
        const char* value;
        std::size_t entries;
        bool error;
    } cases[] = {
        {"0A:30000,FF45:333444", 2, false},
        {"0A:30000,FF45:333444,", 2, false},
        {" \t0A:30000 \r\n", 1, false},
        {"0A:30000,,FF45:1", 0, true},
        {"0A", 0, true},
        {"0A:x", 0, true},
        {"zz:100", 0, true},
        {"0A:99999999999", 0, true},
        {"", 0, false},
        {"  ", 0, false},
    };
    for (const auto& c : cases) {
        setenv("QUENOR_CMD_TIMEOUTS", c.value, 1);
        LogCapture::clear();
        const auto map = quenor::getCommandsTimeoutsFromENV();
        EXPECT_EQ(map.size(), c.entries) << c.value;
        EXPECT_EQ(LogCapture::count("invalid QUENOR_CMD_TIMEOUTS format (0A:30000,0B:15000,FF45:333444), using "
                                    "protocol timeout for all commands"),
                  c.error ? 1u : 0u)
            << c.value;
    }
    // Codes are parsed as hex regardless of case, so 0a names the same command as 0A and its later
    // value 5 replaces 30000.
    setenv("QUENOR_CMD_TIMEOUTS", "0A:30000,FF45:333444,0a:5", 1);
    const auto map = quenor::getCommandsTimeoutsFromENV();
    EXPECT_EQ(map.at(0x0A), 5);
    EXPECT_EQ(map.at(0xFF45), 333444);
    unsetenv("QUENOR_CMD_TIMEOUTS");
    EXPECT_TRUE(quenor::getCommandsTimeoutsFromENV().empty());
}

struct V1Fixture {
    // The protocol takes ownership of the scripted layer. io keeps a raw pointer to it so tests
    // can inspect the writes and closes.
    V1Fixture()
    {
        auto owned = std::make_unique<ScriptedIoLayer>(false, false);
        io = owned.get();
        device = std::make_unique<V1Device>(*io);
        protocol = std::make_unique<quenor::ProtocolV1>(std::move(owned));
    }
    ScriptedIoLayer* io;
    std::unique_ptr<V1Device> device;
    std::unique_ptr<quenor::ProtocolV1> protocol;
};

// A command with a budget of its own runs with it; the commands after it run
// with the configured timeout again, not with the longer budget.
TEST(Executor, OwnBudgetDoesNotCarryToLaterCommands)
{
    unsetenv("QUENOR_CMD_TIMEOUTS");
    V1Fixture f;
    // Both timeouts are set to 10000 before connecting, so a command without its own entry runs
    // with 10000.
    f.protocol->setTimeout(10000);
    f.protocol->setAckTimeout(10000);
    ASSERT_TRUE(f.protocol->connect());
    // Only 0xE0 gets the 50000 budget; 0x10 still reports the general 10000.
    f.protocol->setTimeoutForCommand(0xE0, 50000);
    EXPECT_EQ(f.protocol->timeoutForCommand(0xE0), 50000);
    EXPECT_EQ(f.protocol->timeoutForCommand(0x10), 10000);
    LogCapture::clear();
    // Running 0xE0 switches to its 50000 budget; afterwards timeout() reads 10000 again.
    EXPECT_EQ(f.protocol->execute(OpenShift(30)).result, 0);
    EXPECT_EQ(f.protocol->timeout(), 10000);
    EXPECT_EQ(f.protocol->timeoutForCommand(0x10), 10000);
    // Status has no budget of its own and runs without any switch, which is why each setTimeout
    // line is counted only once.
    EXPECT_EQ(f.protocol->execute(Status(30)).result, 0);
    EXPECT_EQ(f.protocol->timeout(), 10000);
    // Once for the shift opening, and once back.
    EXPECT_EQ(LogCapture::count("setTimeout(50000ms)"), 1u);
    EXPECT_EQ(LogCapture::count("setTimeout(10000ms)"), 1u);
    EXPECT_EQ(f.protocol->timeoutForCommand(0xE0), 50000);
}

TEST(Executor, ConnectIsIdempotentAndLogsTimeouts)
{
    // The variable is read no later than the fixture builds the protocol, so unsetting it right
    // after still leaves the FF45 entry to be logged on connect.
    setenv("QUENOR_CMD_TIMEOUTS", "FF45:333444", 1);
    V1Fixture f;
    unsetenv("QUENOR_CMD_TIMEOUTS");
    LogCapture::clear();
    ASSERT_TRUE(f.protocol->connect());
    // No timeout was set, so connect logs the default of 15000.
    EXPECT_EQ(LogCapture::count("timeout: 15000"), 1u);
    EXPECT_EQ(LogCapture::count("command FF45 specific timeout: 333444ms"), 1u);
    EXPECT_EQ(LogCapture::count("connect() true"), 1u);
    LogCapture::clear();
    // A second connect on a connected protocol neither logs nor writes anything.
    const std::size_t writes = f.io->writes().size();
    EXPECT_TRUE(f.protocol->connect());
    EXPECT_TRUE(LogCapture::all().empty());
    EXPECT_EQ(f.io->writes().size(), writes);
    // disconnect closes the layer exactly once.
    f.protocol->disconnect();
    EXPECT_FALSE(f.protocol->isConnected());
    EXPECT_EQ(f.io->closes(), 1);
}

// Log flags are unset in this process: all bits, so statistics are kept.
TEST(Executor, StatisticsCountEveryOutcome)
{
    V1Fixture f;
    f.protocol->setTimeout(1000);
    f.protocol->setAckTimeout(1000);
    // Not connected: -1 enters the totals but not the mean.
    EXPECT_EQ(f.protocol->execute(Status(30)).result, -1);
    ASSERT_TRUE(f.protocol->connect());
    const auto afterConnect = f.protocol->statistics();
    EXPECT_EQ(afterConnect.total, 1u);
    EXPECT_EQ(afterConnect.failed, 1u);
    EXPECT_EQ(afterConnect.meanSamples, 0u);
    EXPECT_EQ(f.protocol->execute(Status(30)).result, 0);
    // The device now answers with 0x06 followed by a frame carrying 0x10 and 0x50, so the command
    // returns 80. It counts as failed but, unlike -1, adds a sample to the mean.
    f.device->script([](ScriptedIoLayer& io, const Bytes&) { io.feed(concat(Bytes{0x06}, v1Frame({0x10, 0x50}))); });
    EXPECT_EQ(f.protocol->execute(Status(30)).result, 80);
    const auto s = f.protocol->statistics();
    EXPECT_EQ(s.total, 3u);
    EXPECT_EQ(s.succeeded, 1u);
    EXPECT_EQ(s.failed, 2u);
    EXPECT_EQ(s.meanSamples, 2u);
    // Both the per-command line and the totals line are logged because every flag bit is set.
    EXPECT_TRUE(LogCapture::containsPart("command 10 ("));
    EXPECT_TRUE(LogCapture::containsPart("commands total: 3, succeed: 1, failed: 2, avg. exec time: "));
}

// The mean counts only the executions that entered it: 100 and 200 ms around
// a failure average 150, not 133.
TEST(Executor, MeanIgnoresFailures)
{
    V1Fixture f;
    // The arguments are command, result and duration. -1 counts as failed without adding a sample.
    // average is the mean as a whole number, and last is the latest duration, 200.
    f.protocol->recordStatistics(0x10, 0, 100);
    f.protocol->recordStatistics(0x10, -1, 0);
    f.protocol->recordStatistics(0x10, 80, 200);
    const auto s = f.protocol->statistics();
    EXPECT_DOUBLE_EQ(s.mean, 150.0);
    EXPECT_EQ(s.average, 150u);
    EXPECT_EQ(s.last, 200u);
    EXPECT_EQ(s.total, 3u);
    EXPECT_EQ(s.succeeded, 1u);
    EXPECT_EQ(s.failed, 2u);
}

TEST(ConnectionParameters, ProtocolSelection)
{
    unsetenv("QUENOR_CMD_TIMEOUTS");
    // protocol=v2 matches only in lower case, so V2 stays on v1. A non-numeric or negative timeout
    // falls back to 15000, and a bad ack_timeout takes the timeout's value. enq_mode 1 and 10 give
    // Enforced, but true does not. plain_transfer on or force activates plain transfer, while auto
    // only requests it. An empty or unparsable URI still gives v1 with the defaults.
    struct Case {
        const char* uri;
        bool v2;
        int64_t timeout;
        int64_t ackTimeout;
        quenor::CheckStateType mode;
        bool plainActive;
        bool plainRequested;
    } cases[] = {
        {"tcp://127.0.0.1:7778?timeout=10000&protocol=v2", true, 10000, 0, quenor::CheckStateType::Auto, false, false},
        {"tcp://127.0.0.1:7778?timeout=10000&protocol=V2", false, 10000, 10000, quenor::CheckStateType::Auto, false, false},
        {"tcp://h?timeout=abc", false, 15000, 15000, quenor::CheckStateType::Auto, false, false},
        {"tcp://h?timeout=20000&ack_timeout=500", false, 20000, 500, quenor::CheckStateType::Auto, false, false},
        {"tcp://h?timeout=20000&ack_timeout=x", false, 20000, 20000, quenor::CheckStateType::Auto, false, false},
        {"tcp://h?timeout=1000&enq_mode=1", false, 1000, 1000, quenor::CheckStateType::Enforced, false, false},
        {"tcp://h?timeout=1000&enq_mode=10", false, 1000, 1000, quenor::CheckStateType::Enforced, false, false},
        {"tcp://h?timeout=1000&enq_mode=true", false, 1000, 1000, quenor::CheckStateType::Auto, false, false},
        {"serial:///dev/ttyS0?timeout=1000&plain_transfer=on", false, 1000, 1000, quenor::CheckStateType::Auto, true, false},
        {"tcp://h?timeout=1000&plain_transfer=force", false, 1000, 1000, quenor::CheckStateType::Auto, true, false},
        {"tcp://h?timeout=1000&plain_transfer=auto", false, 1000, 1000, quenor::CheckStateType::Auto, false, true},
        {"tcp://h?timeout=-5", false, 15000, 15000, quenor::CheckStateType::Auto, false, false},
        {"", false, 15000, 15000, quenor::CheckStateType::Auto, false, false},
        {"not a uri", false, 15000, 15000, quenor::CheckStateType::Auto, false, false},
    };
    for (const auto& c : cases) {
        auto protocol = quenor::getProtocolFromString(c.uri, std::make_unique<ScriptedIoLayer>(false, false));
        ASSERT_TRUE(protocol) << c.uri;
        EXPECT_EQ(protocol->timeout(), c.timeout) << c.uri;
        // The acknowledgement timeout and the v1 modes are checked only when the protocol is a
        // ProtocolV1.
        auto* v2 = dynamic_cast<quenor::ProtocolV2*>(protocol.get());
        auto* v1 = dynamic_cast<quenor::ProtocolV1*>(protocol.get());
        EXPECT_EQ(v2 != nullptr, c.v2) << c.uri;
        if (v1 != nullptr) {
            EXPECT_EQ(v1->ackTimeout(), c.ackTimeout) << c.uri;
            EXPECT_EQ(v1->checkStateType(), c.mode) << c.uri;
            EXPECT_EQ(v1->plainTransferActive(), c.plainActive) << c.uri;
            EXPECT_EQ(v1->plainTransferRequested(), c.plainRequested) << c.uri;
        }
    }
}

// Log lines of the parameter functions (flag 0x10 is on: flags unset).
TEST(ConnectionParameters, LogLines)
{
    LogCapture::clear();
    // The capture is cleared before each call, so every count belongs to one URI.
    quenor::getProtocolFromString("tcp://h?timeout=10000&protocol=v2", std::make_unique<ScriptedIoLayer>(false, false));
    EXPECT_EQ(LogCapture::count("protocol v2"), 1u);
    EXPECT_EQ(LogCapture::count("timeout: 10000"), 1u);

    LogCapture::clear();
    // byte_timeout alone is ignored with a warning, and the protocol falls back to v1 with
    // enq_mode auto.
    quenor::getProtocolFromString("tcp://h?byte_timeout=50", std::make_unique<ScriptedIoLayer>(false, false));
    EXPECT_EQ(LogCapture::count("byte_timeout deprecated, only timeout used"), 1u);
    EXPECT_EQ(LogCapture::count("protocol v1"), 1u);
    EXPECT_EQ(LogCapture::count("enq_mode: auto"), 1u);

    // No timeout key, or one that is not a number: the two error lines, in
    // this order, in the core's language, and the default.
    const auto language = quenor::getMessagesLanguage();
    // The expected lines come from the localizer in the core's language, so the check holds in any
    // language; the literal texts are checked only for English.
    const std::string badTimeout = quenor::Localizer::getCommonMessage(quenor::FmtMessage::BadTimeout, language, "???");
    const std::string usingDefault =
        quenor::Localizer::getCommonMessage(quenor::FmtMessage::UsingDefault, language, 15000);
    if (language == quenor::MessagesLanguage::English) {
        EXPECT_EQ(badTimeout, "Empty/bad timeout value `???`");
        EXPECT_EQ(usingDefault, "Using default `15000`");
    }
    for (const char* uri : {"tcp://h?byte_timeout=50", "tcp://h?timeout=abc", "tcp://h?timeout=-5&protocol=v2"}) {
        LogCapture::clear();
        const auto protocol = quenor::getProtocolFromString(uri, std::make_unique<ScriptedIoLayer>(false, false));
        EXPECT_EQ(protocol->timeout(), 15000) << uri;
        const auto lines = LogCapture::all();
        const auto bad = std::find(lines.begin(), lines.end(), badTimeout);
        ASSERT_NE(bad, lines.end()) << uri;
        // The default line must come directly after the bad-timeout line.
        EXPECT_EQ(std::find(bad, lines.end(), usingDefault) - bad, 1) << uri;
        EXPECT_EQ(LogCapture::count(badTimeout), 1u) << uri;
    }

    LogCapture::clear();
    quenor::getProtocolFromString("tcp://h?timeout=20000&ack_timeout=500", std::make_unique<ScriptedIoLayer>(false, false));
    // A 500 acknowledgement timeout is below one second, so it draws a warning but is still used.
    EXPECT_EQ(LogCapture::count("ack_timeout too short <1 second"), 1u);
    EXPECT_EQ(LogCapture::count("ack_timeout: 500"), 1u);

    LogCapture::clear();
    quenor::getProtocolFromString("tcp://h?timeout=300&ack_timeout=500", std::make_unique<ScriptedIoLayer>(false, false));
    // With timeout 300 and acknowledgement timeout 500, both warnings are logged.
    EXPECT_EQ(LogCapture::count("ACK timeout > timeout"), 1u);
    EXPECT_EQ(LogCapture::count("ack_timeout too short <1 second"), 1u);

    LogCapture::clear();
    quenor::getProtocolFromString("tcp://h?timeout=1&ack_timeout=x", std::make_unique<ScriptedIoLayer>(false, false));
    EXPECT_EQ(LogCapture::count("invalid ack_timeout value"), 1u);

    LogCapture::clear();
    quenor::getProtocolFromString("", std::make_unique<ScriptedIoLayer>(false, false));
    EXPECT_EQ(LogCapture::count("fallback to protocol v1"), 1u);

    // getQueryValue returns the first of repeated keys and decodes + and percent escapes. It gives
    // an empty string for a key without a value or a key that is absent, and it matches keys by
    // exact case.
    const auto uri = boost::urls::parse_uri("tcp://h?a=1&a=2&b&c=x+y%21").value();
    EXPECT_EQ(quenor::getQueryValue(uri, "a"), "1");
    EXPECT_EQ(quenor::getQueryValue(uri, "b"), "");
    EXPECT_EQ(quenor::getQueryValue(uri, "c"), "x y!");
    EXPECT_EQ(quenor::getQueryValue(uri, "A"), "");
    // An empty query before a fragment ends at once.
    const auto fragment = boost::urls::parse_uri("serial://COM1?#x").value();
    EXPECT_EQ(quenor::getQueryValue(fragment, "timeout"), "");
    // getTimeout falls back to 15000 when the query has no timeout.
    EXPECT_EQ(quenor::getTimeout(fragment), 15000u);
}

TEST(ConnectionParameters, StubStreamForUnusableUris)
{
    // Even an empty URI yields an IO layer, and connect over it reports failure.
    auto io = quenor::createIoLayer("");
    ASSERT_TRUE(io);
    auto protocol = quenor::getProtocolFromString("", std::move(io));
    EXPECT_FALSE(protocol->connect());
}

} // namespace
