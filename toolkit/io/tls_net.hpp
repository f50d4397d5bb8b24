#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Socket steps of the TLS layer that mbedtls's own network layer does without
// a deadline.
namespace ostrel::tlsnet {

// Waits until the socket can be read (or written); 1 ready, 0 time is up,
// -1 failure. A time of 0 or less only looks.
int waitSocket(int fd, bool forWrite, int64_t milliseconds);

// Sends on the socket without ever raising SIGPIPE (a peer that went away
// must not end the host process); answers the count or an mbedtls error code.
int sendSocket(int fd, const unsigned char* data, std::size_t size);

// Connects a non-blocking TCP socket to host:port, trying every resolved
// address within the time. 0 with `fd` set, or an mbedtls error code.
int connectBounded(const std::string& host, uint16_t port, int64_t milliseconds, int& fd);

} // namespace ostrel::tlsnet
