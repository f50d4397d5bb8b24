#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/system/result.hpp>
#include <boost/url/url_view.hpp>
#include <spdlog/fwd.h>

#include "toolkit/io/serial_io.hpp"

// Readers of a parsed connection URI, shared by the factory and its tests.
namespace ostrel::uri {

// `text` parsed as one whole URI with a scheme. Boost.URL (1.81) takes a host
// that begins with an IPv4 address for that address and hands the rest on as
// a path: "serial://2.28.8.7.680" would name the host 2.28.8.7 and the path
// ".680". After an authority a path is empty or begins with '/', so such a
// reading is refused as text the grammar left over.
boost::system::result<boost::urls::url_view> parseConnectionUri(std::string_view text);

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
