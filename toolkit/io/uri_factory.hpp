#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/url/url_view.hpp>
#include <spdlog/logger.h>

#include "toolkit/io/serial_io.hpp"

// Readers of a parsed connection URI, shared by the factory and its tests.
namespace ostrel::uri {

// The value of the first query parameter named exactly `key`, percent-decoded
// with '+' read as a blank; empty when absent or without a value.
std::string getUriParam(boost::urls::url_view uri, std::string_view key);
// The host (decoded, IPv6 without brackets) when there is one, else the path.
std::string getUriTarget(boost::urls::url_view uri);
// Host and port; a missing or bad port is 7778 (443 for https without a port).
std::pair<std::string, uint16_t> getUriHostPort(boost::urls::url_view uri);
StopBits getUriStopBits(boost::urls::url_view uri, const std::shared_ptr<spdlog::logger>& log);
Parity getUriParity(boost::urls::url_view uri, const std::shared_ptr<spdlog::logger>& log);

} // namespace ostrel::uri
