/*
 * POSIX helpers for the TCP layer. They check that an adopted descriptor is a connected stream
 * socket, wait for readiness with ppoll, and set a receive timeout with SO_RCVTIMEO.
 */
#include "toolkit/io/tcp_socket_io.hpp"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "toolkit/io/asio_layer.hpp"

namespace ostrel {

bool isConnectedStreamSocket(NativeSocketHandle handle, std::string& why)
{
    int type = 0;
    socklen_t length = sizeof(type);
    if (::getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (type != SOCK_STREAM) {
        why = "not a stream socket";
        return false;
    }
    sockaddr_storage peer{};
    length = sizeof(peer);
    // getpeername fails on a socket that is not connected, so listening and unconnected stream
    // sockets are both rejected.
    if (::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

bool waitForSocket(boost::asio::ip::tcp::socket& socket, bool reading, std::chrono::nanoseconds wait)
{
    pollfd descriptor{socket.native_handle(), static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    // The wait is split into whole seconds and the rest in nanoseconds: 1.5 s gives {1,
    // 500000000}.
    const timespec limit{static_cast<time_t>(seconds.count()), static_cast<long>((wait - seconds).count())};
    // An interrupted wait counts as ready too: the caller tries the transfer
    // again and waits for what is left of its time.
    return ::ppoll(&descriptor, 1, &limit, nullptr) != 0;
}

bool setReceiveTimeout(boost::asio::ip::tcp::socket& socket, std::chrono::microseconds wait)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(seconds.count());
    // 2.5 s given in microseconds becomes {2, 500000}; the result says whether the option was
    // accepted.
    limit.tv_usec = static_cast<suseconds_t>((wait - seconds).count());
    return ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) == 0;
}

} // namespace ostrel
