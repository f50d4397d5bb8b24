// Cost of one deadline-bound transfer: a small request and its echo over TCP
// on the loopback address, through TcpSocketIO and through plain sockets.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

#include "toolkit/io/tcp_socket_io.hpp"
#include "toolkit/log/logging.hpp"

namespace {

// Log callback that ignores every record; TcpSocketIOEcho installs it so log output stays out of
// the timed loop.
void discard(int, const char*, std::size_t, const char*, std::size_t) {}

// An echo peer on 127.0.0.1 for one connection.
class Echo {
public:
    Echo()
    {
        // The address is zero-initialised, so sin_port is 0 and bind lets the system pick a free
        // port; getsockname then reads that port back into port_.
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(listener_, 1);
        socklen_t length = sizeof(address);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The thread accepts a single connection and echoes each received chunk until recv returns
        // 0 (client closed) or fails, or a send moves fewer bytes than were received.
        thread_ = std::thread([this] {
            const int peer = ::accept(listener_, nullptr, nullptr);
            // With Nagle's algorithm off, a small echo such as 16 bytes goes out at once instead
            // of waiting for more data.
            int yes = 1;
            ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
            std::array<uint8_t, 4096> buffer{};
            for (;;) {
                const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
                if (n <= 0 || ::send(peer, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
                    break;
                }
            }
            ::close(peer);
        });
    }
    // Both benchmarks close their client socket in an inner scope before Echo is destroyed, which
    // ends the echo loop so this join can return.
    ~Echo()
    {
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

void TcpSocketIOEcho(benchmark::State& state)
{
    ostrel::setLogRecordCallback(&discard);
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    Echo echo;
    {
        ostrel::TcpSocketIO layer("127.0.0.1", echo.port());
        layer.setTimeout(5000);
        layer.open();
        // Dump lines would dominate the figure; the dump's own cost is not measured here.
        layer.logger()->set_level(spdlog::level::info);
        std::vector<uint8_t> request(size, 0x5A);
        std::vector<uint8_t> reply(size);
        // Each iteration writes the whole request and reads the echo into reply; moved receives
        // each call's byte count and is then reused.
        for (auto _ : state) {
            std::size_t moved = 0;
            layer.write_all(request.data(), request.size(), moved);
            layer.read_all(reply.data(), reply.size(), moved);
        }
    }
    // Bytes are counted one way only: 1000 iterations at size 256 report 256000 bytes, though each
    // byte crosses the loopback twice.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void PlainSocketEcho(benchmark::State& state)
{
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    Echo echo;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(echo.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        std::vector<uint8_t> request(size, 0x5A);
        std::vector<uint8_t> reply(size);
        for (auto _ : state) {
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            std::size_t got = 0;
            // TCP may split the echo across several reads, e.g. 4096 bytes arriving as two chunks,
            // so recv repeats until size bytes are in.
            while (got < size) {
                const ssize_t n = ::recv(fd, reply.data() + got, size - got, 0);
                // A closed or failed connection ends the wait early, but the iteration still
                // counts.
                if (n <= 0) {
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

} // namespace

// Each argument is the request size in bytes, read back through state.range(0).
BENCHMARK(TcpSocketIOEcho)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(PlainSocketEcho)->Arg(16)->Arg(256)->Arg(4096);
