#pragma once

// Plain POSIX sockets as the far end of the byte streams under test: listeners
// on the loopback addresses and a peer thread with bounded waits only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace iotest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Waits for `events` on `fd` at most `milliseconds`; true when ready.
inline bool waitFor(int fd, short events, int milliseconds)
{
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, milliseconds) > 0;
}

class Listener {
public:
    explicit Listener(int family = AF_INET, int backlog = 16)
    {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            return;
        }
        int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, backlog) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        length = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    ~Listener() { closeNow(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    void closeNow()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    // One accepted connection, or -1 when none came in time.
    int accept(int milliseconds = 5000)
    {
        if (!waitFor(fd_, POLLIN, milliseconds)) {
            return -1;
        }
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Reads until `size` bytes arrived, the peer closed or `milliseconds` passed.
inline Bytes readFor(int fd, std::size_t size, int milliseconds)
{
    Bytes result;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    std::vector<uint8_t> chunk(65536);
    while (result.size() < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !waitFor(fd, POLLIN, static_cast<int>(left))) {
            break;
        }
        const ssize_t n = ::read(fd, chunk.data(), std::min(chunk.size(), size - result.size()));
        if (n <= 0) {
            break;
        }
        result.insert(result.end(), chunk.begin(), chunk.begin() + n);
    }
    return result;
}

// Counts bytes until the peer closes (or the time is up).
inline std::size_t drainUntilClosed(int fd, int milliseconds)
{
    std::size_t total = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    std::vector<uint8_t> chunk(1 << 20);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !waitFor(fd, POLLIN, static_cast<int>(left))) {
            break;
        }
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
    }
    return total;
}

inline bool sendAll(int fd, const Bytes& data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        if (!waitFor(fd, POLLOUT, 5000)) {
            return false;
        }
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Runs the far end on its own thread; the destructor waits for it.
class PeerThread {
public:
    explicit PeerThread(std::function<void()> body) : thread_(std::move(body)) {}
    ~PeerThread()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::thread thread_;
};

inline Bytes pattern(std::size_t size)
{
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<uint8_t>((i * 131 + i / 251) & 0xFF);
    }
    return data;
}

// Fails the test instead of hanging when `body` does not return in time.
template <typename Body>
auto withinSeconds(int seconds, Body body)
{
    const auto start = Clock::now();
    auto result = body();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(seconds)) << "call ran past its bound";
    return result;
}

} // namespace iotest
