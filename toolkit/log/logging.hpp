#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace ostrel {

// Log settings as the environment gives them; built anew by every getLogSettings().
struct LogSettings {
    bool useCallback = false;
    bool debugConsole = false;
    bool nullSink = false;
    std::size_t fileCount = 2;
    std::size_t partSize = 0xA00000;
    std::string path;
};

// Bits of the diagnostic mask QUENOR_LOG_FLAGS.
namespace log_flag {
inline constexpr uint64_t trafficDump = 0x1;
inline constexpr uint64_t noDumpMerge = 0x2;
inline constexpr uint64_t executorDebug = 0x4;
inline constexpr uint64_t executorStatistics = 0x8;
inline constexpr uint64_t functionLoggers = 0x10;
} // namespace log_flag

// A logger named `name` (cut or padded to 32 columns) on the process-wide sink.
// The first call of the process builds the sink from the environment and writes
// the start banner.
std::shared_ptr<spdlog::logger> getLogger(const std::string& name);

LogSettings getLogSettings();

// The mask parsed from QUENOR_LOG_FLAGS (all bits when absent or not a number).
uint64_t getLogFlags();
// The value of the first getLogFlags() call of the process.
uint64_t logFlags();

void setDefaultLogPath(const std::string& path);
std::string defaultLogPath();

using LogTextCallback = void (*)(const std::string& line);
using LogRecordCallback = void (*)(int level, const char* name, std::size_t nameLength, const char* text,
                                   std::size_t textLength);
// Each takes effect on its own first call only; the later one of the two clears the other slot.
void setLogCallback(LogTextCallback callback);
void setLogRecordCallback(LogRecordCallback callback);

// Cuts `name` to `width` bytes: at most width-1 bytes of the name followed by `ellipsis`.
std::string truncateName(std::string_view name, std::size_t width, std::string_view ellipsis);
// The ellipsis of this build: 0x85 (code page 1251) on Windows, U+2026 in UTF-8 elsewhere.
std::string_view loggerNameEllipsis();
std::string_view windowsLoggerNameEllipsis();
std::string_view posixLoggerNameEllipsis();

// Name of a free function's logger: the qualified name on Windows, the part after
// the last "::" elsewhere.
std::string functionLoggerName(std::string_view qualifiedName, bool qualified);

// The logger of a free function: created once, its level set from log flag 0x10
// at every call (debug when set, off otherwise).
const std::shared_ptr<spdlog::logger>& functionLogger(const std::shared_ptr<spdlog::logger>& logger);

} // namespace ostrel

// Inside a free function: `auto& log = OSTREL_FUNCTION_LOGGER("ns::function");`
#define OSTREL_FUNCTION_LOGGER(qualifiedName)                                                                     \
    ::ostrel::functionLogger([]() -> const std::shared_ptr<spdlog::logger>& {                                     \
        static const std::shared_ptr<spdlog::logger> functionLog =                                                \
            ::ostrel::getLogger(::ostrel::functionLoggerName(qualifiedName, ::ostrel::qualifiedFunctionNames));  \
        return functionLog;                                                                                        \
    }())

namespace ostrel {
#if defined(QUENOR_WINDOWS)
inline constexpr bool qualifiedFunctionNames = true;
#else
inline constexpr bool qualifiedFunctionNames = false;
#endif
} // namespace ostrel
