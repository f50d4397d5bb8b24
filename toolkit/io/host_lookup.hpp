#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace ostrel {

// What a name lookup found: the addresses, in the order the system gave them,
// or why there are none.
struct HostLookup {
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    // Empty when the lookup answered; otherwise the system's reason, or that
    // the time ran out.
    std::string error;
    bool timedOut = false;
};

// The addresses of `host` (a name or an address), port `port`, as the
// system's resolver gives them, waited for at most `wait`. The resolver
// cannot be cancelled, so the lookup runs on a thread of its own: one that
// outlives the wait goes on alone, and its answer is dropped when it comes.
HostLookup lookUpHost(const std::string& host, uint16_t port, std::chrono::nanoseconds wait);

// The same for any blocking lookup (`lookUp` raises boost::system::system_error
// or another exception when it fails). It must not refer to anything that
// may be gone by the time it returns.
HostLookup lookUpWithin(std::function<std::vector<boost::asio::ip::tcp::endpoint>()> lookUp,
                        std::chrono::nanoseconds wait);

} // namespace ostrel
