// The TCP byte stream against real sockets on the loopback addresses.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <future>
#include <memory>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "tests/toolkit/io_streams/local_peer.hpp"
#include "tests/toolkit/io_streams/log_records.hpp"
#include "toolkit/io/host_lookup.hpp"
#include "toolkit/io/tcp_socket_io.hpp"

using namespace iotest;
using ostrel::TcpSocketIO;

namespace {

class Tcp : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(listener.ok());
        LogRecords::instance().clear();
    }

    std::unique_ptr<TcpSocketIO> connected(int timeoutMs, SocketHandle& peer)
    {
        auto layer = std::make_unique<TcpSocketIO>("127.0.0.1", listener.port());
        layer->setTimeout(timeoutMs);
        EXPECT_TRUE(layer->open());
        peer = listener.accept();
        EXPECT_NE(peer, noSocket);
        return layer;
    }

    Listener listener;
};

// A port nobody listens on: refused at once, not after the timeout.
TEST_F(Tcp, RefusedPortFailsOpen)
{
    const uint16_t port = listener.port();
    listener.closeNow();
    TcpSocketIO layer("127.0.0.1", port);
    layer.setTimeout(60000);
    EXPECT_FALSE(withinSeconds(10, [&] { return layer.open(); }));
    EXPECT_FALSE(layer.isOpen());
    EXPECT_TRUE(LogRecords::instance().has("open() false", warn));
}

TEST_F(Tcp, ConnectLogsSocketOptionsAndReopens)
{
    SocketHandle peer = noSocket;
    auto layer = connected(2000, peer);
    ASSERT_TRUE(layer->isOpen());
    EXPECT_TRUE(layer->isPlainTransferSupported());
    const auto texts = LogRecords::instance().texts(info);
    const auto nodelay = std::find(texts.begin(), texts.end(), "set socket nodelay to true");
    const auto keepalive = std::find(texts.begin(), texts.end(), "set socket keepalive to true");
    EXPECT_NE(nodelay, texts.end());
    EXPECT_NE(keepalive, texts.end());
    EXPECT_LT(nodelay, keepalive);

    // A second open of an open layer answers at once and connects nothing new.
    EXPECT_TRUE(layer->open());
    EXPECT_EQ(listener.accept(200), noSocket);

    layer->close();
    EXPECT_FALSE(layer->isOpen());
    EXPECT_EQ(drainUntilClosed(peer, 2000), 0u);
    closeSocket(peer);

    ASSERT_TRUE(layer->open());
    const int again = listener.accept();
    ASSERT_GE(again, 0);
    EXPECT_EQ(layer->write("\x01\x02", 2), 2);
    EXPECT_EQ(readFor(again, 2, 2000), (Bytes{1, 2}));
    closeSocket(again);
}

// A peer that accepts and never answers: the read ends at the deadline with 0.
TEST_F(Tcp, SilentPeerReadTimesOutWithZero)
{
    SocketHandle peer = noSocket;
    auto layer = connected(200, peer);
    uint8_t buffer[8];
    EXPECT_EQ(withinSeconds(5, [&] { return layer->read(buffer, sizeof(buffer)); }), 0);
    EXPECT_TRUE(layer->isOpen());
    std::size_t received = 99;
    EXPECT_FALSE(withinSeconds(5, [&] { return layer->read_all(buffer, sizeof(buffer), received); }));
    EXPECT_EQ(received, 0u);
    closeSocket(peer);
}

// A timeout of 0 still delivers what the system already holds.
TEST_F(Tcp, ZeroTimeoutDeliversBufferedBytes)
{
    SocketHandle peer = noSocket;
    auto layer = connected(2000, peer);
    ASSERT_TRUE(sendAll(peer, {7, 8, 9}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    layer->setTimeout(0);
    uint8_t buffer[8] = {};
    EXPECT_EQ(layer->read(buffer, sizeof(buffer)), 3);
    EXPECT_EQ(buffer[2], 9);
    EXPECT_EQ(layer->read(buffer, sizeof(buffer)), 0);
    closeSocket(peer);
}

// The peer sends 4 of 10 bytes and closes: read_all keeps the 4, the next read
// sees the end of the stream and closes the layer.
TEST_F(Tcp, PeerClosingMidReadKeepsArrivedBytes)
{
    SocketHandle peer = noSocket;
    auto layer = connected(1000, peer);
    ASSERT_TRUE(sendAll(peer, {0xA1, 0xA2, 0xA3, 0xA4}));
    closeSocket(peer);
    uint8_t buffer[10] = {};
    std::size_t received = 0;
    EXPECT_FALSE(layer->read_all(buffer, sizeof(buffer), received));
    EXPECT_EQ(received, 4u);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0xA1, 0xA2, 0xA3, 0xA4}));
    EXPECT_FALSE(layer->isOpen());
    EXPECT_TRUE(LogRecords::instance().hasPrefix("read problem: ", error));
    EXPECT_EQ(layer->read(buffer, 1), -1);
    EXPECT_TRUE(LogRecords::instance().has("read() called, but IO closed", warn));
}

TEST_F(Tcp, BufferReadAllKeepsArrivedBytesOnTimeout)
{
    SocketHandle peer = noSocket;
    auto layer = connected(200, peer);
    ASSERT_TRUE(sendAll(peer, {1, 2, 3}));
    uint8_t first[2] = {};
    uint8_t second[4] = {};
    ostrel::MutableBuffers buffers{boost::asio::buffer(first), boost::asio::buffer(second)};
    std::size_t received = 0;
    EXPECT_FALSE(layer->read_all(buffers, received));
    EXPECT_EQ(received, 3u);
    EXPECT_EQ(first[1], 2);
    EXPECT_EQ(second[0], 3);
    closeSocket(peer);
}

TEST_F(Tcp, ClearDropsWaitingBytes)
{
    SocketHandle peer = noSocket;
    auto layer = connected(1000, peer);
    EXPECT_TRUE(layer->clear());
    ASSERT_TRUE(sendAll(peer, {1, 2, 3}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    LogRecords::instance().clear();
    EXPECT_TRUE(layer->clear());
    EXPECT_TRUE(LogRecords::instance().has("3 bytes in recv buffer, clearing now", warn));
    EXPECT_TRUE(LogRecords::instance().has("cleared ok", debug));
    layer->setTimeout(100);
    uint8_t buffer[4];
    EXPECT_EQ(layer->read(buffer, sizeof(buffer)), 0);
    closeSocket(peer);

    layer->close();
    LogRecords::instance().clear();
    EXPECT_FALSE(layer->clear());
    EXPECT_EQ(LogRecords::instance().texts(error).size(), 1u);
}

TEST_F(Tcp, LargeRoundTrip)
{
    const Bytes sent = pattern(200000);
    Bytes echoed;
    SocketHandle peer = noSocket;
    auto layer = connected(10000, peer);
    {
        PeerThread echo([&] {
            const Bytes got = readFor(peer, sent.size(), 10000);
            sendAll(peer, got);
        });
        std::size_t written = 0;
        EXPECT_TRUE(layer->write_all(sent.data(), sent.size(), written));
        EXPECT_EQ(written, sent.size());
        echoed.resize(sent.size());
        std::size_t received = 0;
        EXPECT_TRUE(layer->read_all(echoed.data(), echoed.size(), received));
        EXPECT_EQ(received, sent.size());
    }
    EXPECT_EQ(echoed, sent);
    closeSocket(peer);
}

// One read_some or write_some moves at most 64 KiB, however much the socket
// would take or has waiting: a call on a buffer of megabytes stays short, and
// so does its traffic dump line.
TEST_F(Tcp, OneTransferStepMovesAtMost64KiB)
{
    constexpr std::size_t step = 65536;
    SocketHandle peer = noSocket;
    auto layer = connected(5000, peer);
    const Bytes data = pattern(4 << 20);
    const int64_t sent = withinSeconds(10, [&] { return layer->write_some(data.data(), data.size()); });
    EXPECT_GT(sent, 0);
    EXPECT_LE(sent, static_cast<int64_t>(step));
    EXPECT_EQ(readFor(peer, static_cast<std::size_t>(sent), 5000).size(), static_cast<std::size_t>(sent));

    const Bytes waiting = pattern(3 * step);
    ASSERT_TRUE(sendAll(peer, waiting));
    Bytes got(waiting.size());
    std::size_t total = 0;
    while (total < waiting.size()) {
        const int64_t n = withinSeconds(10, [&] { return layer->read_some(got.data() + total, got.size() - total); });
        ASSERT_GT(n, 0);
        EXPECT_LE(n, static_cast<int64_t>(step));
        total += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, waiting);
    closeSocket(peer);
}

// An answer that arrives in one piece is read in pieces of the caller's
// choosing: what one receive took beyond a request is handed to the next
// reads in order, and a transfer that needs more than was read ahead goes on
// with the socket.
TEST_F(Tcp, BytesBeyondARequestGoToTheNextReads)
{
    SocketHandle peer = noSocket;
    auto layer = connected(1000, peer);
    ASSERT_TRUE(sendAll(peer, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint8_t buffer[16] = {};
    EXPECT_EQ(layer->read(buffer, 3), 3);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(layer->read(buffer, 4), 4);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{4, 5, 6, 7}));
    // A read that wants more than is left ahead answers what is there at once.
    EXPECT_EQ(layer->read(buffer, sizeof(buffer)), 3);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{8, 9, 10}));

    ASSERT_TRUE(sendAll(peer, {11, 12, 13, 14}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(layer->read(buffer, 1), 1);
    PeerThread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sendAll(peer, {15, 16});
    });
    std::size_t received = 0;
    EXPECT_TRUE(layer->read_all(buffer, 5, received));
    EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{12, 13, 14, 15, 16}));

    // Bytes read ahead come before the end of the stream, as they would from the socket.
    ASSERT_TRUE(sendAll(peer, {17, 18, 19}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(layer->read(buffer, 1), 1);
    closeSocket(peer);
    EXPECT_EQ(layer->read(buffer, sizeof(buffer)), 2);
    EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{18, 19}));
    EXPECT_EQ(layer->read(buffer, sizeof(buffer)), -1);
}

// An answer trickling in a byte at a time is assembled whole.
TEST_F(Tcp, AnswerInManySmallPiecesIsReadWhole)
{
    SocketHandle peer = noSocket;
    auto layer = connected(5000, peer);
    const Bytes answer = pattern(40);
    PeerThread trickle([&] {
        for (uint8_t byte : answer) {
            sendAll(peer, {byte});
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    EXPECT_EQ(layer->write("\x05", 1), 1);
    Bytes got(answer.size());
    std::size_t received = 0;
    EXPECT_TRUE(withinSeconds(10, [&] { return layer->read_all(got.data(), 4, received); }));
    std::size_t total = received;
    while (total < got.size()) {
        const int64_t n = withinSeconds(10, [&] { return layer->read(got.data() + total, got.size() - total); });
        ASSERT_GT(n, 0);
        total += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, answer);
    closeSocket(peer);
}

// A read right after a request waits for the answer: a peer silent after the
// write leaves it at 0 when the timeout has passed, not before and not much after.
TEST_F(Tcp, ReadAfterAWriteWaitsForTheTimeout)
{
    SocketHandle peer = noSocket;
    auto layer = connected(300, peer);
    EXPECT_EQ(layer->write("\x05", 1), 1);
    uint8_t buffer[8];
    const auto start = Clock::now();
    EXPECT_EQ(withinSeconds(5, [&] { return layer->read(buffer, sizeof(buffer)); }), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
    EXPECT_TRUE(layer->isOpen());
    // The answer that comes later is read at once.
    ASSERT_TRUE(sendAll(peer, {0x15}));
    EXPECT_EQ(withinSeconds(5, [&] { return layer->read(buffer, sizeof(buffer)); }), 1);
    EXPECT_EQ(buffer[0], 0x15);
    closeSocket(peer);
}

#if !defined(BOOST_ASIO_HAS_IOCP)
// The latest a socket's receive timeout of `timeout` may fire: the system
// runs it on its timer wheel, whose buckets grow with the time to expiry (at
// most 8/63 of it), after rounding it up to whole clock ticks (20 ms covers
// two ticks at 100 Hz, the coarsest clock in use).
std::chrono::microseconds latestExpiry(std::chrono::microseconds timeout)
{
    return timeout + timeout * 8 / 63 + std::chrono::milliseconds(20);
}
#endif

// A long read from a peer silent after a request ends at its deadline, not
// when the system gets round to the receive timeout that bounds its wait: the
// receive timeout leaves the system its slack, and the rest of the wait is
// the accurate timer's. Where the slack would show on the clock is a matter
// of chance (where the expiry falls among the wheel's buckets), so the
// receive timeout the read set is read back too: it must end before the
// deadline however late it fires, and be the one set for the whole wait (a
// second one, for what the first left, would be no more than an eighth).
// The clock's bound is half of what the system's timer may add to a wait
// folded whole into the receive timeout (8/63 of it, 317 ms at 2.5 s; such
// reads were measured 55 to 208 ms late): a correct read ends on its poll's
// wake-up, and a machine that holds a woken thread that long fails far more
// than this test.
TEST_F(Tcp, LongReadsFromASilentPeerEndAtTheirDeadline)
{
    // The layer with its socket in view, for the options it set on it.
    class Exposed : public TcpSocketIO {
    public:
        using TcpSocketIO::TcpSocketIO;
        ostrel::NativeSocketHandle handle() { return stream_.native_handle(); }
    };
    for (const std::chrono::milliseconds timeout : {std::chrono::milliseconds(2500), std::chrono::milliseconds(5000)}) {
        SCOPED_TRACE(timeout.count());
        Exposed layer("127.0.0.1", listener.port());
        layer.setTimeout(timeout.count());
        ASSERT_TRUE(layer.open());
        const SocketHandle peer = listener.accept();
        ASSERT_NE(peer, noSocket);
        EXPECT_EQ(layer.write("\x05", 1), 1);
        uint8_t buffer[8];
        const auto start = Clock::now();
        EXPECT_EQ(withinSeconds(60, [&] { return layer.read(buffer, sizeof(buffer)); }), 0);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, timeout - std::chrono::milliseconds(10));
        EXPECT_LT(took, timeout + timeout * 8 / 63 / 2)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took - timeout).count() << " ms late";
        EXPECT_TRUE(layer.isOpen());
#if !defined(BOOST_ASIO_HAS_IOCP)
        timeval set{};
        socklen_t length = sizeof(set);
        ASSERT_EQ(::getsockopt(layer.handle(), SOL_SOCKET, SO_RCVTIMEO, &set, &length), 0);
        const auto receiveTimeout = std::chrono::seconds(set.tv_sec) + std::chrono::microseconds(set.tv_usec);
        EXPECT_LE(latestExpiry(receiveTimeout), timeout) << receiveTimeout.count() << " us";
        EXPECT_GT(receiveTimeout, timeout / 2) << receiveTimeout.count() << " us";
#endif
        closeSocket(peer);
    }
}

#if !defined(BOOST_ASIO_HAS_IOCP)
// The part of a wait that a blocking receive may spend ends before the wait
// does however late the system fires it, and is most of the wait, so that an
// answer that comes in time costs the receive alone; a millisecond less of
// the wait (the next step of a command's budget) finds the receive timeout
// already set. Beyond a day, a day; too short a wait is not folded at all.
TEST(FoldedWait, LeavesTheSystemItsSlack)
{
    using std::chrono::hours;
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    for (const milliseconds wait :
         {milliseconds(2500), milliseconds(5000), milliseconds(20000), milliseconds(50000), milliseconds(hours(24))}) {
        SCOPED_TRACE(wait.count());
        const microseconds folded = ostrel::foldedWait(wait);
        EXPECT_LE(latestExpiry(folded), wait) << folded.count();
        EXPECT_GE(folded, wait * 3 / 4) << folded.count();
        EXPECT_EQ(ostrel::foldedWait(wait - milliseconds(1)), folded);
    }
    for (const milliseconds wait : {milliseconds(50), milliseconds(300), milliseconds(1000)}) {
        SCOPED_TRACE(wait.count());
        const microseconds folded = ostrel::foldedWait(wait);
        EXPECT_GT(folded, microseconds(0));
        EXPECT_LE(latestExpiry(folded), wait) << folded.count();
    }
    EXPECT_EQ(ostrel::foldedWait(milliseconds(40)), microseconds(0));
    EXPECT_EQ(ostrel::foldedWait(hours(72)), ostrel::foldedWait(hours(48)));
    EXPECT_LE(ostrel::foldedWait(hours(72)), hours(24));
}
#endif

// The wait of a read is bounded on every connection of a layer: a new
// connection (its own descriptor, with none of the old one's settings) keeps
// the deadline as the first did, and an answer in two pieces with a pause
// between them is read whole.
TEST_F(Tcp, ReadsAfterAReconnectKeepTheirDeadline)
{
    SocketHandle peer = noSocket;
    auto layer = connected(300, peer);
    uint8_t buffer[8];
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        if (connection > 0) {
            layer->close();
            closeSocket(peer);
            ASSERT_TRUE(layer->open());
            peer = listener.accept();
            ASSERT_NE(peer, noSocket);
        }
        EXPECT_EQ(layer->write("\x05", 1), 1);
        const auto start = Clock::now();
        EXPECT_EQ(withinSeconds(5, [&] { return layer->read(buffer, sizeof(buffer)); }), 0);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
        EXPECT_TRUE(layer->isOpen());
    }
    {
        PeerThread sender([&] {
            sendAll(peer, {1, 2});
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sendAll(peer, {3, 4});
        });
        std::size_t received = 0;
        EXPECT_TRUE(withinSeconds(5, [&] { return layer->read_all(buffer, 4, received); }));
        EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{1, 2, 3, 4}));
    }
    closeSocket(peer);
}

// A transfer of exactly many bytes, the peer having sent more: the bytes after
// the transfer's end are left for the next read, none overwritten on the way.
TEST_F(Tcp, LongExactReadLeavesTheRestForTheNextRead)
{
    const Bytes sent = pattern(200000 + 10);
    SocketHandle peer = noSocket;
    auto layer = connected(10000, peer);
    PeerThread sender([&] { sendAll(peer, sent); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Bytes got(200000);
    std::size_t received = 0;
    EXPECT_TRUE(layer->read_all(got.data(), got.size(), received));
    EXPECT_EQ(got, Bytes(sent.begin(), sent.begin() + 200000));
    uint8_t tail[16] = {};
    EXPECT_TRUE(layer->read_all(tail, 10, received));
    EXPECT_EQ(Bytes(tail, tail + 10), Bytes(sent.begin() + 200000, sent.end()));
    closeSocket(peer);
}

// Bytes read ahead count as waiting: clear drops them with the rest.
TEST_F(Tcp, ClearDropsBytesReadAhead)
{
    SocketHandle peer = noSocket;
    auto layer = connected(1000, peer);
    ASSERT_TRUE(sendAll(peer, {1, 2, 3, 4, 5, 6, 7, 8}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint8_t buffer[8] = {};
    ASSERT_EQ(layer->read(buffer, 2), 2);
    LogRecords::instance().clear();
    EXPECT_TRUE(layer->clear());
    EXPECT_TRUE(LogRecords::instance().has("6 bytes in recv buffer, clearing now", warn));
    EXPECT_TRUE(LogRecords::instance().has("cleared ok", debug));
    layer->setTimeout(100);
    EXPECT_EQ(layer->read(buffer, sizeof(buffer)), 0);
    closeSocket(peer);
}

// A new connection starts with nothing read ahead from the old one.
TEST_F(Tcp, ReconnectForgetsBytesReadAhead)
{
    SocketHandle peer = noSocket;
    auto layer = connected(1000, peer);
    ASSERT_TRUE(sendAll(peer, {1, 2, 3, 4, 5, 6, 7, 8}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint8_t buffer[8] = {};
    ASSERT_EQ(layer->read(buffer, 2), 2);
    layer->close();
    closeSocket(peer);
    ASSERT_TRUE(layer->open());
    const SocketHandle again = listener.accept();
    ASSERT_NE(again, noSocket);
    ASSERT_TRUE(sendAll(again, {9}));
    EXPECT_EQ(layer->read(buffer, sizeof(buffer)), 1);
    EXPECT_EQ(buffer[0], 9);
    closeSocket(again);
}

// A peer that stops reading: the deadline cuts the write short, and the count
// answered is exactly what the peer eventually receives.
TEST_F(Tcp, WriteCutByDeadlineAnswersBytesSent)
{
    SocketHandle peer = noSocket;
    auto layer = connected(300, peer);
    const Bytes data = pattern(64 << 20);
    const int64_t sent = withinSeconds(10, [&] { return layer->write(data.data(), data.size()); });
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int64_t>(data.size()));
    layer->close();
    EXPECT_EQ(drainUntilClosed(peer, 10000), static_cast<std::size_t>(sent));
    closeSocket(peer);
}

TEST_F(Tcp, WriteAllCutByDeadlineReportsBytesSent)
{
    SocketHandle peer = noSocket;
    auto layer = connected(300, peer);
    const Bytes data = pattern(64 << 20);
    std::size_t written = 0;
    EXPECT_FALSE(withinSeconds(10, [&] { return layer->write_all(data.data(), data.size(), written); }));
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, data.size());
    layer->close();
    EXPECT_EQ(drainUntilClosed(peer, 10000), written);
    closeSocket(peer);
}

#if !defined(_WIN32)
// A listener whose accept queue is full lets the connect hang on Linux (Windows
// refuses instead): open ends at the deadline.
TEST_F(Tcp, ConnectBoundedByTimeout)
{
    Listener full(AF_INET, 0);
    ASSERT_TRUE(full.ok());
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(full.port());
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        fillers.push_back(fd);
    }
    TcpSocketIO layer("127.0.0.1", full.port());
    layer.setTimeout(300);
    const auto start = Clock::now();
    const bool opened = withinSeconds(10, [&] { return layer.open(); });
    if (opened) {
        GTEST_SKIP() << "this kernel completed a connect past a full backlog";
    }
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
    for (int fd : fillers) {
        ::close(fd);
    }
}
#endif

#if !defined(_WIN32)
// A host name whose every address hangs the connect (each a listener with a
// full accept queue): the connect as a whole, every endpoint included, ends
// at the deadline.
class TwoAddressName : public TcpSocketIO {
public:
    TwoAddressName(std::vector<boost::asio::ip::tcp::endpoint> endpoints)
        : TcpSocketIO("two-addresses.test", 7778), endpoints_(std::move(endpoints))
    {
    }
    ~TwoAddressName() override { close(); }
    int resolutions = 0;

protected:
    ostrel::HostLookup resolve(const std::string& host, uint16_t, std::chrono::nanoseconds) override
    {
        EXPECT_EQ(host, "two-addresses.test");
        ++resolutions;
        return {endpoints_, {}, false};
    }

private:
    std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
};

// A loopback listener whose accept queue is full: connects to it hang.
struct FullListener {
    FullListener()
    {
        for (int i = 0; i < 8; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            const sockaddr_in address = loopback(listener.port());
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
            fillers.push_back(fd);
        }
    }
    ~FullListener() { release(); }
    // Closing the listener turns the next retried SYN into a refusal.
    void release()
    {
        for (int fd : fillers) {
            ::close(fd);
        }
        fillers.clear();
        listener.closeNow();
    }
    boost::asio::ip::tcp::endpoint endpoint() const
    {
        return {boost::asio::ip::make_address("127.0.0.1"), listener.port()};
    }
    Listener listener{AF_INET, 0};
    std::vector<int> fillers;
};

TEST_F(Tcp, ConnectOverSeveralAddressesEndsAtTheDeadline)
{
    FullListener first;
    FullListener second;
    ASSERT_TRUE(first.listener.ok() && second.listener.ok());
    TwoAddressName layer({first.endpoint(), second.endpoint()});
    layer.setTimeout(300);
    const auto start = Clock::now();
    auto opening = std::async(std::launch::async, [&] { return layer.open(); });
    if (opening.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the connect outlived its deadline by seconds";
        // Refusals end the hanging attempts, so the test itself stays bounded.
        first.release();
        second.release();
        opening.wait();
        return;
    }
    const bool opened = opening.get();
    if (opened) {
        GTEST_SKIP() << "this kernel completed a connect past a full backlog";
    }
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(layer.resolutions, 1);
    EXPECT_FALSE(layer.isOpen());
}

// The same name with a listener behind its second address: the first
// address is refused, the second connects.
TEST_F(Tcp, ConnectTriesTheNextAddressAfterARefusal)
{
    uint16_t refused = 0;
    {
        Listener closed;
        refused = closed.port();
    }
    Listener listener;
    ASSERT_TRUE(listener.ok());
    TwoAddressName layer({{boost::asio::ip::make_address("127.0.0.1"), refused},
                          {boost::asio::ip::make_address("127.0.0.1"), listener.port()}});
    layer.setTimeout(2000);
    EXPECT_TRUE(withinSeconds(5, [&] { return layer.open(); }));
    EXPECT_TRUE(layer.isOpen());
}
#endif

// A name that does not resolve is a connection that cannot be made, told by
// open's answer; the log says why, without the resolver library's source
// position.
TEST_F(Tcp, UnresolvableHostFailsOpen)
{
    TcpSocketIO layer("no-such-host.invalid", 7778);
    layer.setTimeout(2000);
    bool opened = true;
    EXPECT_NO_THROW(opened = layer.open());
    EXPECT_FALSE(opened);
    EXPECT_FALSE(layer.isOpen());
    const auto errors = LogRecords::instance().texts(error);
    bool told = false;
    for (const std::string& text : errors) {
        if (text.starts_with("cannot resolve no-such-host.invalid: ")) {
            told = true;
            EXPECT_EQ(text.find(" at /"), std::string::npos) << text;
        }
    }
    EXPECT_TRUE(told);
}

// The system's resolver cannot be cancelled: a lookup that hangs is left to
// itself when the wait is over, and the caller goes on.
TEST(HostLookup, ALookupThatHangsEndsTheWait)
{
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto waiting = std::async(std::launch::async, [released] {
        return ostrel::lookUpWithin(
            [released] {
                released.wait();
                return std::vector<boost::asio::ip::tcp::endpoint>{};
            },
            std::chrono::milliseconds(100));
    });
    // A lookup that hangs is a wait without end: anything that ends at all
    // ends long before this.
    const bool ended = waiting.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    release->set_value();
    ASSERT_TRUE(ended);
    const ostrel::HostLookup found = waiting.get();
    EXPECT_TRUE(found.timedOut);
    EXPECT_TRUE(found.endpoints.empty());
    EXPECT_FALSE(found.error.empty());
}

TEST(HostLookup, AnswersAndFailuresOfTheLookup)
{
    const boost::asio::ip::tcp::endpoint local(boost::asio::ip::make_address("127.0.0.1"), 7778);
    const auto found = ostrel::lookUpWithin([&] { return std::vector<boost::asio::ip::tcp::endpoint>{local}; },
                                            std::chrono::seconds(60));
    EXPECT_EQ(found.endpoints, std::vector<boost::asio::ip::tcp::endpoint>{local});
    EXPECT_TRUE(found.error.empty());

    const auto failed = ostrel::lookUpWithin(
        []() -> std::vector<boost::asio::ip::tcp::endpoint> {
            throw boost::system::system_error(boost::asio::error::host_not_found, "resolve");
        },
        std::chrono::seconds(60));
    EXPECT_FALSE(failed.timedOut);
    EXPECT_EQ(failed.error, boost::system::error_code(boost::asio::error::host_not_found).message());

    const auto localhost = ostrel::lookUpHost("localhost", 7778, std::chrono::seconds(60));
    EXPECT_TRUE(localhost.error.empty()) << localhost.error;
    EXPECT_FALSE(localhost.endpoints.empty());
}

// The layer's lookup gets the open's whole timeout, and a lookup that runs
// out of it fails the open.
class SlowName : public TcpSocketIO {
public:
    SlowName() : TcpSocketIO("slow-name.test", 7778) {}
    ~SlowName() override { close(); }
    std::chrono::nanoseconds given{0};

protected:
    ostrel::HostLookup resolve(const std::string&, uint16_t, std::chrono::nanoseconds wait) override
    {
        given = wait;
        ostrel::HostLookup late;
        late.error = "no answer in time";
        late.timedOut = true;
        return late;
    }
};

TEST_F(Tcp, ANameLookupIsBoundedByTheOpensTimeout)
{
    SlowName layer;
    layer.setTimeout(700);
    EXPECT_FALSE(layer.open());
    EXPECT_EQ(layer.given, std::chrono::milliseconds(700));
    EXPECT_TRUE(LogRecords::instance().has("cannot resolve slow-name.test: no answer in time", error));
}

TEST(TcpV6, LiteralHostConnects)
{
    Listener listener(AF_INET6);
    if (!listener.ok()) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    auto layer = ostrel::IoLayer::createFromURI("tcp://[::1]:" + std::to_string(listener.port()));
    layer->setTimeout(2000);
    ASSERT_TRUE(layer->open());
    const SocketHandle peer = listener.accept();
    ASSERT_NE(peer, noSocket);
    EXPECT_EQ(layer->write("v6", 2), 2);
    EXPECT_EQ(readFor(peer, 2, 2000), (Bytes{'v', '6'}));
    closeSocket(peer);
}

// An already connected socket handed over by number.
TEST_F(Tcp, AdoptedHandle)
{
    const SocketHandle client = connectTo(listener.port());
    ASSERT_NE(client, noSocket);
    const SocketHandle peer = listener.accept();
    ASSERT_NE(peer, noSocket);

    auto layer = ostrel::IoLayer::createFromURI("tcpfd://" + std::to_string(client));
    ASSERT_NE(dynamic_cast<TcpSocketIO*>(layer.get()), nullptr);
    EXPECT_TRUE(layer->isOpen());
    EXPECT_TRUE(LogRecords::instance().has("set socket nodelay to true", info));
    EXPECT_TRUE(layer->open());
    layer->setTimeout(2000);
    ASSERT_TRUE(sendAll(peer, {0x55}));
    uint8_t byte = 0;
    EXPECT_EQ(layer->read(&byte, 1), 1);
    EXPECT_EQ(byte, 0x55);
    layer->close();
    EXPECT_FALSE(layer->isOpen());
    EXPECT_EQ(drainUntilClosed(peer, 2000), 0u);
    // The layer owned the handle and closed it.
    EXPECT_FALSE(socketIsOpen(client));
    closeSocket(peer);
}

// Handles that are not connected stream sockets are not adopted, and are not
// closed by a layer that never owned them.
TEST_F(Tcp, HandlesThatAreNoConnectionAreRefused)
{
    const SocketHandle datagram = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<SocketHandle> handles{listener.fd(), datagram};
#if !defined(_WIN32)
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    handles.push_back(pipeEnds[0]);
#endif
    for (SocketHandle handle : handles) {
        LogRecords::instance().clear();
        auto layer = ostrel::IoLayer::createFromURI("tcpfd://" + std::to_string(handle));
        EXPECT_NE(dynamic_cast<ostrel::StubIoLayer*>(layer.get()), nullptr) << handle;
        EXPECT_TRUE(LogRecords::instance().hasPrefix("unable to make socket from tcpfd: " + std::to_string(handle) +
                                                     " -> ", error));
        layer.reset();
        EXPECT_TRUE(socketIsOpen(handle)) << handle;
    }
    TcpSocketIO direct(datagram);
    EXPECT_FALSE(direct.isOpen());
    EXPECT_TRUE(socketIsOpen(datagram));
    closeSocket(datagram);
#if !defined(_WIN32)
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
#endif
}

} // namespace
