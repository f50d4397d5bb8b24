// The protocols over a real TCP connection to a scripted device on the far
// end: answers that trickle in a byte at a time, an answer that shares its
// segment with the bytes of another, and a device that falls silent right
// after the request. The device's side is plain socket code, written apart
// from the driver's.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/commands/command.hpp"
#include "core/protocol/connection_parameters.hpp"
#include "core/protocol/protocol_v1.hpp"
#include "tests/core/protocol/protocol_support.hpp"
#include "tests/toolkit/io_streams/local_peer.hpp"

namespace {

using namespace prototest;
using iotest::closeSocket;
using iotest::drainUntilClosed;
using iotest::Listener;
using iotest::noSocket;
using iotest::PeerThread;
using iotest::readFor;
using iotest::sendAll;
using iotest::SocketHandle;
using Clock = std::chrono::steady_clock;

using Status = quenor::TemplatePasswordCommand<0x10, quenor::BaseOperatorNumberResponse>;

const bool installed = (LogCapture::install(), true);

const Bytes statusBody{0x10, 0x1E, 0x00, 0x00, 0x00};

Bytes v1Answer(uint8_t operatorNumber)
{
    return concat(Bytes{0x06}, v1Frame({0x10, 0x00, operatorNumber}));
}

// Sends `bytes` one at a time with a pause after each.
void trickle(SocketHandle fd, const Bytes& bytes)
{
    for (uint8_t byte : bytes) {
        sendAll(fd, {byte});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// A device on a real connection: `run` starts its side on a thread of its
// own, which accepts the driver, answers the connect's hand-shake, plays
// `script` and then waits for the driver to close.
class TcpPeer : public ::testing::Test {
protected:
    using Script = std::function<void(SocketHandle)>;

    void SetUp() override { ASSERT_TRUE(listener_.ok()); }
    void TearDown() override
    {
        if (protocol) {
            protocol->disconnect();
        }
        device_.reset();
    }

    void run(const std::string& query, Script script)
    {
        const std::string uri = "tcp://127.0.0.1:" + std::to_string(listener_.port()) + "?" + query;
        protocol = quenor::getProtocolFromString(uri, quenor::createIoLayer(uri));
        const bool v2 = query.find("protocol=v2") != std::string::npos;
        device_ = std::make_unique<PeerThread>([this, v2, script = std::move(script)] {
            const SocketHandle fd = listener_.accept();
            ASSERT_NE(fd, noSocket);
            if (v2) {
                EXPECT_EQ(readFor(fd, 5, 5000), (Bytes{0x8F, 0x00, 0x00, 0x0F, 0x1D}));
                sendAll(fd, v2Packet(7, {}));
            } else {
                EXPECT_EQ(readFor(fd, 1, 5000), Bytes{0x05});
                sendAll(fd, {0x15});
            }
            script(fd);
            drainUntilClosed(fd, 8000);
            closeSocket(fd);
        });
        ASSERT_TRUE(protocol->connect());
    }

    std::unique_ptr<quenor::PrinterProtocol> protocol;

private:
    Listener listener_;
    std::unique_ptr<PeerThread> device_;
};

// The device answers a frame with its answer sent a byte at a time.
TEST_F(TcpPeer, V1AnswerTricklingInIsTakenWhole)
{
    run("timeout=3000", [](SocketHandle fd) {
        EXPECT_EQ(readFor(fd, 8, 5000), v1Frame(statusBody));
        trickle(fd, concat(Bytes{0xFF}, v1Answer(30)));
        EXPECT_EQ(readFor(fd, 1, 5000), Bytes{0x06});
    });
    const auto reply = protocol->execute(Status(30));
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.operatorNumber, 30);
}

// A device that sends its answer twice in one segment: the hand-shake before
// the next command drops the repeat, as it would drop it from the socket, and
// the next command gets its own answer.
TEST_F(TcpPeer, V1RepeatSharingTheAnswersSegmentIsDroppedByTheNextHandShake)
{
    Bytes seen;
    run("timeout=3000", [&seen](SocketHandle fd) {
        // Each command: ENQ -> NAK, frame -> answer, ACK.
        for (int exchange = 1; exchange <= 2; ++exchange) {
            const Bytes enq = readFor(fd, 1, 5000);
            seen.insert(seen.end(), enq.begin(), enq.end());
            sendAll(fd, {0x15});
            const Bytes frame = readFor(fd, 8, 5000);
            seen.insert(seen.end(), frame.begin(), frame.end());
            sendAll(fd, exchange == 1 ? concat(v1Answer(30), v1Answer(31)) : v1Answer(32));
            const Bytes ack = readFor(fd, 1, 5000);
            seen.insert(seen.end(), ack.begin(), ack.end());
        }
    });
    static_cast<quenor::ProtocolV1&>(*protocol).setCheckStateType(quenor::CheckStateType::Enforced);
    const auto first = protocol->execute(Status(30));
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.operatorNumber, 30);
    const auto second = protocol->execute(Status(30));
    EXPECT_EQ(second.result, 0);
    EXPECT_EQ(second.operatorNumber, 32);
    TearDown();
    // Had the repeat been taken for a held answer, an ACK would stand where the second ENQ is.
    const Bytes exchange = concat(concat(Bytes{0x05}, v1Frame(statusBody)), Bytes{0x06});
    EXPECT_EQ(seen, concat(exchange, exchange));
}

// The device reads the request and says nothing: the command fails when the
// ACK timeout has passed, not before and not long after.
TEST_F(TcpPeer, V1SilenceAfterTheRequestEndsAtTheAckTimeout)
{
    run("timeout=3000&ack_timeout=300",
        [](SocketHandle fd) { EXPECT_EQ(readFor(fd, 8, 5000), v1Frame(statusBody)); });
    LogCapture::clear();
    const auto start = Clock::now();
    const auto reply = protocol->execute(Status(30));
    const auto took = Clock::now() - start;
    EXPECT_EQ(reply.result, -1);
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(LogCapture::count("ack timeout...stopping"), 1u);
}

// One command whose answer trickles in.
TEST_F(TcpPeer, V2AnswerTricklingInIsTakenWhole)
{
    run("timeout=3000&protocol=v2", [](SocketHandle fd) {
        const Bytes request = v2Packet(8, statusBody);
        EXPECT_EQ(readFor(fd, request.size(), 5000), request);
        // 0x8F in the body: escaped, so its pieces arrive apart too.
        trickle(fd, v2Packet(8, {0x10, 0x00, 0x8F}));
    });
    const auto reply = protocol->execute(Status(30));
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.operatorNumber, 0x8F);
}

// A device that sends its answer twice in one segment: the repeat reaches the
// next command's read, which drops it (it carries the earlier packet's number)
// and takes its own answer, its request sent once.
TEST_F(TcpPeer, V2RepeatSharingTheAnswersSegmentIsDroppedByTheNextCommand)
{
    std::size_t afterwards = 0;
    run("timeout=3000&protocol=v2", [&afterwards](SocketHandle fd) {
        const Bytes first = v2Packet(8, statusBody);
        EXPECT_EQ(readFor(fd, first.size(), 5000), first);
        const Bytes answer = v2Packet(8, {0x10, 0x00, 30});
        sendAll(fd, concat(answer, answer));
        const Bytes second = v2Packet(9, statusBody);
        EXPECT_EQ(readFor(fd, second.size(), 5000), second);
        sendAll(fd, v2Packet(9, {0x10, 0x00, 31}));
        // Whatever the driver sends until it closes the connection.
        afterwards = drainUntilClosed(fd, 8000);
    });
    const auto first = protocol->execute(Status(30));
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.operatorNumber, 30);
    const auto second = protocol->execute(Status(30));
    EXPECT_EQ(second.result, 0);
    EXPECT_EQ(second.operatorNumber, 31);
    TearDown();
    EXPECT_EQ(afterwards, 0u) << "a request was sent again";
}

// Silence after the request: the command fails at its deadline.
TEST_F(TcpPeer, V2SilenceAfterTheRequestEndsAtTheDeadline)
{
    run("timeout=400&protocol=v2", [](SocketHandle) {});
    const auto start = Clock::now();
    const auto reply = protocol->execute(Status(30));
    const auto took = Clock::now() - start;
    EXPECT_EQ(reply.result, -1);
    EXPECT_GE(took, std::chrono::milliseconds(390));
    EXPECT_LT(took, std::chrono::seconds(5));
}

} // namespace
