#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <iostream>

#include "core/commands/command.hpp"
#include "core/commands/status_commands.hpp"
#include "core/commands/table_commands.hpp"
#include "core/protocol/connection_parameters.hpp"
#include "core/protocol/protocol_v1.hpp"
#include "tests/core/protocol/protocol_support.hpp"

namespace {

using namespace prototest;
using ostrel::testing::Fault;
using Op = ScriptedIoLayer::Op;

using Status = quenor::TemplatePasswordCommand<0x10, quenor::BaseOperatorNumberResponse>;
using LongStatus = quenor::TemplatePasswordCommand<0x11, quenor::BaseOperatorNumberResponse>;

const bool installed = (LogCapture::install(), true);

struct Fixture {
    explicit Fixture(int64_t timeout = 2000, bool dump = false)
    {
        auto owned = std::make_unique<ScriptedIoLayer>(false, dump);
        io = owned.get();
        device = std::make_unique<V1Device>(*io);
        protocol = std::make_unique<quenor::ProtocolV1>(std::move(owned));
        protocol->setTimeout(timeout);
        protocol->setAckTimeout(timeout);
    }
    bool connect() { return protocol->connect(); }

    ScriptedIoLayer* io;
    std::unique_ptr<V1Device> device;
    std::unique_ptr<quenor::ProtocolV1> protocol;
};

Bytes written(ScriptedIoLayer& io) { return io.written(); }

TEST(ProtocolV1, GoldenFrameAndAnswer)
{
    EXPECT_EQ(v1Frame({0x10, 0x1E, 0, 0, 0}), (Bytes{0x02, 0x05, 0x10, 0x1E, 0x00, 0x00, 0x00, 0x0B}));
    const uint8_t body[] = {0x10, 0x00, 0x1E};
    EXPECT_EQ(quenor::xorChecksum(body, body + 3, 3), 0x0D);

    Fixture f;
    ASSERT_TRUE(f.connect());
    EXPECT_EQ(f.device->controls(), "E");
    const std::size_t before = f.io->written().size();
    const auto reply = f.protocol->execute(Status(30));
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.code, 0x10);
    EXPECT_EQ(reply.operatorNumber, 30);
    const Bytes all = written(*f.io);
    EXPECT_EQ(Bytes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              (Bytes{0x02, 0x05, 0x10, 0x1E, 0x00, 0x00, 0x00, 0x0B, 0x06}));
}

TEST(ProtocolV1, AnswerDecoderCases)
{
    struct Case {
        const char* name;
        Bytes bytes;
        bool plain;
        quenor::V1AnswerStatus::Kind kind;
        std::size_t bodyOffset;
    } cases[] = {
        {"ack answer", {0x06, 0x02, 0x03, 0x10, 0x00, 0x1E, 0x0D}, false, quenor::V1AnswerStatus::Frame, 3},
        {"filler first", {0xFF, 0x06, 0x02, 0x03, 0x10, 0x00, 0x1E, 0x0D}, false, quenor::V1AnswerStatus::Frame, 4},
        {"bad lrc", {0x06, 0x02, 0x03, 0x10, 0x00, 0x1E, 0x0E}, false, quenor::V1AnswerStatus::BadChecksum, 3},
        {"nak", {0x15}, false, quenor::V1AnswerStatus::Invalid, 0},
        {"ack without stx", {0x06, 0x06, 0x02}, false, quenor::V1AnswerStatus::Invalid, 0},
        {"cut", {0x06, 0x02, 0x03, 0x10}, false, quenor::V1AnswerStatus::NeedMore, 0},
        {"empty", {}, false, quenor::V1AnswerStatus::NeedMore, 0},
        {"plain", {0x03, 0x10, 0x00, 0x1E}, true, quenor::V1AnswerStatus::Frame, 1},
        {"plain cut", {0x03, 0x10}, true, quenor::V1AnswerStatus::NeedMore, 0},
    };
    for (const auto& c : cases) {
        const auto s = quenor::decodeV1Answer(c.bytes.data(), c.bytes.size(), c.plain);
        EXPECT_EQ(s.kind, c.kind) << c.name;
        if (c.kind == quenor::V1AnswerStatus::Frame) {
            EXPECT_EQ(s.bodyOffset, c.bodyOffset) << c.name;
            EXPECT_EQ(s.bodyLength, 3u) << c.name;
        }
        if (c.kind == quenor::V1AnswerStatus::NeedMore) {
            EXPECT_GT(s.need, c.bytes.size()) << c.name;
        }
    }
}

// What the device still owes, in the order it was asked: a NAK answers the
// earliest ENQ still unanswered (the answers asked for before it came or are
// lost), or refuses the earliest command when no ENQ is unanswered; a whole
// answer is the earliest thing owed.
TEST(ProtocolV1, OwedRepliesFollowTheDevicesOrder)
{
    using Kind = quenor::V1Owed::Kind;
    constexpr Kind C = Kind::Answer;
    constexpr Kind E = Kind::EnqReply;
    struct Case {
        const char* name;
        std::vector<Kind> asked;
        std::string arrived; // N: a NAK, F: a whole answer
        std::size_t left;
        bool answerOwed;
    } cases[] = {
        {"a hand-shake answered", {E}, "N", 0, false},
        {"a command answered", {C}, "F", 0, false},
        {"a late answer, then the NAK to the ENQ after it", {C, E}, "FN", 0, false},
        {"the NAK proves the answer before its ENQ lost", {C, E}, "N", 0, false},
        {"a NAK to an earlier ENQ leaves the later command owed", {E, C, E}, "N", 2, true},
        {"the answer held when the ENQ came: answered twice", {C, E, E}, "FFN", 0, false},
        {"a NAK with no ENQ unanswered refuses the command", {C}, "N", 0, false},
        {"nothing owed: what comes changes nothing", {}, "NF", 0, false},
        {"an answer owed behind replies to ENQs", {E, E, C}, "NN", 1, true},
    };
    for (const auto& c : cases) {
        quenor::V1Owed owed;
        for (const Kind k : c.asked) {
            owed.asked(k);
        }
        for (const char a : c.arrived) {
            a == 'N' ? owed.nakArrived() : owed.frameArrived();
        }
        EXPECT_EQ(owed.size(), c.left) << c.name;
        EXPECT_EQ(owed.answerOwed(), c.answerOwed) << c.name;
    }
    // Beyond its room the earliest counts as lost.
    quenor::V1Owed full;
    full.asked(C);
    for (std::size_t i = 0; i < quenor::V1Owed::capacity; ++i) {
        full.asked(E);
    }
    EXPECT_EQ(full.size(), quenor::V1Owed::capacity);
    EXPECT_FALSE(full.answerOwed());
}

TEST(ProtocolV1, FillerBadChecksumAndNakAnswers)
{
    Fixture f;
    ASSERT_TRUE(f.connect());
    // 0xFF before the ACK.
    f.device->script([](ScriptedIoLayer& io, const Bytes&) { io.feed({0xFF, 0x06, 0x02, 0x03, 0x10, 0x00, 0x1E, 0x0D}); });
    EXPECT_EQ(f.protocol->execute(Status(30)).result, 0);
    // Wrong checksum: the host answers NAK and takes the repeated answer.
    f.device->script([](ScriptedIoLayer& io, const Bytes& body) {
        io.feed({0x06, 0x02, 0x03, 0x10, 0x00, 0x1E, 0x0E});
        (void)body;
    });
    f.device->keepAnswer({});
    const auto controlsBefore = f.device->controls();
    // The device re-sends its answer after the NAK (V1Device does that for a kept answer).
    f.device->answer = okAnswer;
    std::thread resend([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        f.io->feed(concat(Bytes{0x06}, v1Frame({0x10, 0x00, 0x1E})));
    });
    EXPECT_EQ(f.protocol->execute(Status(30)).result, 0);
    resend.join();
    EXPECT_EQ(f.device->controls().substr(controlsBefore.size()), "NA");

    // NAK instead of an answer: logged, then the answer is still waited for.
    LogCapture::clear();
    f.device->script([](ScriptedIoLayer& io, const Bytes&) { io.feed({0x15}); });
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        f.io->feed(concat(Bytes{0x06}, v1Frame({0x10, 0x00, 0x1E})));
    });
    EXPECT_EQ(f.protocol->execute(Status(30)).result, 0);
    late.join();
    EXPECT_EQ(LogCapture::count("only 06 or FF expected here, got 15"), 1u);
}

// Bytes that cannot start an answer are logged and skipped; the answer that
// follows them, even within the same read, is taken.
TEST(ProtocolV1, NoiseBeforeTheAnswerIsSkipped)
{
    const Bytes answer = concat(Bytes{0x06}, v1Frame({0x10, 0x00, 0x1E}));
    struct Case {
        const char* name;
        Bytes before;
        std::size_t logged; // "only 06 or FF expected here" lines
    } cases[] = {
        {"a first byte neither ACK nor FF", {0x33}, 1},
        {"ACK not followed by STX", {0x06, 0x33}, 0},
        {"stray bytes longer than one read", Bytes(40, 0x33), 1},
        {"noise ending in FF", {0x33, 0x44, 0xFF}, 1},
    };
    for (const auto& c : cases) {
        Fixture f;
        ASSERT_TRUE(f.connect());
        const Bytes fed = concat(c.before, answer);
        f.device->script([fed](ScriptedIoLayer& io, const Bytes&) { io.feed(fed); });
        LogCapture::clear();
        const auto start = std::chrono::steady_clock::now();
        const auto reply = f.protocol->execute(Status(30));
        EXPECT_EQ(reply.result, 0) << c.name;
        EXPECT_EQ(reply.operatorNumber, 30) << c.name;
        // Well before the 2 s deadline that waiting for another answer would run into.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900)) << c.name;
        EXPECT_GE(LogCapture::count("only 06 or FF expected here, got 33"), c.logged) << c.name;
        EXPECT_EQ(f.io->pendingInput(), 0u) << c.name;
    }
}

// The hand-shake asks again (ENQ) when the device's answer to ENQ is not a
// usable pending answer, instead of waiting out the deadline; a pending answer
// behind FF is taken and acknowledged.
TEST(ProtocolV1, HandShakeAsksAgainAfterABrokenPendingAnswer)
{
    struct Case {
        const char* name;
        Bytes reply;
        const char* controls;
    } cases[] = {
        {"pending answer with a bad checksum", {0x06, 0x02, 0x03, 0x10, 0x00, 0x1E, 0x0E}, "EE"},
        {"no STX after the ACK", {0x06, 0x33}, "EE"},
        {"FF before the ACK", {0xFF, 0x06, 0x02, 0x03, 0x10, 0x00, 0x1E, 0x0D}, "EAE"},
    };
    for (const auto& c : cases) {
        Fixture f(2000);
        f.device->answerNextEnq(c.reply);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(f.connect()) << c.name;
        // Before the 2 s deadline that waiting out the broken answer would take.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900)) << c.name;
        EXPECT_EQ(f.device->controls(), c.controls) << c.name;
        EXPECT_EQ(f.protocol->execute(Status(30)).result, 0) << c.name;
    }
}

TEST(ProtocolV1, HandShakes)
{
    {
        Fixture f;
        f.device->keepAnswer({0x10, 0x00, 0x1E});
        ASSERT_TRUE(f.connect());
        // ENQ, the pending answer taken and acknowledged, ENQ again, NAK.
        EXPECT_EQ(f.device->controls(), "EAE");
    }
    {
        Fixture f(300);
        f.device->setSilent(true);
        LogCapture::clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(f.connect());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_TRUE(LogCapture::containsPart("can't get NAK in "));
        EXPECT_FALSE(f.protocol->isConnected());
    }
    {
        Fixture f;
        f.io->setOpenResult(false);
        EXPECT_FALSE(f.connect());
        EXPECT_TRUE(f.io->written().empty());
    }
}

TEST(ProtocolV1, EnforcedHandShakeBeforeEveryCommand)
{
    Fixture f;
    f.protocol->setCheckStateType(quenor::CheckStateType::Enforced);
    ASSERT_TRUE(f.connect());
    EXPECT_EQ(f.protocol->execute(Status(30)).result, 0);
    EXPECT_EQ(f.protocol->execute(Status(30)).result, 0);
    EXPECT_EQ(f.device->controls(), "EEAEA");
}

TEST(ProtocolV1, PlainTransfer)
{
    Fixture f;
    f.protocol->setPlainTransferMode(true);
    f.device->setPlain(true);
    ASSERT_TRUE(f.connect());
    const auto reply = f.protocol->execute(Status(30));
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.operatorNumber, 30);
    EXPECT_EQ(f.io->written(), (Bytes{0x05, 0x10, 0x1E, 0x00, 0x00, 0x00}));

    // A forced mode survives a reconnect: the device is still in plain transfer.
    f.protocol->disconnect();
    EXPECT_FALSE(f.protocol->plainTransferActive());
    ASSERT_TRUE(f.connect());
    EXPECT_TRUE(f.protocol->plainTransferActive());
    EXPECT_EQ(f.protocol->execute(Status(30)).result, 0);
}

TEST(ProtocolV1, PlainTransferRequestedAfterConnect)
{
    {
        Fixture f;
        f.io->setPlainTransferSupported(false);
        f.protocol->requestPlainTransfer(true);
        LogCapture::clear();
        ASSERT_TRUE(f.connect());
        EXPECT_EQ(LogCapture::count("plain transfer does not supported by underlying IO layer"), 1u);
        EXPECT_FALSE(f.protocol->plainTransferActive());
        EXPECT_TRUE(f.device->requests().empty());
    }
    {
        Fixture f;
        f.io->setPlainTransferSupported(true);
        f.protocol->requestPlainTransfer(true);
        f.device->script([&](ScriptedIoLayer& io, const Bytes& body) {
            f.device->plainAfterAck();
            io.feed(concat(Bytes{0x06}, v1Frame(okAnswer(body))));
        });
        ASSERT_TRUE(f.connect());
        ASSERT_EQ(f.device->requests().size(), 1u);
        EXPECT_EQ(f.device->requests()[0], (Bytes{0xFE, 0x05, 0, 0, 0, 0}));
        const Bytes frame = {0x02, 0x06, 0xFE, 0x05, 0x00, 0x00, 0x00, 0x00, 0xFD};
        const Bytes all = f.io->written();
        EXPECT_NE(std::search(all.begin(), all.end(), frame.begin(), frame.end()), all.end());
        EXPECT_TRUE(f.protocol->plainTransferActive());
        EXPECT_EQ(f.protocol->execute(Status(30)).result, 0);
    }
}

// A device that answers only after the ACK time-out: the late answer must be
// drained by the next hand-shake, not taken for the next command's answer.
TEST(ProtocolV1, StaleAnswerAfterAckTimeout)
{
    Fixture f(3000);
    f.protocol->setAckTimeout(200);
    ASSERT_TRUE(f.connect());
    std::thread late;
    f.device->script([&](ScriptedIoLayer& io, const Bytes& body) {
        late = std::thread([&io, body, &f] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            f.device->keepAnswer({0x10, 0x00, 0x01}); // operator 1: the stale one
            io.feed(concat(Bytes{0x06}, v1Frame({0x10, 0x00, 0x01})));
            (void)body;
        });
    });
    LogCapture::clear();
    EXPECT_EQ(f.protocol->execute(Status(30)).result, -1);
    EXPECT_EQ(LogCapture::count("ack timeout...stopping"), 1u);
    EXPECT_FALSE(f.protocol->synchronised());
    late.join();
    for (int i = 0; i < 3; ++i) {
        const auto reply = f.protocol->execute(LongStatus(30));
        EXPECT_EQ(reply.result, 0) << i;
        EXPECT_EQ(reply.code, 0x11) << i;
        EXPECT_EQ(reply.operatorNumber, 30) << i;
    }
}

// The wait for the first answer byte ends with the ACK timeout or with the
// command's budget, whichever comes first.
TEST(ProtocolV1, AckWaitEndsWithTheCommandsBudget)
{
    struct Case {
        const char* name;
        int64_t uriTimeout;
        int64_t ackTimeout; // 0: none in the URI
        int64_t budget;
    } cases[] = {
        {"200 ms command, ACK timeout 2 s", 3000, 2000, 200},
        {"1 s for the command, URI timeout 3 s, no ack_timeout", 3000, 0, 1000},
    };
    for (const auto& c : cases) {
        Fixture f(c.uriTimeout);
        if (c.ackTimeout != 0)
            f.protocol->setAckTimeout(c.ackTimeout);
        ASSERT_TRUE(f.connect()) << c.name;
        f.device->setSilent(true);
        f.protocol->setTimeoutForCommand(0x10, c.budget);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(f.protocol->execute(Status(30)).result, -1) << c.name;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(c.budget - 20)) << c.name;
        // Sooner than the longer wait (the ACK timeout or the URI's timeout)
        // that ignoring the budget would take.
        EXPECT_LT(took, std::chrono::milliseconds(c.ackTimeout != 0 ? c.ackTimeout : c.uriTimeout)) << c.name;
    }
}

// A URI without ack_timeout sets no ACK timeout of its own: a command with a
// longer budget (a shift opening, QUENOR_CMD_TIMEOUTS) waits its whole budget
// for the answer instead of the URI's timeout.
TEST(ProtocolV1, LongerCommandBudgetIsNotCutByTheUriTimeout)
{
    Fixture f;
    quenor::applyConnectionParameters(*f.protocol, boost::urls::url_view("tcp://127.0.0.1:7778?timeout=300"));
    ASSERT_EQ(f.protocol->timeout(), 300);
    ASSERT_TRUE(f.connect());
    f.protocol->setTimeoutForCommand(0x10, 3000);
    std::thread late;
    f.device->script([&](ScriptedIoLayer& io, const Bytes& body) {
        late = std::thread([&io, body] {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            io.feed(concat(Bytes{0x06}, v1Frame(okAnswer(body))));
        });
    });
    LogCapture::clear();
    EXPECT_EQ(f.protocol->execute(Status(30)).result, 0);
    late.join();
    EXPECT_EQ(LogCapture::count("ack timeout...stopping"), 0u);

    // An ack_timeout of its own still applies to such a command.
    Fixture g;
    quenor::applyConnectionParameters(*g.protocol,
                                      boost::urls::url_view("tcp://127.0.0.1:7778?timeout=300&ack_timeout=200"));
    ASSERT_TRUE(g.connect());
    g.protocol->setTimeoutForCommand(0x10, 3000);
    g.device->setSilent(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(g.protocol->execute(Status(30)).result, -1);
    // The 200 ms ACK timeout, not the command's 3 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(LogCapture::count("ack timeout...stopping"), 1u);
}

// A hand-shake that failed leaves nothing open: the next connect opens the
// stream again and hand-shakes, instead of answering success with no byte sent.
TEST(ProtocolV1, FailedHandShakeClosesTheStream)
{
    Fixture f(300);
    f.device->setSilent(true);
    EXPECT_FALSE(f.connect());
    EXPECT_FALSE(f.io->isOpen());
    EXPECT_FALSE(f.protocol->isConnected());
    EXPECT_EQ(f.io->closes(), 1);

    f.device->setSilent(false);
    const std::size_t before = f.io->written().size();
    ASSERT_TRUE(f.connect());
    EXPECT_EQ(f.io->opens(), 2);
    EXPECT_GT(f.io->written().size(), before);
    EXPECT_EQ(f.io->written().back(), 0x05); // the new hand-shake's ENQ
    EXPECT_EQ(f.protocol->execute(Status(30)).result, 0);
}

TEST(ProtocolV1, RefusalsBeforeSending)
{
    Fixture f;
    // Not connected: nothing is sent.
    const auto notConnected = f.protocol->execute(Status(30));
    EXPECT_EQ(notConnected.result, -1);
    EXPECT_EQ(notConnected.code, 0x10);
    EXPECT_TRUE(f.io->written().empty());

    ASSERT_TRUE(f.connect());
    const std::size_t before = f.io->written().size();
    Bytes big(255, 0x01);
    big[0] = 0x10;
    LogCapture::clear();
    // Refused as a request of invalid length, not as a failed exchange: the
    // line is fine and stays in step.
    EXPECT_EQ(f.protocol->execute(quenor::ProtocolRiderCommand(big.data(), big.size())).result,
              quenor::requestTooLong);
    EXPECT_EQ(f.io->written().size(), before);
    EXPECT_TRUE(f.protocol->isConnected());
    EXPECT_TRUE(f.protocol->synchronised());
    EXPECT_EQ(LogCapture::count("too large data to transfer asked 255 while max 254"), 1u);
    // 254 bytes still go.
    big.resize(254);
    EXPECT_EQ(f.protocol->execute(quenor::ProtocolRiderCommand(big.data(), big.size())).result, 0);

    struct Refusing : quenor::BaseCommand {
        using Response = quenor::BaseResponse;
        Refusing() : BaseCommand(0xDD) {}
        bool isValid(const quenor::DeviceContext*) const override { return false; }
        Response parseResponse(ByteStream& in) const { return quenor::parseResponse<Response>(in, code); }
    };
    const std::size_t sent = f.io->written().size();
    EXPECT_EQ(f.protocol->execute(Refusing()).result, 51);
    EXPECT_EQ(f.io->written().size(), sent);
}

// A reply too short for its record is the command's own, but the next
// command settles the line with a hand-shake first. An answer that echoes
// another code is the device's answer to an earlier command, come late: it is
// acknowledged, logged and dropped, and the command's own answer behind it is
// taken; when none follows, the command fails instead of taking it.
TEST(ProtocolV1, ShortAndForeignReplies)
{
    using Wide = quenor::TemplatePasswordCommand<0x10, quenor::BaseOperatorDocumentNumberResponse>;
    using Close = quenor::TemplatePasswordCommand<0xFF45, quenor::BaseResponse>;
    Fixture f(500);
    ASSERT_TRUE(f.connect());
    const auto shortReply = f.protocol->execute(Wide(30));
    EXPECT_EQ(shortReply.result, -9);
    EXPECT_EQ(shortReply.code, 0x10);
    EXPECT_EQ(shortReply.operatorNumber, 0);
    EXPECT_FALSE(f.protocol->synchronised());
    std::string controls = f.device->controls();
    EXPECT_EQ(f.protocol->execute(Status(30)).result, 0);
    EXPECT_EQ(f.device->controls().substr(controls.size()), "EA") << "no hand-shake after the short reply";
    // A parser that fails in any other way leaves the line to be settled too.
    struct Unreadable : quenor::BaseCommand {
        using Response = quenor::BaseResponse;
        Unreadable() : BaseCommand(0x10) {}
        Response parseResponse(ByteStream& in) const
        {
            in.seekRead(in.endPosition() + 1);
            return {};
        }
    };
    EXPECT_THROW(f.protocol->execute(Unreadable()), quenor::Exception);
    EXPECT_FALSE(f.protocol->synchronised());
    EXPECT_EQ(f.protocol->execute(Status(30)).result, 0);

    struct Case {
        const char* name;
        Bytes foreignBody;
        std::function<int32_t()> run;
        const char* logged;
    } cases[] = {
        {"one-byte code", {0x11, 0x00, 0x1E}, [&] { return f.protocol->execute(Status(30)).result; },
         "answer to 11 dropped while waiting for the answer to 10"},
        {"two-byte code", {0xFF, 0x46, 0x00}, [&] { return f.protocol->execute(Close(30)).result; },
         "answer to FF46 dropped while waiting for the answer to FF45"},
        {"too short to tell", {0xFF}, [&] { return f.protocol->execute(Close(30)).result; },
         "answer to 00 dropped while waiting for the answer to FF45"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes foreign = concat(Bytes{0x06}, v1Frame(c.foreignBody));
        f.device->script([foreign](ScriptedIoLayer& io, const Bytes& body) {
            io.feed(concat(foreign, concat(Bytes{0x06}, v1Frame(okAnswer(body)))));
        });
        LogCapture::clear();
        controls = f.device->controls();
        EXPECT_EQ(c.run(), 0);
        EXPECT_EQ(LogCapture::count(c.logged), 1u);
        // Both answers acknowledged: the device lets go of each.
        EXPECT_EQ(f.device->controls().substr(controls.size()), "AA");

        // Only the foreign answer: the command's own never comes.
        f.device->script([foreign](ScriptedIoLayer& io, const Bytes&) { io.feed(foreign); });
        EXPECT_EQ(c.run(), -1);
        EXPECT_FALSE(f.protocol->synchronised());
        EXPECT_EQ(f.protocol->execute(Status(30)).result, 0);
    }
}

// Fails the n-th stream operation of one command in turn: the caller sees a
// failure (or the command succeeds when the failed step was retried), and the
// next command always recovers.
TEST(ProtocolV1, FailMatrixRecovers)
{
    const Fault faults[] = {Fault::fail(), Fault::nothing(), Fault::shortTransfer(1), Fault::close()};
    for (const auto& fault : faults) {
        // A command is four operations: the frame, two reads, the ACK.
        for (std::size_t n = 1; n <= 4; ++n) {
            Fixture f(500);
            ASSERT_TRUE(f.connect());
            const std::size_t before = f.io->operations();
            EXPECT_EQ(f.protocol->execute(Status(30)).result, 0);
            EXPECT_EQ(f.io->operations() - before, 4u);
            f.io->faultAtOperation(n, fault);
            const auto first = f.protocol->execute(Status(30));
            EXPECT_TRUE(first.result == 0 || first.result == -1) << n << " " << first.result;
            if (first.result == 0) {
                EXPECT_EQ(first.operatorNumber, 30);
            }
            if (fault.kind == Fault::Kind::Close) {
                EXPECT_EQ(first.result, -1);
                EXPECT_FALSE(f.protocol->isConnected());
                EXPECT_EQ(f.protocol->execute(LongStatus(30)).result, -1);
                ASSERT_TRUE(f.connect());
            }
            const auto next = f.protocol->execute(LongStatus(30));
            EXPECT_EQ(next.result, 0) << "fault kind " << static_cast<int>(fault.kind) << " at " << n;
            EXPECT_EQ(next.code, 0x11);
        }
    }
}

// The dump lines of the exchanges run by `run`, in order.
std::vector<std::string> dumpOf(const std::function<void()>& run)
{
    LogCapture::clear();
    run();
    std::vector<std::string> dump;
    for (const auto& line : LogCapture::all()) {
        if (line.rfind("-> ", 0) == 0 || line.rfind("<- ", 0) == 0) {
            dump.push_back(line);
        }
    }
    return dump;
}

TEST(ProtocolV1, PasswordIsMaskedInTheDump)
{
    // A frame written in pieces: each piece masks its part of the password;
    // its bytes (12 34 56 78) and its LRC appear nowhere.
    for (std::size_t cut : {0, 1, 3, 4, 5, 7}) {
        Fixture f(2000, true);
        ASSERT_TRUE(f.connect());
        if (cut != 0)
            f.io->faultAt(Op::Write, 1, Fault::shortTransfer(cut));
        const auto dump = dumpOf([&] { EXPECT_EQ(f.protocol->execute(Status(0x12345678)).result, 0); });
        std::string sent;
        for (const auto& line : dump) {
            if (line.rfind("-> ", 0) == 0 && line != "-> 06") {
                if (!sent.empty())
                    sent += ' ';
                sent.append(line, 3);
            }
        }
        EXPECT_EQ(sent, "02 05 10 ** ** ** ** **") << "cut after " << cut;
    }
}

// The LRC is the XOR of the body: shown beside a masked password it gives the
// password away (any password below 256 exactly). Frames that carry a
// password show the same dump whatever the password.
TEST(ProtocolV1, ChecksumOfAFrameWithAPasswordIsMasked)
{
    std::vector<std::vector<std::string>> dumps;
    for (uint32_t password : {30u, 31u, 0x0A0B0C0Du}) {
        Fixture f(2000, true);
        ASSERT_TRUE(f.connect());
        dumps.push_back(dumpOf([&] { EXPECT_EQ(f.protocol->execute(Status(password)).result, 0); }));
    }
    EXPECT_EQ(dumps[0], (std::vector<std::string>{"-> 02 05 10 ** ** ** ** **", "<- 06 02 03 10", "<- 00 1E 0D", "-> 06"}));
    EXPECT_EQ(dumps[1], dumps[0]);
    EXPECT_EQ(dumps[2], dumps[0]);
}

// The operators' passwords (table 2, field 1) are passwords in both
// directions: the value written, the value read, and the factory passwords
// of the model parameters, with the checksums of their frames.
TEST(ProtocolV1, TablePasswordsAreMaskedBothWays)
{
    Fixture f(2000, true);
    f.device->answer = [](const Bytes& request) -> Bytes {
        switch (request[0]) {
        case 0x1F: return {0x1F, 0x00, 0x0D, 0x0C, 0x0B, 0x0A};
        case 0xF7: {
            Bytes model{0xF7, 0x00};
            model.resize(17, 0x01);
            for (uint8_t b : {0x2F, 0x1F, 0x01, 0x00, 0x9B, 0x51, 0x01, 0x00})
                model.push_back(b);
            model.resize(model.size() + 12, 0x05);
            return model;
        }
        default: return okAnswer(request);
        }
    };
    ASSERT_TRUE(f.connect());
    const auto dump = dumpOf([&] {
        EXPECT_EQ(f.protocol->execute(quenor::WriteTableCommand(30, 2, 1, 1, uint64_t{0x0A0B0C0D}, 4)).result, 0);
        EXPECT_EQ(f.protocol->execute(quenor::ReadTableCommand(30, 2, 1, 1, 1, 4)).number, 0x0A0B0C0Du);
        EXPECT_EQ(f.protocol->execute(quenor::GetDeviceModelWideCommand()).result, 0);
        // Another table field is no secret.
        EXPECT_EQ(f.protocol->execute(quenor::ReadTableCommand(30, 2, 1, 2, 1, 4)).result, 0);
    });
    const std::vector<std::string> expected = {
        "-> 02 0D 1E ** ** ** ** 02 01 00 01 ** ** ** ** **",
        "<- 06 02 03 1E",
        "<- 00 1E 03",
        "-> 06",
        "-> 02 09 1F ** ** ** ** 02 01 00 01 **",
        "<- 06 02 06 1F 00 ** ** ** ** **",
        "-> 06",
        "-> 02 02 F7 01 F4",
        "<- 06 02 25 F7 00 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 ** ** ** ** ** ** ** ** 05 05 05 05 05 05 05 "
        "05 05 05 05 05 **",
        "-> 06",
        "-> 02 09 1F ** ** ** ** 02 01 00 02 **",
        "<- 06 02 06 1F",
        "<- 00 0D 0C 0B 0A 19",
        "-> 06",
    };
    EXPECT_EQ(dump, expected);
}

// An operator's password read from table 2 whose answer comes after the
// command gave up: whatever read takes the late answer (the next hand-shake,
// or in plain transfer the next command's), its value stays out of the dump.
TEST(ProtocolV1, LatePasswordAnswerIsMaskedWhoeverTakesIt)
{
    const Bytes lateBody{0x1F, 0x00, 0x0D, 0x0C, 0x0B, 0x0A};
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain transfer" : "framed");
        Fixture f(plain ? 300 : 3000, true);
        std::thread late;
        if (plain) {
            // A plain-transfer device that answers the password read late and
            // every other command at once.
            f.protocol->setPlainTransferMode(true);
            f.io->setResponder([&](ScriptedIoLayer& io, const Bytes& chunk) {
                if (chunk.size() < 2 || chunk.size() != 1u + chunk[0]) {
                    return;
                }
                const Bytes body(chunk.begin() + 1, chunk.end());
                if (body[0] != 0x1F) {
                    const Bytes answer = okAnswer(body);
                    io.feed(concat(Bytes{static_cast<uint8_t>(answer.size())}, answer));
                    return;
                }
                late = std::thread([&io, &lateBody] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                    io.feed(concat(Bytes{static_cast<uint8_t>(lateBody.size())}, lateBody));
                });
            });
        } else {
            f.protocol->setAckTimeout(200);
            f.device->script([&](ScriptedIoLayer&, const Bytes&) {
                late = std::thread([&f, &lateBody] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                    f.device->keepAnswer(lateBody); // handed over at the next ENQ
                });
            });
        }
        ASSERT_TRUE(f.connect());
        const auto dump = dumpOf([&] {
            EXPECT_EQ(f.protocol->execute(quenor::ReadTableCommand(30, 2, 1, 1, 1, 4)).result, -1);
            ASSERT_TRUE(late.joinable());
            late.join();
            // The next command meets the late answer first: framed, the
            // hand-shake takes it; plain, this command reads it for its own.
            f.protocol->execute(Status(30));
            EXPECT_EQ(f.protocol->execute(Status(30)).code, 0x10);
        });
        bool lateShown = false;
        for (const auto& line : dump) {
            EXPECT_EQ(line.find("0D 0C 0B 0A"), std::string::npos) << line;
            lateShown = lateShown || line.find("1F 00 ** ** ** **") != std::string::npos;
        }
        EXPECT_TRUE(lateShown) << "the late answer is dumped, masked";
    }
}

TEST(ProtocolV1, TwoThreadsNeverInterleaveFrames)
{
    Fixture f;
    ASSERT_TRUE(f.connect());
    auto run = [&](uint32_t password) {
        for (int i = 0; i < 50; ++i) {
            const auto reply = f.protocol->execute(Status(password));
            EXPECT_EQ(reply.result, 0);
        }
    };
    std::thread a(run, 1);
    std::thread b(run, 2);
    a.join();
    b.join();
    // Every request arrived whole: the device parsed exactly 100 frames.
    const auto requests = f.device->requests();
    ASSERT_EQ(requests.size(), 100u);
    for (const auto& r : requests) {
        ASSERT_EQ(r.size(), 5u);
        EXPECT_TRUE(r[1] == 1 || r[1] == 2);
    }
}

// A protocol V1 connection to a device that answers every ENQ and command in
// order, its outputs arriving as each test scripts them; a read that finds
// nothing fails at once, standing in for a wait that ran out.
struct InOrder {
    explicit InOrder(bool plain = false)
    {
        auto owned = std::make_unique<ScriptedIoLayer>(false, false);
        io = owned.get();
        device = std::make_unique<InOrderV1Device>(*io, plain);
        protocol = std::make_unique<quenor::ProtocolV1>(std::move(owned));
        protocol->setTimeout(2000);
        protocol->setAckTimeout(2000);
        protocol->setPlainTransferMode(plain);
    }
    // Runs the command and checks that a success carries the answer to the
    // request this very call sent; answers its result.
    template <typename Command>
    int32_t run(const Command& command)
    {
        const std::size_t before = device->commands();
        const auto reply = protocol->execute(command);
        if (reply.result == 0) {
            EXPECT_EQ(device->commands(), before + 1) << "a success without a request of its own";
            EXPECT_EQ(reply.operatorNumber, before + 1) << "the answer to request " << int(reply.operatorNumber)
                                                        << " taken for request " << before + 1;
        }
        return reply.result;
    }

    ScriptedIoLayer* io;
    std::unique_ptr<InOrderV1Device> device;
    std::unique_ptr<quenor::ProtocolV1> protocol;
};

// The first reading's answer comes late; the hand-shakes after it receive
// replies to ENQs sent before their own, one at a time, as the script lets
// them arrive at the host's writes. Every reading has the same code, so only
// the hand-shake can keep the host in step: it must end on the device's reply
// to its own last ENQ, not on a NAK still on its way from an earlier one.
// Otherwise the host reads each later answer one request behind, for good.
TEST(ProtocolV1LateAnswer, HandShakeEndsOnTheReplyToItsLastEnq)
{
    InOrder line;
    ASSERT_TRUE(line.protocol->connect());
    line.io->setFailEmptyReads(true);
    line.device->scriptArrivals({0, 1, 1, 0, 1, 0, 1});
    std::vector<int32_t> results;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        results.push_back(line.run(Status(30)));
        std::cerr << "DBG " << i << " " << results.back() << " inputs " << line.device->inputs() << " held " << line.device->held() << "\n";
    }
    // The late answer costs the readings that waited for it, and no more.
    EXPECT_EQ(results, (std::vector<int32_t>{-1, -1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(line.device->held(), 0u);
}

// Without its ENQ hand-shake (plain transfer) nothing settles the line: a
// late answer reaches the next command's read, and only the code it echoes
// tells it apart. It is dropped, and the command takes its own answer.
TEST(ProtocolV1LateAnswer, AnswerOfAnotherCodeIsNeverTaken)
{
    InOrder line(true);
    ASSERT_TRUE(line.protocol->connect());
    line.io->setFailEmptyReads(true);
    line.device->scriptArrivals({0});
    LogCapture::clear();
    std::vector<int32_t> results;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        results.push_back(i % 2 == 0 ? line.run(Status(30)) : line.run(LongStatus(30)));
    }
    EXPECT_EQ(results, (std::vector<int32_t>{-1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(LogCapture::count("answer to 10 dropped while waiting for the answer to 11"), 1u);
}

} // namespace
