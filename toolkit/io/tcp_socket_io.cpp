/*
 * TCP byte stream on Asio. A layer built from host and port connects in open_impl, resolving the
 * name and connecting within one timeout budget. A layer built from a native handle adopts an
 * already connected socket and is open from the start. Both turn on no-delay and keep-alive once
 * connected. close_impl half-closes the send side, drains what the peer already sent, then closes,
 * and bytesWaiting reports what can be read without blocking.
 */
#include "toolkit/io/tcp_socket_io.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <fmt/format.h>

#include "toolkit/log/logging.hpp"

namespace ostrel {

namespace {

using tcp = boost::asio::ip::tcp;

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

std::size_t bytesWaiting(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec)
{
    // available() reports the bytes readable without blocking and sets ec on failure.
    return socket.available(ec);
}

TcpSocketIO::TcpSocketIO(const std::string& host, uint16_t port)
    : ASIOLayer(getLogger(fmt::format("TcpSocketIO_{}", static_cast<const void*>(this))),
                (logFlags() & log_flag::noDumpMerge) == 0),
      host_(host),
      port_(port)
{
}

TcpSocketIO::TcpSocketIO(NativeSocketHandle handle)
    : ASIOLayer(getLogger(fmt::format("TcpSocketIO_{}", static_cast<const void*>(this))),
                (logFlags() & log_flag::noDumpMerge) == 0),
      port_(0)
{
    try {
        std::string why;
        if (!isConnectedStreamSocket(handle, why)) {
            // Adopting a handle of something else would later close a
            // descriptor this layer never owned.
            throw std::invalid_argument(why);
        }
        stream_.assign(tcp::v4(), handle);
    } catch (const std::exception& e) {
        logger()->error("unable to make socket from tcpfd: {} -> {}", handle, e.what());
        // Any failure leaves a fresh, unopened socket in stream_, so isOpen() reports false and
        // the options below are skipped.
        stream_ = tcp::socket(context_);
    } catch (...) {
        logger()->error("unable to make socket from tcpfd: {} -> {}", handle, "unknown error");
        stream_ = tcp::socket(context_);
    }
    if (stream_.is_open()) {
        setNoDelay(true);
        setKeepAlive(true);
    }
}

TcpSocketIO::~TcpSocketIO()
{
    close();
}

bool TcpSocketIO::isOpen() const
{
    // Open means the Asio socket is open; no connect attempt is made here.
    return stream_.is_open();
}

bool TcpSocketIO::isPlainTransferSupported() const
{
    return true;
}

bool TcpSocketIO::open_impl()
{
    // A socket that is already open, adopted or connected before, counts as success.
    if (stream_.is_open()) {
        return true;
    }
    // The name lookup and the connect share the layer's timeout.
    const auto budget = timeoutNanoseconds();
    const auto start = std::chrono::steady_clock::now();
    // would_block marks that no completion has come yet. If the handler has not run when time is
    // up, this value remains and is logged as no answer in time.
    boost::system::error_code connectError = boost::asio::error::would_block;
    boost::system::error_code notNumeric;
    // A numeric address skips the lookup and connects to its one endpoint; any other host goes
    // through resolve with the full budget.
    const auto address = boost::asio::ip::make_address(host_, notNumeric);
    if (!notNumeric) {
        stream_.async_connect(tcp::endpoint(address, port_),
                              [&connectError](const boost::system::error_code& ec) { connectError = ec; });
    } else {
        const HostLookup found = resolve(host_, port_, budget);
        if (!found.error.empty()) {
            logger()->error("cannot resolve {}: {}", host_, found.error);
            return false;
        }
        boost::asio::async_connect(
            stream_, found.endpoints,
            [&connectError](const boost::system::error_code& ec, const tcp::endpoint&) { connectError = ec; });
    }
    // This is what the lookup left: with a 5 s budget and 1.2 s spent resolving, the connect gets
    // 3.8 s. A lookup that overran is clamped to zero.
    const auto left = budget - (std::chrono::steady_clock::now() - start);
    // The deadline closes the socket rather than cancelling the attempt: the
    // connect over several endpoints takes a cancelled attempt for a failed
    // endpoint and goes on with the next, which nothing would bound.
    run_with_timeout(std::max(left, std::chrono::nanoseconds(0)), [this] {
        boost::system::error_code ignored;
        stream_.close(ignored);
    });
    if (connectError) {
        logger()->error("cannot connect to {}:{}: {}", host_, port_,
                        connectError == boost::asio::error::would_block ? "no answer in time"
                                                                          : connectError.message());
        // A failed attempt may leave the socket half set up, so it is closed before returning.
        try {
            stream_.close();
        } catch (const boost::system::system_error& e) {
            logger()->error("{}", e.code().message());
        }
        return false;
    }
    // Option failures are only logged, so the layer reports a connection even without them.
    setNoDelay(true);
    setKeepAlive(true);
    return true;
}

HostLookup TcpSocketIO::resolve(const std::string& host, uint16_t port, std::chrono::nanoseconds wait)
{
    return lookUpHost(host, port, wait);
}

void TcpSocketIO::close_impl()
{
    dropReadAhead();
    try {
        // Shutting down the send side first tells the peer no more data follows, while its bytes
        // can still arrive.
        stream_.shutdown(tcp::socket::shutdown_send);
        // Take what the peer already sent so the close does not turn into a
        // reset that could drop our last bytes on the way out.
        std::array<uint8_t, 256> discard{};
        stream_.async_receive(boost::asio::buffer(discard), [](const boost::system::error_code&, std::size_t) {});
        run_with_timeout(std::chrono::nanoseconds(0));
        stream_.shutdown(tcp::socket::shutdown_receive);
    } catch (const boost::system::system_error& e) {
        logger()->error("{}", e.code().message());
    }
    // The close is attempted even when a shutdown step threw, so the descriptor is released.
    try {
        stream_.close();
    } catch (const boost::system::system_error& e) {
        logger()->error("{}", e.code().message());
    }
}

void TcpSocketIO::setNoDelay(bool value)
{
    boost::system::error_code ec;
    stream_.set_option(tcp::no_delay(value), ec);
    if (ec) {
        // Failures are logged, not thrown, so a socket without the option stays usable.
        logger()->error("unable to set {} {} option for socket: {}", "nodelay", boolText(value), ec.message());
    }
    logger()->info("set socket {} to {}", "nodelay", boolText(value));
}

void TcpSocketIO::setKeepAlive(bool value)
{
    boost::system::error_code ec;
    stream_.set_option(boost::asio::socket_base::keep_alive(value), ec);
    if (ec) {
        logger()->error("unable to set {} {} option for socket: {}", "keepalive", boolText(value), ec.message());
    }
    logger()->info("set socket {} to {}", "keepalive", boolText(value));
}

} // namespace ostrel
