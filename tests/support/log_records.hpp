#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

#include "toolkit/log/logging.hpp"

// Every log record of the test process, collected through the record callback
// (registered before the first logger exists, so the process-wide sink is the
// callback sink and no log file is written). Starts no thread: the JVM tests
// create their VM after static initialisation, and under the emulator a VM
// made after another thread may find no room for itself.
namespace testsupport {

struct Record {
    int level;
    std::string logger;
    std::string text;
};

class LogRecords {
public:
    static LogRecords& instance()
    {
        static LogRecords records;
        return records;
    }

    static void collect(int level, const char* name, std::size_t nameLength, const char* text, std::size_t textLength)
    {
        auto& self = instance();
        std::lock_guard lock(self.mutex_);
        self.records_.push_back({level, std::string(name, nameLength), std::string(text, textLength)});
    }

    void clear()
    {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

    std::vector<Record> records()
    {
        std::lock_guard lock(mutex_);
        return records_;
    }

    // Texts at `level` (any level when negative), in order.
    std::vector<std::string> texts(int level = -1)
    {
        std::vector<std::string> result;
        for (const auto& record : records()) {
            if (level < 0 || record.level == level) {
                result.push_back(record.text);
            }
        }
        return result;
    }

    bool has(std::string_view text, int level = -1)
    {
        for (const auto& line : texts(level)) {
            if (line == text) {
                return true;
            }
        }
        return false;
    }

    bool hasPrefix(std::string_view prefix, int level = -1)
    {
        for (const auto& line : texts(level)) {
            if (line.starts_with(prefix)) {
                return true;
            }
        }
        return false;
    }

    std::size_t count(std::string_view text, int level = -1)
    {
        std::size_t n = 0;
        for (const auto& line : texts(level)) {
            n += line == text ? 1 : 0;
        }
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<Record> records_;
};

inline const bool recordCallbackRegistered = [] {
    ostrel::setLogRecordCallback(&LogRecords::collect);
    return true;
}();

inline constexpr int debug = spdlog::level::debug;
inline constexpr int info = spdlog::level::info;
inline constexpr int warn = spdlog::level::warn;
inline constexpr int error = spdlog::level::err;

// "<level> <text>": how the tests compare a line with its level.
inline std::string levelLine(int level, const std::string& text) { return std::to_string(level) + " " + text; }

// The lines of the loggers whose names begin with `prefix` (a class's loggers,
// "BtLEIO_"), in order, as levelLine gives them.
inline std::vector<std::string> loggerLines(std::string_view prefix)
{
    std::vector<std::string> lines;
    for (const auto& record : LogRecords::instance().records()) {
        if (record.logger.starts_with(prefix)) {
            lines.push_back(levelLine(record.level, record.text));
        }
    }
    return lines;
}

} // namespace testsupport
