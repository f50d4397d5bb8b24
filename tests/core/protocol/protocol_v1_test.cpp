#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "core/commands/command.hpp"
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
        EXPECT_LT(took, std::chrono::milliseconds(c.budget + 600)) << c.name;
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
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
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
    EXPECT_EQ(f.protocol->execute(quenor::ProtocolRiderCommand(big.data(), big.size())).result, -1);
    EXPECT_EQ(f.io->written().size(), before);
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

TEST(ProtocolV1, ShortAndMismatchedReplies)
{
    using Wide = quenor::TemplatePasswordCommand<0x10, quenor::BaseOperatorDocumentNumberResponse>;
    Fixture f;
    ASSERT_TRUE(f.connect());
    const auto shortReply = f.protocol->execute(Wide(30));
    EXPECT_EQ(shortReply.result, -9);
    EXPECT_EQ(shortReply.code, 0x10);
    EXPECT_EQ(shortReply.operatorNumber, 0);
    f.device->script([](ScriptedIoLayer& io, const Bytes&) { io.feed(concat(Bytes{0x06}, v1Frame({0x11, 0x00, 0x1E}))); });
    EXPECT_EQ(f.protocol->execute(Status(30)).result, -11);
    EXPECT_EQ(f.protocol->execute(Status(30)).result, 0);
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

TEST(ProtocolV1, PasswordIsMaskedInTheDump)
{
    Fixture f(2000, true);
    ASSERT_TRUE(f.connect());
    LogCapture::clear();
    EXPECT_EQ(f.protocol->execute(Status(0x12345678)).result, 0);
    // A frame written in pieces: each piece masks its part of the password.
    for (std::size_t cut : {1, 3, 4, 5}) {
        f.io->faultAt(Op::Write, 1, Fault::shortTransfer(cut));
        EXPECT_EQ(f.protocol->execute(Status(0x12345678)).result, 0);
    }
    // Nothing else in these frames (02 05 10 .. 1D) uses the password's byte
    // values, so none of them may show; every password byte is one mask.
    bool sawFrame = false;
    std::size_t masks = 0;
    for (const auto& line : LogCapture::all()) {
        if (line.rfind("-> ", 0) != 0) {
            continue;
        }
        for (const char* leak : {"78", "56", "34", "12"}) {
            EXPECT_EQ(line.find(leak), std::string::npos) << line;
        }
        for (std::size_t at = line.find("**"); at != std::string::npos; at = line.find("**", at + 2)) {
            ++masks;
        }
        sawFrame = sawFrame || line.rfind("-> 02 05 10", 0) == 0;
    }
    EXPECT_TRUE(sawFrame);
    EXPECT_EQ(masks, 5u * 4u);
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

} // namespace
