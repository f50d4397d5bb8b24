#pragma once

// Byte transports of the simulator: a TCP listener and a pseudo-terminal.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kktsim {

// One connection to the host.
class Link {
 public:
  virtual ~Link() = default;
  // Waits up to `timeout` for bytes: the count read, 0 when none came, -1 when
  // the host has gone.
  virtual int read(std::uint8_t* buffer, std::size_t size, std::chrono::milliseconds timeout) = 0;
  virtual bool write(const std::uint8_t* data, std::size_t size) = 0;
  // Drops the connection (a TCP close; on a pseudo-terminal, discards pending input).
  virtual void close() = 0;
  virtual bool dropsConnection() const = 0;
};

// Where hosts come from.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Waits up to `timeout` for a host; null when none came.
  virtual std::unique_ptr<Link> accept(std::chrono::milliseconds timeout) = 0;
  virtual std::string describe() const = 0;
};

// Throws std::runtime_error when the address cannot be bound.
std::unique_ptr<Endpoint> listenTcp(const std::string& address, std::uint16_t port, std::uint16_t& boundPort);
// Throws std::runtime_error where pseudo-terminals are not available.
// `byteTime` above zero paces the line like a serial one: each byte takes that
// long on the wire, in each direction on its own.
std::unique_ptr<Endpoint> openPty(std::string& slavePath, std::chrono::nanoseconds byteTime = {});

}  // namespace kktsim
