#pragma once

#include <memory>
#include <string_view>

#include <boost/url/url_view.hpp>
#include <spdlog/fwd.h>

#include "toolkit/io/io_layer.hpp"

namespace ostrel {

// The byte streams of the connection schemes that only some platforms have
// (the Android build's Bluetooth and USB streams). The factory asks after
// "serial" and before "tcp"; null when this platform has no layer for
// `scheme`. `log` is the factory's logger.
std::unique_ptr<IoLayer> createPlatformLayer(std::string_view scheme, boost::urls::url_view uri,
                                             const std::shared_ptr<spdlog::logger>& log);

} // namespace ostrel
