#pragma once

#include <cstdint>
#include <string>

namespace quenor {

// Where the fiscal data operator's server is and how the sender talks to it.
struct FDOSenderConfig {
    std::string host;     // host name or address of the operator's server (UTF-8)
    uint16_t port = 0;    // TCP port
    uint64_t timeout = 0; // budget of one exchange with the server, ms
    bool valid = false;   // the configuration has been filled in
    int32_t password = 0; // operator password of the fiscal-storage buffer commands
};

} // namespace quenor
