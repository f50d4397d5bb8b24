// Android: logcat instead of a console, system properties for the banner.
#include "toolkit/log/log_platform.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "android/platform/android_api.hpp"

namespace ostrel::detail {
namespace {

std::string systemProperty(const char* name)
{
    char value[PROP_VALUE_MAX] = {};
    __system_property_get(name, value);
    return value;
}

int logcatPriority(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::trace: return ANDROID_LOG_VERBOSE;
    case spdlog::level::debug: return ANDROID_LOG_DEBUG;
    case spdlog::level::info: return ANDROID_LOG_INFO;
    case spdlog::level::warn: return ANDROID_LOG_WARN;
    case spdlog::level::err: return ANDROID_LOG_ERROR;
    case spdlog::level::critical: return ANDROID_LOG_FATAL;
    default: return ANDROID_LOG_DEBUG;
    }
}

// Writes each formatted record to the main logcat buffer under the tag "quenor".
class logcat_sink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        formatted.push_back('\0');
        __android_log_buf_write(LOG_ID_MAIN, logcatPriority(msg.level), "quenor", formatted.data());
    }
    void flush_() override {}
};

} // namespace

spdlog::sink_ptr createConsoleSink() { return std::make_shared<logcat_sink>(); }

OsBanner osBanner()
{
    return {systemProperty("ro.product.model") + " Android", systemProperty("ro.build.version.release")};
}

std::string archBanner() { return systemProperty("ro.product.cpu.abi"); }

} // namespace ostrel::detail
