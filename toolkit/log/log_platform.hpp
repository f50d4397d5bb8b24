#pragma once

// What the logging set-up needs from the platform; one implementation file per
// flavour (log_platform_posix.cpp, log_platform_android.cpp, log_platform_win.cpp).

#include <string>

#include <spdlog/common.h>

namespace ostrel::detail {

// The console sink: a colour console on standard error (Windows, host) or logcat (Android).
spdlog::sink_ptr createConsoleSink();

// The two values of the banner line "OS: {} {}".
struct OsBanner {
    std::string name;
    std::string version;
};
OsBanner osBanner();

// The value of the banner line "ARCH: {}".
std::string archBanner();

} // namespace ostrel::detail
