// Android: logcat instead of a console, system properties for the banner.
#include "toolkit/log/log_platform.hpp"

#include <android/log.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/details/fmt_helper.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/os.h>
#include <spdlog/details/synchronous_factory.h>
#include <spdlog/sinks/base_sink.h>

// spdlog offers its logcat sink only where the compiler targets Android, as
// <android/log.h> is an NDK header. The Linux build of this flavour is the
// device code built for glibc against Debian's liblog, which has that header:
// the guard is opened for this one header alone, after everything it includes
// is in, so that no glibc, libstdc++, Boost or other spdlog header takes an
// Android branch.
#if defined(__ANDROID__)
#include <spdlog/sinks/android_sink.h>
#else
#define __ANDROID__ 1
#include <spdlog/sinks/android_sink.h>
#undef __ANDROID__
#endif

#include "toolkit/platform/system_properties.hpp"

namespace ostrel::detail {
namespace {

std::string systemProperty(const char* name)
{
    char value[PROP_VALUE_MAX] = {};
    __system_property_get(name, value);
    return value;
}

} // namespace

// Each line formatted with the log pattern, to the main logcat buffer.
spdlog::sink_ptr createConsoleSink() { return std::make_shared<spdlog::sinks::android_sink_mt>("quenor"); }

OsBanner osBanner()
{
    return {systemProperty("ro.product.model") + " Android", systemProperty("ro.build.version.release")};
}

std::string archBanner() { return systemProperty("ro.product.cpu.abi"); }

} // namespace ostrel::detail
