#include "toolkit/log/logging.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/os.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "toolkit/log/callback_sink.hpp"
#include "toolkit/log/line_formatter.hpp"
#include "toolkit/log/log_platform.hpp"

namespace ostrel {
namespace {

constexpr const char* logPattern = "[%Y-%m-%d %H:%M:%S.%e] [%t] [%n] %^[%L] %v%$";
constexpr std::size_t loggerNameWidth = 32;

// Writes the lines of logPattern as spdlog's pattern formatter does, byte for
// byte, without its general machinery: the local date and time up to the
// second are worked out once a second, the rest is copied in place.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override
    {
        const auto sinceEpoch = msg.time.time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
        if (!haveSecond_ || seconds != second_) {
            const std::tm tm = spdlog::details::os::localtime(spdlog::log_clock::to_time_t(msg.time));
            // %Y unpadded, the rest two digits each, as the pattern formatter writes them.
            const auto end = fmt::format_to_n(secondText_.data(), secondText_.size(),
                                              "[{}-{:02}-{:02} {:02}:{:02}:{:02}.", tm.tm_year + 1900, tm.tm_mon + 1,
                                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            secondLength_ = std::min(end.size, secondText_.size());
            second_ = seconds;
            haveSecond_ = true;
        }
        // The line's size is known before any byte is written: the buffer grows
        // once and every piece is copied in place.
        const auto millis = static_cast<unsigned>(
            std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count());
        const fmt::format_int thread(msg.thread_id);
        const std::string_view level = spdlog::level::to_short_c_str(msg.level);
        constexpr std::string_view eol = spdlog::details::os::default_eol;
        const std::size_t start = dest.size();
        dest.resize(start + secondLength_ + 3 + 3 + thread.size() + 3 + msg.logger_name.size() + 2 + 1 +
                    level.size() + 2 + msg.payload.size() + eol.size());
        char* const begin = dest.data();
        char* out = begin + start;
        out = put(out, secondText_.data(), secondLength_);
        *out++ = static_cast<char>('0' + millis / 100);
        *out++ = static_cast<char>('0' + millis / 10 % 10);
        *out++ = static_cast<char>('0' + millis % 10);
        out = put(out, "] [", 3);
        out = put(out, thread.data(), thread.size());
        out = put(out, "] [", 3);
        out = put(out, msg.logger_name.data(), msg.logger_name.size());
        out = put(out, "] ", 2);
        msg.color_range_start = static_cast<std::size_t>(out - begin);
        *out++ = '[';
        out = put(out, level.data(), level.size());
        out = put(out, "] ", 2);
        out = put(out, msg.payload.data(), msg.payload.size());
        msg.color_range_end = static_cast<std::size_t>(out - begin);
        put(out, eol.data(), eol.size());
    }

    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }

private:
    static char* put(char* out, const char* text, std::size_t size)
    {
        if (size > 0)
            std::memcpy(out, text, size);
        return out + size;
    }

    std::array<char, 64> secondText_{};
    std::size_t secondLength_ = 0;
    std::chrono::seconds second_{0};
    bool haveSecond_ = false;
};

struct DefaultPath {
    std::mutex mutex;
    std::string path = "quenor.log";
};

DefaultPath& defaultPathHolder()
{
    static DefaultPath holder;
    return holder;
}

std::atomic<LogTextCallback> textCallback{nullptr};
std::atomic<LogRecordCallback> recordCallback{nullptr};
std::once_flag textCallbackOnce;
std::once_flag recordCallbackOnce;

// Set when the file sink could not be made and the console took its place.
std::atomic<bool> fileSinkFallback{false};

std::optional<std::string> environment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

// Decimal digits after optional leading blanks, up to the first non-digit, as a
// 32-bit unsigned number; nothing when there is no digit or it is out of range.
std::optional<uint32_t> parseSettingNumber(const std::string& text)
{
    std::size_t pos = 0;
    while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r')))
        ++pos;
    if (pos < text.size() && text[pos] == '+')
        ++pos;
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9')
        return std::nullopt;
    uint64_t value = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// The room of the log file's buffer. One sink has one file open at a time
// (a rotation closes the old file before it opens the next), so one buffer
// serves them all.
constexpr std::size_t fileBufferSize = 64 * 1024;

spdlog::sink_ptr createSink(const LogSettings& settings)
{
    if (settings.useCallback)
        return std::make_shared<callback_sink>();
    if (settings.debugConsole)
        return detail::createConsoleSink();
    if (settings.nullSink)
        return std::make_shared<spdlog::sinks::null_sink_mt>();
    // The file sinks are reached only through the distributing sink, whose
    // mutex already serialises every write, flush and formatter change: a
    // second lock of their own would be taken and released for nothing on
    // every line.
    //
    // The file gets a buffer of its own, set as it is opened (again after
    // each rotation): a write to the file costs the system much the same
    // whatever its length, and with the C library's 4 KiB the traffic dump
    // made one every few commands. Lines are still written out on every
    // error line and whenever a logger flushes.
    const auto buffer = std::make_shared<std::vector<char>>(fileBufferSize);
    spdlog::file_event_handlers handlers;
    handlers.after_open = [buffer](const spdlog::filename_t&, std::FILE* file) {
        std::setvbuf(file, buffer->data(), _IOFBF, buffer->size());
    };
    try {
        if (settings.partSize == 0 && settings.fileCount == 1)
            return std::make_shared<spdlog::sinks::basic_file_sink_st>(settings.path, false, handlers);
        return std::make_shared<spdlog::sinks::rotating_file_sink_st>(settings.path, settings.partSize,
                                                                      settings.fileCount, false, handlers);
    } catch (...) {
        fileSinkFallback = true;
        return detail::createConsoleSink();
    }
}

struct SharedSink {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sink;
    std::string path;
};

SharedSink createSharedSink()
{
    const LogSettings settings = getLogSettings();
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(createSink(settings));
    return {dist, settings.path};
}

bool initLogging(const SharedSink& shared)
{
    spdlog::set_pattern(logPattern, spdlog::pattern_time_type::local);
    auto start = std::make_shared<spdlog::logger>(fmt::format("{:<32}", "quenor"), shared.sink);
    start->set_formatter(makeLineFormatter());
    start->set_level(spdlog::level::info);
    start->info(std::string(100, '-'));
    start->info("quenor log start!");
    if (fileSinkFallback)
        start->warn("driver was unable to open log file path ({}). fallback to console sink", shared.path);
    const detail::OsBanner os = detail::osBanner();
    start->info("OS: {} {}", os.name, os.version);
    start->info("ARCH: {}", detail::archBanner());
    start->flush();
    return true;
}

const SharedSink& sharedSink()
{
    static const SharedSink shared = createSharedSink();
    static const bool initialised = initLogging(shared);
    (void)initialised;
    return shared;
}

const std::string& logFlagsText(bool& present)
{
    static const std::optional<std::string> text = environment("QUENOR_LOG_FLAGS");
    present = text.has_value();
    static const std::string empty;
    return text ? *text : empty;
}

} // namespace

std::string defaultLogPath()
{
    auto& holder = defaultPathHolder();
    std::lock_guard lock(holder.mutex);
    return holder.path;
}

void setDefaultLogPath(const std::string& path)
{
    auto& holder = defaultPathHolder();
    std::lock_guard lock(holder.mutex);
    holder.path = path;
}

void setLogCallback(LogTextCallback callback)
{
    std::call_once(textCallbackOnce, [&] {
        textCallback = callback;
        recordCallback = nullptr;
    });
}

void setLogRecordCallback(LogRecordCallback callback)
{
    std::call_once(recordCallbackOnce, [&] {
        recordCallback = callback;
        textCallback = nullptr;
    });
}

LogSettings getLogSettings()
{
    LogSettings settings;
    settings.useCallback = textCallback.load() != nullptr || recordCallback.load() != nullptr;
    settings.debugConsole = environment("QUENOR_DEBUG_CONSOLE").has_value();
    settings.path = environment("QUENOR_LOG_PATH").value_or(defaultLogPath());
    settings.nullSink = settings.path == "/dev/null" || settings.path == "NUL";
    if (auto text = environment("QUENOR_LOG_FILE_COUNT")) {
        // A count of 0 would make the rotating sink drop the log at every rotation.
        if (auto count = parseSettingNumber(*text); count && *count > 0)
            settings.fileCount = *count;
    }
    if (auto text = environment("QUENOR_LOG_PART_SIZE")) {
        if (auto size = parseSettingNumber(*text))
            settings.partSize = *size;
    }
    return settings;
}

std::string truncateName(std::string_view name, std::size_t width, std::string_view ellipsis)
{
    if (name.size() <= width)
        return std::string(name);
    std::string cut(name.substr(0, width - 1));
    cut += ellipsis;
    return cut;
}

std::string_view windowsLoggerNameEllipsis() { return "\x85"; }
std::string_view posixLoggerNameEllipsis() { return "\xE2\x80\xA6"; }

std::string_view loggerNameEllipsis()
{
#if defined(QUENOR_WINDOWS)
    return windowsLoggerNameEllipsis();
#else
    return posixLoggerNameEllipsis();
#endif
}

std::string functionLoggerName(std::string_view qualifiedName, bool qualified)
{
    if (qualified)
        return std::string(qualifiedName);
    const auto pos = qualifiedName.rfind("::");
    return std::string(pos == std::string_view::npos ? qualifiedName : qualifiedName.substr(pos + 2));
}

std::shared_ptr<spdlog::logger> getLogger(const std::string& name)
{
    const SharedSink& shared = sharedSink();
    const std::string fullName =
        fmt::format("{:<32}", truncateName(name, loggerNameWidth, loggerNameEllipsis()));
    if (auto registered = spdlog::get(fullName))
        return registered;
    auto logger = std::make_shared<spdlog::logger>(fullName, shared.sink);
    logger->flush_on(spdlog::level::err);
    return logger;
}

uint64_t getLogFlags()
{
    bool present = false;
    const std::string& text = logFlagsText(present);
    if (!present)
        return UINT64_MAX;
    // The digits up to the first non-digit count, as strtoull reads them.
    std::size_t pos = 0;
    while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r')))
        ++pos;
    if (pos < text.size() && text[pos] == '+')
        ++pos;
    bool valid = pos < text.size() && text[pos] >= '0' && text[pos] <= '9';
    uint64_t value = 0;
    for (; valid && pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        const uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            valid = false;
            break;
        }
        value = value * 10 + digit;
    }
    if (!valid) {
        getLogger("getLogFlags")->error("invalid QUENOR_LOG_FLAGS value, only numbers allowed");
        return UINT64_MAX;
    }
    return value;
}

uint64_t logFlags()
{
    static const uint64_t flags = getLogFlags();
    return flags;
}

const std::shared_ptr<spdlog::logger>& functionLogger(const std::shared_ptr<spdlog::logger>& logger)
{
    logger->set_level((logFlags() & log_flag::functionLoggers) ? spdlog::level::debug : spdlog::level::off);
    return logger;
}

const char* const logLinePattern = logPattern;

std::unique_ptr<spdlog::formatter> makeLineFormatter() { return std::make_unique<LineFormatter>(); }

void callback_sink::sink_it_(const spdlog::details::log_msg& msg)
{
    if (auto text = textCallback.load()) {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        text(fmt::to_string(formatted));
    }
    if (auto record = recordCallback.load()) {
        record(static_cast<int>(msg.level), msg.logger_name.data(), msg.logger_name.size(), msg.payload.data(),
               msg.payload.size());
    }
}

} // namespace ostrel
