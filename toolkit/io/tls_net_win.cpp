/*
 * Windows versions of the same three steps, built on Winsock. select stands in for poll, sends go
 * through mbedtls_net_send, and connectBounded follows the POSIX loop using ioctlsocket and
 * WSAGetLastError. Winsock is started once per process, the first time connectBounded runs.
 */
#include "toolkit/io/tls_net.hpp"
#include "toolkit/io/host_lookup.hpp"
#include "toolkit/io/io_layer.hpp"

#include <algorithm>
#include <chrono>
#include <climits>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

namespace ostrel::tlsnet {

namespace {

using Clock = std::chrono::steady_clock;

int64_t millisecondsLeft(Clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

bool startWinsock()
{
    // The static initialiser runs once and is thread-safe, so WSAStartup is called at most once. A
    // failure is remembered, so every later connect fails as well.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// select() on Windows counts sockets rather than numbering them, so one
// socket of any value fits.
int selectOnce(SOCKET socket, bool forWrite, int64_t milliseconds)
{
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(socket, &ready);
    FD_SET(socket, &failed);
    // Clamped to 0..INT_MAX and then split: 2500 ms becomes 2 s and 500000 us.
    const int64_t wait = std::max<int64_t>(0, std::min<int64_t>(milliseconds, INT_MAX));
    timeval limit{static_cast<long>(wait / 1000), static_cast<long>((wait % 1000) * 1000)};
    // The socket also goes into the exception set, where Winsock reports a failed non-blocking
    // connect. A refused connect therefore ends the wait early rather than running to the
    // deadline. The first argument is ignored by Winsock.
    return ::select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed, &limit);
}

} // namespace

int waitSocket(int fd, bool forWrite, int64_t milliseconds)
{
    // A single select call with no retry loop; the time is only clamped, not passed through
    // boundedWait.
    const int result = selectOnce(static_cast<SOCKET>(fd), forWrite, milliseconds);
    return result > 0 ? 1 : (result == 0 ? 0 : -1);
}

int sendSocket(int fd, const unsigned char* data, std::size_t size)
{
    mbedtls_net_context net;
    // The context only carries the caller's socket to mbedtls_net_send; nothing here closes it.
    net.fd = fd;
    return mbedtls_net_send(&net, data, size);
}

int connectBounded(const std::string& host, uint16_t port, int64_t milliseconds, int& fd)
{
    // Without Winsock no socket can be created, so this fails before the name lookup.
    if (!startWinsock()) {
        return MBEDTLS_ERR_NET_SOCKET_FAILED;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(boundedWait(milliseconds));
    // The name lookup is bounded by the same time as the connects.
    const HostLookup found = lookUpHost(host, port, deadline - Clock::now());
    if (found.timedOut) {
        return MBEDTLS_ERR_SSL_TIMEOUT;
    }
    if (!found.error.empty()) {
        return MBEDTLS_ERR_NET_UNKNOWN_HOST;
    }
    // Stays CONNECT_FAILED when no endpoints were found; otherwise it holds the outcome of the
    // last address tried.
    int result = MBEDTLS_ERR_NET_CONNECT_FAILED;
    for (const auto& address : found.endpoints) {
        // Once time is up, the remaining addresses are skipped.
        if (millisecondsLeft(deadline) <= 0) {
            result = MBEDTLS_ERR_SSL_TIMEOUT;
            break;
        }
        const SOCKET candidate = ::socket(address.protocol().family(), SOCK_STREAM, IPPROTO_TCP);
        if (candidate == INVALID_SOCKET) {
            result = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        u_long nonBlocking = 1;
        if (::ioctlsocket(candidate, FIONBIO, &nonBlocking) != 0) {
            ::closesocket(candidate);
            result = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        if (::connect(candidate, address.data(), static_cast<int>(address.size())) == 0) {
            fd = static_cast<int>(candidate);
            result = 0;
            break;
        }
        // WSAEWOULDBLOCK means the non-blocking connect is under way; any other error moves on to
        // the next address.
        if (::WSAGetLastError() != WSAEWOULDBLOCK) {
            ::closesocket(candidate);
            result = MBEDTLS_ERR_NET_CONNECT_FAILED;
            continue;
        }
        // A failed connect wakes this through the exception set and is then caught by the SO_ERROR
        // check below.
        const int ready = selectOnce(candidate, true, millisecondsLeft(deadline));
        // A timeout on one address ends the whole attempt.
        if (ready == 0) {
            ::closesocket(candidate);
            result = MBEDTLS_ERR_SSL_TIMEOUT;
            break;
        }
        int error = 0;
        int length = sizeof(error);
        // Readiness alone does not mean success; a nonzero SO_ERROR moves on to the next address.
        if (ready < 0 || ::getsockopt(candidate, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 ||
            error != 0) {
            ::closesocket(candidate);
            result = MBEDTLS_ERR_NET_CONNECT_FAILED;
            continue;
        }
        // mbedtls keeps the socket in an int, as its own connect does.
        fd = static_cast<int>(candidate);
        result = 0;
        break;
    }
    return result;
}

} // namespace ostrel::tlsnet
