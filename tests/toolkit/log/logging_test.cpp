// Pure parts of the log set-up, and the settings read from the environment
// (getLogSettings reads the environment anew at every call).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include "toolkit/log/line_formatter.hpp"
#include "toolkit/log/logging.hpp"

namespace {

// Forty characters, eight more than the 32-column limit the logger names are held to below.
const std::string name40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";

TEST(LoggerNames, TruncationRules)
{
    // Forty characters in, 32 allowed: the first 31 are kept and the ellipsis takes the last
    // place, so the POSIX result is 31 bytes plus the ellipsis' three.
    EXPECT_EQ(ostrel::truncateName(name40, 32, ostrel::posixLoggerNameEllipsis()),
              name40.substr(0, 31) + "\xE2\x80\xA6");
    const std::string windows = ostrel::truncateName(name40, 32, ostrel::windowsLoggerNameEllipsis());
    // The Windows ellipsis is one byte, so the cut name fills exactly the 32 bytes checked next.
    EXPECT_EQ(windows, name40.substr(0, 31) + "\x85");
    EXPECT_EQ(windows.size(), 32u);
    // Names of exactly the limit, or shorter, come back unchanged; truncateName itself pads
    // nothing.
    EXPECT_EQ(ostrel::truncateName(name40.substr(0, 32), 32, "\x85"), name40.substr(0, 32));
    EXPECT_EQ(ostrel::truncateName("short", 32, "\x85"), "short");
}

TEST(LoggerNames, FunctionNames)
{
    // With true the qualified name is kept whole; with false only the part after the last "::" is
    // kept.
    EXPECT_EQ(ostrel::functionLoggerName("ostrel::IoLayer::createFromURI", true), "ostrel::IoLayer::createFromURI");
    EXPECT_EQ(ostrel::functionLoggerName("ostrel::IoLayer::createFromURI", false), "createFromURI");
    // The prefix is dropped whatever it holds, quotes and dash included, as long as it ends in
    // "::".
    EXPECT_EQ(ostrel::functionLoggerName("`anonymous-namespace'::getUriHostPort", false), "getUriHostPort");
    EXPECT_EQ(ostrel::functionLoggerName("getLogFlags", false), "getLogFlags");
}

TEST(Loggers, NamesArePaddedOrCutToThirtyTwoColumns)
{
    ::setenv("QUENOR_LOG_PATH", "/dev/null", 1);
    // The null path keeps these loggers from writing a file. "Short" is 5 columns, so 27 blanks
    // pad it to 32.
    EXPECT_EQ(ostrel::getLogger("Short")->name(), "Short" + std::string(27, ' '));
    // Cut as truncateName does, with whichever ellipsis the platform's loggerNameEllipsis gives.
    EXPECT_EQ(ostrel::getLogger(name40)->name(), name40.substr(0, 31) + std::string(ostrel::loggerNameEllipsis()));
    EXPECT_EQ(ostrel::getLogger(name40.substr(0, 32))->name(), name40.substr(0, 32));
}

TEST(Loggers, FreshLoggerEveryCallUnlessRegistered)
{
    ::setenv("QUENOR_LOG_PATH", "/dev/null", 1);
    auto a = ostrel::getLogger("Twice");
    auto b = ostrel::getLogger("Twice");
    // An unregistered name yields a new logger object at each call, yet every one writes to the
    // same sinks.
    EXPECT_NE(a, b);
    EXPECT_EQ(a->sinks(), b->sinks());
    EXPECT_EQ(a->flush_level(), spdlog::level::err);
    EXPECT_EQ(a->level(), spdlog::level::info);

    // Registered under the name padded to 32 columns, so getLogger finds it only because it pads
    // "tarvelon_main" the same way before looking it up.
    auto registered = std::make_shared<spdlog::logger>(fmt::format("{:<32}", "tarvelon_main"), a->sinks()[0]);
    spdlog::register_logger(registered);
    EXPECT_EQ(ostrel::getLogger("tarvelon_main"), registered);
    // Dropped so the registry does not keep the logger for later tests.
    spdlog::drop(registered->name());
}

// A null count or size means that environment variable is unset for the case.
struct SettingsCase {
    const char* count;
    const char* size;
    std::size_t expectedCount;
    std::size_t expectedSize;
};

TEST(LogSettings, NumbersFromTheEnvironment)
{
    // Traced: unset or non-numeric gives the defaults, 2 files of 0xA00000 (10485760) bytes; "7x"
    // and "100kb" keep their leading digits, 7 and 100; " 3" reads as 3; a size of 0 is kept, a
    // count of 0 falls back to 2; 4294967296 as a count and negative numbers fall back, while a
    // size of 4294967295 is kept.
    const SettingsCase cases[] = {
        {nullptr, nullptr, 2, 0xA00000}, {"abc", "xyz", 2, 0xA00000}, {"7x", "100kb", 7, 100},
        {" 3", "0", 3, 0},               {"0", nullptr, 2, 0xA00000},  {"4294967296", "4294967295", 2, 4294967295u},
        {"-1", "-5", 2, 0xA00000},
    };
    for (const auto& c : cases) {
        c.count ? ::setenv("QUENOR_LOG_FILE_COUNT", c.count, 1) : ::unsetenv("QUENOR_LOG_FILE_COUNT");
        c.size ? ::setenv("QUENOR_LOG_PART_SIZE", c.size, 1) : ::unsetenv("QUENOR_LOG_PART_SIZE");
        const auto settings = ostrel::getLogSettings();
        // The streamed input, or "-" when unset, labels which case failed.
        EXPECT_EQ(settings.fileCount, c.expectedCount) << (c.count ? c.count : "-");
        EXPECT_EQ(settings.partSize, c.expectedSize) << (c.size ? c.size : "-");
    }
    ::unsetenv("QUENOR_LOG_FILE_COUNT");
    ::unsetenv("QUENOR_LOG_PART_SIZE");
}

TEST(LogSettings, PathAndSinkSelection)
{
    ::unsetenv("QUENOR_LOG_PATH");
    ::unsetenv("QUENOR_DEBUG_CONSOLE");
    auto settings = ostrel::getLogSettings();
    // With no path set, the path is defaultLogPath() and neither the debug console nor the
    // callback is chosen.
    EXPECT_EQ(settings.path, ostrel::defaultLogPath());
    EXPECT_FALSE(settings.debugConsole);
    EXPECT_FALSE(settings.useCallback);

    // Only the exact texts "/dev/null" and "NUL" choose the null sink: a lower-case "nul", a
    // trailing slash or an empty path do not, though each is still kept as the path.
    const std::pair<const char*, bool> paths[] = {
        {"/dev/null", true}, {"NUL", true}, {"nul", false}, {"/dev/null/", false},
#if !defined(QUENOR_WINDOWS)
        // The Windows C runtime keeps no empty variables: setting one removes it.
        {"", false},
#endif
    };
    for (const auto& [path, null] : paths) {
        ::setenv("QUENOR_LOG_PATH", path, 1);
        settings = ostrel::getLogSettings();
        EXPECT_EQ(settings.path, path);
        EXPECT_EQ(settings.nullSink, null) << path;
    }
#if !defined(QUENOR_WINDOWS)
    ::setenv("QUENOR_DEBUG_CONSOLE", "", 1);
#else
    ::setenv("QUENOR_DEBUG_CONSOLE", "1", 1);
#endif
    // On POSIX the variable turns the debug console on even when its value is empty.
    EXPECT_TRUE(ostrel::getLogSettings().debugConsole);
    ::unsetenv("QUENOR_DEBUG_CONSOLE");
}

} // namespace

namespace {

// The sinks' line formatter writes what spdlog's pattern formatter writes for
// the log's pattern, byte for byte, colour range included: across levels,
// names, texts (empty, Cyrillic, long), milliseconds at both ends of their
// range, and seconds, minutes and days that change between two lines.
TEST(LogLines, FormatterWritesWhatThePatternWrites)
{
    using namespace std::chrono;
    // The reference: spdlog's own formatter for the same pattern, in local time like the sinks.
    spdlog::pattern_formatter pattern(ostrel::logLinePattern, spdlog::pattern_time_type::local);
    const auto line = ostrel::makeLineFormatter();
    // The clone is checked as well; both instances are made once and see all cases in order, so
    // anything either keeps from one line to the next is exercised by the changes between
    // consecutive cases.
    const auto clone = line->clone();
    const std::string longText(600, 'x');
    const auto base = spdlog::log_clock::time_point(seconds(1765600000));
    struct Case {
        spdlog::level::level_enum level;
        std::string name;
        std::string text;
        spdlog::log_clock::duration after;
    } cases[] = {
        {spdlog::level::debug, "TcpSocketIO_0x1234              ", "-> 8F 07 00 01 00 10 ** ** ** ** ** **", {}},
        {spdlog::level::info, "quenor                          ", "", milliseconds(1)},
        {spdlog::level::warn, "short", "Кассир: Иванова А.П.", milliseconds(999)},
        {spdlog::level::err, "ProtocolV2_0x5678", longText, seconds(1)},
        {spdlog::level::trace, "t", "trace", seconds(61) + microseconds(999999)},
        {spdlog::level::critical, "c", "{}", hours(24 * 40) + milliseconds(5)},
        {spdlog::level::off, "o", "off", hours(24 * 200)},
        {spdlog::level::info, "again", "the same second twice", hours(24 * 200) + milliseconds(10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        spdlog::details::log_msg msg(spdlog::source_loc{}, c.name, c.level, c.text);
        msg.time = base + c.after;
        // A fixed thread id, so the thread field is the same for the reference and both
        // formatters.
        msg.thread_id = 4242;
        spdlog::memory_buf_t expected;
        pattern.format(msg, expected);
        // The reference formatter sets the colour range; it is kept to compare against.
        const std::size_t start = msg.color_range_start;
        const std::size_t end = msg.color_range_end;
        for (auto* formatter : {line.get(), clone.get()}) {
            // Reset before each formatter so a range left by the reference or the other formatter
            // cannot pass the check.
            msg.color_range_start = 0;
            msg.color_range_end = 0;
            spdlog::memory_buf_t got;
            formatter->format(msg, got);
            EXPECT_EQ(fmt::to_string(got), fmt::to_string(expected));
            EXPECT_EQ(msg.color_range_start, start);
            EXPECT_EQ(msg.color_range_end, end);
        }
    }
}

} // namespace
