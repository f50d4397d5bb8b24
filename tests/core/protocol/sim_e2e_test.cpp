// The protocols against the device simulator over 127.0.0.1 and over a
// pseudo-terminal, with the simulator's faults: what the caller sees, that the
// next exchange recovers, and that no command runs twice where the protocol
// can tell.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/commands/command.hpp"
#include "core/commands/table_commands.hpp"
#include "core/protocol/connection_parameters.hpp"
#include "core/protocol/protocol_v1.hpp"
#include "core/protocol/protocol_v2.hpp"
#include "sim/simulator.hpp"
#include "tests/core/protocol/protocol_support.hpp"

namespace {

using namespace std::chrono_literals;
using prototest::LogCapture;

const bool installed = (LogCapture::install(), true);

using Status = quenor::TemplatePasswordCommand<0x10, quenor::BaseOperatorNumberResponse>;

// Cash in (0x50): a command with a visible effect on the device.
class CashIn : public quenor::PasswordCommand {
public:
    using Response = quenor::BaseOperatorDocumentNumberResponse;
    CashIn(uint32_t password, uint64_t amount) : PasswordCommand(0x50, password), amount(amount) {}
    void serialize(ByteStream& out, const quenor::DeviceContext* context) const override
    {
        PasswordCommand::serialize(out, context);
        out.writeInt(amount, 5);
    }
    Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Response>(in, code); }
    uint64_t amount;
};

std::unique_ptr<quenor::PrinterProtocol> open(const std::string& uri)
{
    auto protocol = quenor::getProtocolFromString(uri, quenor::createIoLayer(uri));
    return protocol;
}

std::string tcpUri(uint16_t port, kktsim::Protocol p, const std::string& extra = "")
{
    return "tcp://127.0.0.1:" + std::to_string(port) + "?timeout=1000" +
           (p == kktsim::Protocol::V2 ? "&protocol=v2" : "&ack_timeout=450") + extra;
}

std::size_t executed(const kktsim::Simulator& sim, uint16_t code)
{
    std::size_t n = 0;
    for (const auto& r : sim.commands(code)) {
        n += r.executed ? 1 : 0;
    }
    return n;
}

class SimBothProtocols : public ::testing::TestWithParam<kktsim::Protocol> {};

TEST_P(SimBothProtocols, StatusAndCashOverTcp)
{
    kktsim::Simulator sim;
    const uint16_t port = sim.startTcp(GetParam());
    auto protocol = open(tcpUri(port, GetParam()));
    ASSERT_TRUE(protocol->connect());
    const auto status = protocol->execute(Status(30));
    EXPECT_EQ(status.result, 0);
    EXPECT_EQ(status.code, 0x10);
    EXPECT_EQ(status.operatorNumber, 30);
    const auto cash = protocol->execute(CashIn(30, 12345));
    EXPECT_EQ(cash.result, 0);
    EXPECT_EQ(sim.state().cashInDrawer, 12345u);
    // A wrong password is the device's refusal, not a failure of the exchange.
    EXPECT_GT(protocol->execute(Status(999)).result, 0);
    const auto records = sim.commands(0x10);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].password.value_or(0), 30u);
    // The request as it arrived at the device.
    if (GetParam() == kktsim::Protocol::V1) {
        EXPECT_EQ(records[0].wire, (kktsim::Bytes{0x02, 0x05, 0x10, 0x1E, 0x00, 0x00, 0x00, 0x0B}));
    } else {
        const uint8_t n = static_cast<uint8_t>(records[0].packetNumber);
        const kktsim::Bytes head = {0x8F, 0x07, 0x00, n, 0x00, 0x10, 0x1E, 0x00, 0x00, 0x00};
        ASSERT_GE(records[0].wire.size(), head.size());
        EXPECT_EQ(kktsim::Bytes(records[0].wire.begin(), records[0].wire.begin() + 10), head);
    }
}

TEST_P(SimBothProtocols, TwoThreadsShareOneProtocol)
{
    kktsim::Simulator sim;
    const uint16_t port = sim.startTcp(GetParam());
    auto protocol = open(tcpUri(port, GetParam()));
    ASSERT_TRUE(protocol->connect());
    std::atomic<int> failures{0};
    auto run = [&] {
        for (int i = 0; i < 40; ++i) {
            if (protocol->execute(Status(30)).result != 0 ||
                protocol->execute(CashIn(30, 1)).result != 0) {
                ++failures;
            }
        }
    };
    std::thread a(run);
    std::thread b(run);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(executed(sim, 0x50), 80u);
    EXPECT_EQ(sim.state().cashInDrawer, 80u);
}

TEST_P(SimBothProtocols, OverPseudoTerminal)
{
    kktsim::Simulator sim;
    std::string path;
    try {
        path = sim.startPty(GetParam());
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no pseudo-terminals: " << e.what();
    }
    const std::string uri = "serial://" + path + "?baudrate=115200&timeout=1500" +
                            (GetParam() == kktsim::Protocol::V2 ? "&protocol=v2" : "");
    auto protocol = open(uri);
    ASSERT_TRUE(protocol->connect());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(protocol->execute(Status(30)).result, 0);
    }
    EXPECT_EQ(protocol->execute(CashIn(30, 500)).result, 0);
    EXPECT_EQ(sim.state().cashInDrawer, 500u);
}

struct FaultCase {
    const char* name;
    kktsim::Fault fault;
    // What the caller of the faulted cash-in sees, per protocol; 0 and -1 are
    // exact, 1 means "any device refusal or framing error code".
    int v1Result;
    int v2Result;
    // How often the device ran the faulted command.
    std::size_t v1Executed;
    std::size_t v2Executed;
};

TEST_P(SimBothProtocols, FaultMatrix)
{
    const bool v2 = GetParam() == kktsim::Protocol::V2;
    const FaultCase cases[] = {
        // Later than the ACK time-out (V1) or the whole budget (V2).
        {"late answer", kktsim::Fault::late(0x50, v2 ? 1200ms : 650ms), -1, -1, 1, 1},
        {"bad checksum", kktsim::Fault::badChecksum(0x50), 0, 0, 1, 1},
        {"nak instead of answer", kktsim::Fault::nakInsteadOfAck(0x50), -1, -1, 0, 0},
        {"cut frame", kktsim::Fault::cutFrame(0x50, 5), -1, -1, 1, 1},
        {"stray bytes", kktsim::Fault::strayBytes(0x50, {0x01, 0x8F, 0x15, 0x02}), 0, 0, 1, 1},
        // An answer echoing another code or packet is never taken. Over V1
        // the device holds no other answer, so the command fails; over V2
        // the request is asked again once the line stays quiet, and the
        // device answers the repeat without running it twice.
        {"wrong code", kktsim::Fault::wrongCode(0x50), -1, 0, 1, 1},
        {"stale answer", kktsim::Fault::staleAnswer(0x50), -1, 0, 1, 1},
        {"drop before execute", kktsim::Fault::dropBeforeExecute(0x50), -1, -1, 0, 0},
        {"drop after execute", kktsim::Fault::dropAfterExecute(0x50), -1, -1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kktsim::Simulator sim;
        const uint16_t port = sim.startTcp(GetParam());
        auto protocol = open(tcpUri(port, GetParam()));
        ASSERT_TRUE(protocol->connect());
        ASSERT_EQ(protocol->execute(Status(30)).result, 0);
        sim.addFault(c.fault);
        const auto start = std::chrono::steady_clock::now();
        const auto faulted = protocol->execute(CashIn(30, 100));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(faulted.result, v2 ? c.v2Result : c.v1Result);
        EXPECT_EQ(executed(sim, 0x50), v2 ? c.v2Executed : c.v1Executed);

        // The next exchanges recover (after a reconnect when the link dropped)
        // and each answer belongs to its own command.
        if (!protocol->isConnected()) {
            ASSERT_TRUE(protocol->connect());
        }
        const auto status = protocol->execute(Status(30));
        EXPECT_EQ(status.result, 0);
        EXPECT_EQ(status.code, 0x10);
        const std::size_t before = executed(sim, 0x50);
        const auto cash = protocol->execute(CashIn(30, 1));
        EXPECT_EQ(cash.result, 0);
        EXPECT_EQ(cash.code, 0x50);
        EXPECT_EQ(executed(sim, 0x50), before + 1);
        EXPECT_EQ(sim.state().cashInDrawer, 100u * (v2 ? c.v2Executed : c.v1Executed) + 1u);
        EXPECT_EQ(protocol->execute(Status(30)).result, 0);
    }
}

struct SlowCase {
    kktsim::Protocol protocol;
    std::chrono::milliseconds pace;
};

class SlowDevice : public ::testing::TestWithParam<SlowCase> {};

// A slow device: it keeps what it receives while busy, answers everything in
// order and sends one output per `pace`; one answer comes 650 ms late, the
// timeout being 300 ms. Every command after it gets its own answer or fails,
// never takes another's: the readings are of one code, each row its own
// value. The line then settles, and after a quiet pause each command is sent
// once and answered.
TEST_P(SlowDevice, EveryCommandAfterALateAnswerGetsItsOwn)
{
    const bool v2 = GetParam().protocol == kktsim::Protocol::V2;
    kktsim::DeviceConfig config;
    config.outputPace = GetParam().pace;
    kktsim::Simulator sim(config);
    constexpr uint8_t table = 99;
    constexpr uint16_t rows = 60;
    sim.defineTable({table, "readings", rows, {kktsim::FieldDef{"value", false, 2, 0, 65535}}});
    for (uint16_t row = 1; row <= rows; ++row) {
        sim.setTableNumber(table, row, 1, 1000u + row);
    }
    const uint16_t port = sim.startTcp(GetParam().protocol);
    auto protocol = open("tcp://127.0.0.1:" + std::to_string(port) + "?timeout=300" + (v2 ? "&protocol=v2" : ""));
    ASSERT_TRUE(protocol->connect());

    uint16_t row = 0;
    const auto reading = [&] {
        ++row;
        const auto reply = protocol->execute(quenor::ReadTableCommand(30, table, row, 1, 1, 2));
        EXPECT_TRUE(reply.result == 0 || reply.result == -1) << "row " << row << ": " << reply.result;
        if (reply.result == 0) {
            EXPECT_EQ(reply.number, 1000u + row) << "row " << row << " took the answer to row " << reply.number - 1000;
        }
        return reply.result;
    };
    const auto status = [&] {
        const auto reply = protocol->execute(Status(30));
        EXPECT_TRUE(reply.result == 0 || reply.result == -1) << reply.result;
        return reply.result;
    };

    sim.addFault(kktsim::Fault::late(0x1F, 650ms, 2));
    std::vector<int32_t> results;
    for (int i = 0; i < 18; ++i) {
        results.push_back(i % 3 == 2 ? status() : reading());
    }
    // Settled: the last readings and statuses all answered.
    EXPECT_EQ(std::vector<int32_t>(results.end() - 6, results.end()), std::vector<int32_t>(6, 0));

    std::this_thread::sleep_for(1s);
    const std::size_t before = sim.commands().size();
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(reading(), 0);
    }
    const auto records = sim.commands();
    ASSERT_EQ(records.size() - before, 6u) << "a command sent twice";
    for (std::size_t i = before; i < records.size(); ++i) {
        EXPECT_EQ(records[i].repeats, 0u) << "a request sent again";
    }
}

INSTANTIATE_TEST_SUITE_P(PacedOutputs, SlowDevice,
                         ::testing::Values(SlowCase{kktsim::Protocol::V1, 60ms}, SlowCase{kktsim::Protocol::V1, 100ms},
                                           SlowCase{kktsim::Protocol::V2, 60ms}, SlowCase{kktsim::Protocol::V2, 100ms}),
                         [](const auto& info) {
                             return std::string(info.param.protocol == kktsim::Protocol::V1 ? "V1" : "V2") + "_" +
                                    std::to_string(info.param.pace.count()) + "ms";
                         });

INSTANTIATE_TEST_SUITE_P(Protocols, SimBothProtocols, ::testing::Values(kktsim::Protocol::V1, kktsim::Protocol::V2),
                         [](const auto& info) { return info.param == kktsim::Protocol::V1 ? "V1" : "V2"; });

TEST(SimV1, PlainTransferOnTcp)
{
    kktsim::Simulator sim;
    const uint16_t port = sim.startTcp(kktsim::Protocol::V1);
    auto protocol = open(tcpUri(port, kktsim::Protocol::V1, "&plain_transfer=auto"));
    ASSERT_TRUE(protocol->connect());
    auto* v1 = dynamic_cast<quenor::ProtocolV1*>(protocol.get());
    ASSERT_NE(v1, nullptr);
    EXPECT_TRUE(v1->plainTransferActive());
    EXPECT_TRUE(sim.state().plainTransfer);
    EXPECT_EQ(protocol->execute(Status(30)).result, 0);
    EXPECT_EQ(protocol->execute(CashIn(30, 7)).result, 0);
    EXPECT_EQ(sim.state().cashInDrawer, 7u);
}

TEST(SimV1, PlainTransferRefusedOnSerial)
{
    kktsim::Simulator sim;
    std::string path;
    try {
        path = sim.startPty(kktsim::Protocol::V1);
    } catch (const std::exception& e) {
        GTEST_SKIP() << e.what();
    }
    LogCapture::clear();
    auto protocol = open("serial://" + path + "?timeout=1500&plain_transfer=auto");
    ASSERT_TRUE(protocol->connect());
    EXPECT_EQ(LogCapture::count("plain transfer does not supported by underlying IO layer"), 1u);
    EXPECT_FALSE(dynamic_cast<quenor::ProtocolV1*>(protocol.get())->plainTransferActive());
    EXPECT_EQ(protocol->execute(Status(30)).result, 0);
}

TEST(SimV1, EnforcedHandShake)
{
    kktsim::Simulator sim;
    const uint16_t port = sim.startTcp(kktsim::Protocol::V1);
    auto protocol = open(tcpUri(port, kktsim::Protocol::V1, "&enq_mode=1"));
    ASSERT_TRUE(protocol->connect());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(protocol->execute(Status(30)).result, 0);
    }
}

// Budgets: the URI's default, a per-command entry from the environment, and
// the URI's default again for the commands after one with an entry.
TEST(SimV2, BudgetsFromUriAndEnvironment)
{
    setenv("QUENOR_CMD_TIMEOUTS", "50:3000", 1);
    kktsim::Simulator sim;
    const uint16_t port = sim.startTcp(kktsim::Protocol::V2);
    auto protocol = open("tcp://127.0.0.1:" + std::to_string(port) + "?timeout=400&protocol=v2");
    unsetenv("QUENOR_CMD_TIMEOUTS");
    ASSERT_TRUE(protocol->connect());
    EXPECT_EQ(protocol->timeoutForCommand(0x50), 3000);
    EXPECT_EQ(protocol->timeoutForCommand(0x10), 400);

    sim.addFault(kktsim::Fault::late(0x10, 900ms));
    EXPECT_EQ(protocol->execute(Status(30)).result, -1);
    sim.addFault(kktsim::Fault::late(0x50, 900ms));
    EXPECT_EQ(protocol->execute(CashIn(30, 1)).result, 0);
    // 0x10 has no entry of its own: it runs with the URI's 400 ms, not with
    // the 3000 ms of the command before it.
    EXPECT_EQ(protocol->timeout(), 400);
    sim.addFault(kktsim::Fault::late(0x10, 900ms));
    EXPECT_EQ(protocol->execute(Status(30)).result, -1);
}

TEST(SimBoth, NoDeviceListening)
{
    kktsim::Simulator sim;
    const uint16_t port = sim.startTcp(kktsim::Protocol::V1);
    sim.stop();
    auto protocol = open("tcp://127.0.0.1:" + std::to_string(port) + "?timeout=500");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(protocol->connect());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(protocol->execute(Status(30)).result, -1);
}

} // namespace
