/*
 * Serves hosts over TCP with Boost.Asio, with each blocking call bounded by a timeout. TcpEndpoint
 * owns one io_context and a listening acceptor with a backlog of 1. accept starts an asynchronous
 * accept, runs the context for the timeout, and cancels and drains it when nothing came. Each
 * TcpLink it returns holds that same io_context by reference, so the endpoint must outlive its
 * links and only one thread may drive them. Reads use the same run-then-cancel pattern, while
 * writes block until every byte is sent.
 */
#include <boost/asio.hpp>
#include <stdexcept>

#include "sim/link.hpp"

namespace kktsim {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class TcpLink : public Link {
 public:
  // Nagle's algorithm is switched off so short answers leave at once; a failure to set the option
  // is ignored.
  TcpLink(asio::io_context& io, tcp::socket socket) : io_(io), socket_(std::move(socket)) {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
  }

  int read(std::uint8_t* buffer, std::size_t size, std::chrono::milliseconds timeout) override {
    if (!socket_.is_open()) return -1;
    bool done = false;
    boost::system::error_code result;
    std::size_t count = 0;
    socket_.async_read_some(asio::buffer(buffer, size), [&](const boost::system::error_code& ec, std::size_t n) {
      done = true;
      result = ec;
      count = n;
    });
    // restart is needed because the previous run left the context stopped; run_for returns once
    // the handler ran or the timeout passed.
    io_.restart();
    io_.run_for(timeout);
    // On timeout the read is cancelled and run() drains the context, so the handler, which
    // captures these locals by reference, has finished before they go out of scope.
    if (!done) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      io_.restart();
      io_.run();
    }
    // A cancelled read counts as a quiet line and returns its count, normally 0; any other error,
    // end of stream included, means the host has gone.
    if (result == asio::error::operation_aborted) return static_cast<int>(count);
    if (result) return -1;
    return static_cast<int>(count);
  }

  bool write(const std::uint8_t* data, std::size_t size) override {
    if (!socket_.is_open()) return false;
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(data, size), ec);
    return !ec;
  }

  void close() override {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  bool dropsConnection() const override { return true; }

 private:
  asio::io_context& io_;
  tcp::socket socket_;
};

class TcpEndpoint : public Endpoint {
 public:
  TcpEndpoint(const std::string& address, std::uint16_t port) : acceptor_(io_) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) throw std::runtime_error("bad listen address " + address);
    tcp::endpoint ep(ip, port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(1, ec);
    if (ec) throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message());
    // Reading the port back turns a requested port 0 into the one the system chose.
    port_ = acceptor_.local_endpoint().port();
    address_ = address;
  }

  std::unique_ptr<Link> accept(std::chrono::milliseconds timeout) override {
    tcp::socket socket(io_);
    bool done = false;
    boost::system::error_code result;
    acceptor_.async_accept(socket, [&](const boost::system::error_code& ec) {
      done = true;
      result = ec;
    });
    io_.restart();
    io_.run_for(timeout);
    if (!done) {
      boost::system::error_code ignored;
      acceptor_.cancel(ignored);
      io_.restart();
      io_.run();
    }
    // A cancelled or failed accept yields null, the same as when no host came.
    if (result || !socket.is_open()) return nullptr;
    return std::make_unique<TcpLink>(io_, std::move(socket));
  }

  std::string describe() const override { return address_ + ":" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::string address_;
};

}  // namespace

std::unique_ptr<Endpoint> listenTcp(const std::string& address, std::uint16_t port, std::uint16_t& boundPort) {
  auto ep = std::make_unique<TcpEndpoint>(address, port);
  boundPort = ep->port();
  return ep;
}

}  // namespace kktsim
