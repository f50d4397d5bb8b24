#pragma once

// Plain sockets as the far end of the byte streams under test: listeners on
// the loopback addresses and a peer thread with bounded waits only. Written
// for POSIX and Winsock alike.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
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

#if defined(_WIN32)
using SocketHandle = SOCKET;
inline const SocketHandle noSocket = INVALID_SOCKET;
constexpr int noSignal = 0;
constexpr short readable = 1;
constexpr short writable = 2;

inline const bool winsockStarted = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

inline void closeSocket(SocketHandle fd)
{
    ::closesocket(fd);
}

// Waits for `events` on `fd` at most `milliseconds`; true when ready.
inline bool waitFor(SocketHandle fd, short events, int milliseconds)
{
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(fd, &ready);
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return ::select(0, events == readable ? &ready : nullptr, events == writable ? &ready : nullptr, nullptr,
                    &limit) > 0;
}

inline long receiveSome(SocketHandle fd, uint8_t* data, std::size_t size)
{
    return ::recv(fd, reinterpret_cast<char*>(data), static_cast<int>(size), 0);
}

inline long sendSome(SocketHandle fd, const uint8_t* data, std::size_t size)
{
    return ::send(fd, reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
}

// Whether `fd` still names an open socket of this process.
inline bool socketIsOpen(SocketHandle fd)
{
    int type = 0;
    int length = sizeof(type);
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0;
}
#else
using SocketHandle = int;
constexpr SocketHandle noSocket = -1;
constexpr int noSignal = MSG_NOSIGNAL;
constexpr short readable = POLLIN;
constexpr short writable = POLLOUT;

inline void closeSocket(SocketHandle fd)
{
    ::close(fd);
}

inline bool waitFor(SocketHandle fd, short events, int milliseconds)
{
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, milliseconds) > 0;
}

// read() rather than recv(): the serial tests read a pseudo-terminal with it.
inline long receiveSome(SocketHandle fd, uint8_t* data, std::size_t size)
{
    return ::read(fd, data, size);
}

inline long sendSome(SocketHandle fd, const uint8_t* data, std::size_t size)
{
    return ::send(fd, data, size, MSG_NOSIGNAL);
}

inline bool socketIsOpen(SocketHandle fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}
#endif

inline sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A blocking TCP connection to 127.0.0.1:port; noSocket when it fails.
inline SocketHandle connectTo(uint16_t port)
{
    const SocketHandle fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    if (fd != noSocket && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        closeSocket(fd);
        return noSocket;
    }
    return fd;
}

class Listener {
public:
    // receiveBuffer > 0 caps what accepted connections take in before the
    // peer reads, so that a peer which never reads fills up quickly.
    explicit Listener(int family = AF_INET, int backlog = 16, int receiveBuffer = 0)
    {
        fd_ = ::socket(family, SOCK_STREAM, 0);
        if (fd_ == noSocket) {
            return;
        }
        if (receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                         sizeof(receiveBuffer));
        }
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
            closeSocket(fd_);
            fd_ = noSocket;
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

    bool ok() const { return fd_ != noSocket; }
    uint16_t port() const { return port_; }
    SocketHandle fd() const { return fd_; }
    void closeNow()
    {
        if (fd_ != noSocket) {
            closeSocket(fd_);
            fd_ = noSocket;
        }
    }

    // One accepted connection, or noSocket when none came in time.
    SocketHandle accept(int milliseconds = 5000)
    {
        if (!waitFor(fd_, readable, milliseconds)) {
            return noSocket;
        }
        return ::accept(fd_, nullptr, nullptr);
    }

private:
    SocketHandle fd_ = noSocket;
    uint16_t port_ = 0;
};

// Reads until `size` bytes arrived, the peer closed or `milliseconds` passed.
inline Bytes readFor(SocketHandle fd, std::size_t size, int milliseconds)
{
    Bytes result;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    std::vector<uint8_t> chunk(65536);
    while (result.size() < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !waitFor(fd, readable, static_cast<int>(left))) {
            break;
        }
        const long n = receiveSome(fd, chunk.data(), std::min(chunk.size(), size - result.size()));
        if (n <= 0) {
            break;
        }
        result.insert(result.end(), chunk.begin(), chunk.begin() + n);
    }
    return result;
}

// Counts bytes until the peer closes (or the time is up).
inline std::size_t drainUntilClosed(SocketHandle fd, int milliseconds)
{
    std::size_t total = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    std::vector<uint8_t> chunk(1 << 20);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !waitFor(fd, readable, static_cast<int>(left))) {
            break;
        }
        const long n = receiveSome(fd, chunk.data(), chunk.size());
        if (n <= 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
    }
    return total;
}

inline bool sendAll(SocketHandle fd, const Bytes& data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        if (!waitFor(fd, writable, 5000)) {
            return false;
        }
        const long n = sendSome(fd, data.data() + sent, data.size() - sent);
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
