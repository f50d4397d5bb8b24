// Linux development build: colour console on standard error, uname for the banner.
#include "toolkit/log/log_platform.hpp"

#include <sys/utsname.h>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace ostrel::detail {

spdlog::sink_ptr createConsoleSink()
{
    return std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
}

OsBanner osBanner()
{
    utsname name{};
    if (uname(&name) != 0)
        return {"Linux", ""};
    return {name.sysname, name.release};
}

std::string archBanner()
{
    utsname name{};
    if (uname(&name) != 0)
        return "unknown";
    return name.machine;
}

} // namespace ostrel::detail
