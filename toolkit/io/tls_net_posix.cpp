/*
 * POSIX versions of the bounded socket steps of the TLS layer. waitSocket polls one descriptor
 * against a steady-clock deadline, and sendSocket suppresses SIGPIPE and maps errno to mbedtls
 * codes. connectBounded resolves the host and tries each address with a non-blocking connect. The
 * deadline is fixed once at the start, and each later wait gets only the time still left.
 */
#include "toolkit/io/tls_net.hpp"
#include "toolkit/io/host_lookup.hpp"
#include "toolkit/io/io_layer.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

namespace ostrel::tlsnet {

namespace {

using Clock = std::chrono::steady_clock;

int64_t millisecondsLeft(Clock::time_point deadline)
{
    // Negative once the deadline has passed; callers treat 0 or less as out of time.
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

int pollOnce(int fd, short events, int64_t milliseconds)
{
    pollfd entry{fd, events, 0};
    // Clamped to poll's int range: a deadline already past gives 0, which only checks readiness,
    // and anything above INT_MAX is capped.
    const int wait = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(milliseconds, INT_MAX)));
    return ::poll(&entry, 1, wait);
}

} // namespace

int waitSocket(int fd, bool forWrite, int64_t milliseconds)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(boundedWait(milliseconds));
    for (;;) {
        // Each retry polls only for the time left, so signals that interrupt poll do not stretch
        // the total wait.
        const int result = pollOnce(fd, forWrite ? POLLOUT : POLLIN, millisecondsLeft(deadline));
        if (result > 0) {
            // Errors and hang-ups are ready too: the next send or receive reports them.
            return 1;
        }
        if (result == 0) {
            return 0;
        }
        // Only EINTR is retried; any other poll failure answers -1.
        if (errno != EINTR) {
            return -1;
        }
        if (millisecondsLeft(deadline) <= 0) {
            return 0;
        }
    }
}

int sendSocket(int fd, const unsigned char* data, std::size_t size)
{
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a signal.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent >= 0) {
        return static_cast<int>(sent);
    }
    switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    // A would-block or interrupted send becomes WANT_WRITE, which tells mbedtls to call again.
    case EINTR: return MBEDTLS_ERR_SSL_WANT_WRITE;
    case EPIPE:
    case ECONNRESET: return MBEDTLS_ERR_NET_CONN_RESET;
    default: return MBEDTLS_ERR_NET_SEND_FAILED;
    }
}

int connectBounded(const std::string& host, uint16_t port, int64_t milliseconds, int& fd)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(boundedWait(milliseconds));
    // The name lookup is bounded by the same time as the connects.
    const HostLookup found = lookUpHost(host, port, deadline - Clock::now());
    if (found.timedOut) {
        return MBEDTLS_ERR_SSL_TIMEOUT;
    }
    if (!found.error.empty()) {
        return MBEDTLS_ERR_NET_UNKNOWN_HOST;
    }
    // Stays CONNECT_FAILED when the lookup gives no endpoints; otherwise it holds the outcome of
    // the last address tried.
    int result = MBEDTLS_ERR_NET_CONNECT_FAILED;
    for (const auto& address : found.endpoints) {
        // Once time is up, no further address is tried, even when the earlier ones failed quickly.
        if (millisecondsLeft(deadline) <= 0) {
            result = MBEDTLS_ERR_SSL_TIMEOUT;
            break;
        }
        // SOCK_CLOEXEC keeps the descriptor from leaking into programs started through exec.
        const int candidate = ::socket(address.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (candidate < 0) {
            result = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        const int flags = ::fcntl(candidate, F_GETFL);
        if (flags < 0 || ::fcntl(candidate, F_SETFL, flags | O_NONBLOCK) != 0) {
            ::close(candidate);
            result = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        // A connect that completes at once needs no wait, and the socket is handed over as it is.
        if (::connect(candidate, address.data(), static_cast<socklen_t>(address.size())) == 0) {
            fd = candidate;
            result = 0;
            break;
        }
        // EINPROGRESS means the connect goes on in the background; any other error moves on to the
        // next address.
        if (errno != EINPROGRESS) {
            ::close(candidate);
            result = MBEDTLS_ERR_NET_CONNECT_FAILED;
            continue;
        }
        const int ready = waitSocket(candidate, true, millisecondsLeft(deadline));
        // A timeout on one address ends the whole attempt rather than trying the rest.
        if (ready == 0) {
            ::close(candidate);
            result = MBEDTLS_ERR_SSL_TIMEOUT;
            break;
        }
        int error = 0;
        socklen_t length = sizeof(error);
        // Being writable only means the attempt has finished; SO_ERROR tells whether it succeeded,
        // and a failure moves on to the next address.
        if (ready < 0 || ::getsockopt(candidate, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(candidate);
            result = MBEDTLS_ERR_NET_CONNECT_FAILED;
            continue;
        }
        // The socket stays non-blocking, and from here the caller owns fd and must close it.
        fd = candidate;
        result = 0;
        break;
    }
    return result;
}

} // namespace ostrel::tlsnet
