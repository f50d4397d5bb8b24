#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "toolkit/io/asio_layer.hpp"
#include "toolkit/io/host_lookup.hpp"

namespace ostrel {

// The platform's socket descriptor (int on POSIX, SOCKET on Windows; Asio's
// own native_handle_type is a wrapper class there).
using NativeSocketHandle = boost::asio::detail::socket_type;

// The byte stream over a TCP connection, connected by `open` or adopted from
// an already connected socket handle.
class TcpSocketIO : public ASIOLayer<boost::asio::ip::tcp::socket> {
public:
    TcpSocketIO(const std::string& host, uint16_t port);
    // Adopts `handle` (the layer closes it later). A handle that is not a
    // connected stream socket is left alone and the layer stays closed.
    explicit TcpSocketIO(NativeSocketHandle handle);
    ~TcpSocketIO() override;

    bool isOpen() const override;
    bool isPlainTransferSupported() const override;

    void setNoDelay(bool value);
    void setKeepAlive(bool value);

    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }

protected:
    bool open_impl() override;
    void close_impl() override;
    // The endpoints of a host name, in the order they are tried, looked up
    // within `wait`; a name that does not resolve in time, or at all, gives
    // the reason instead.
    virtual HostLookup resolve(const std::string& host, uint16_t port, std::chrono::nanoseconds wait);

private:
    std::string host_;
    uint16_t port_;
};

// Whether `handle` is a connected stream socket; `why` tells otherwise.
bool isConnectedStreamSocket(NativeSocketHandle handle, std::string& why);

} // namespace ostrel
