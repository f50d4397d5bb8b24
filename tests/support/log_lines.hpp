/*
 * Collects the text of every log record into one process-wide list guarded by one mutex, so tests
 * can count exact or partial matches; install must run before the logging under test, and clear
 * empties the list between checks.
 */
#pragma once

// Every log line of the process, taken through the record callback of the log
// set-up; install before the first logger of the process exists.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "toolkit/log/logging.hpp"

namespace testsupport {

class LogLines {
public:
    static void install()
    {
        // Level and logger name are dropped; only the text, copied by its given length, is kept.
        ostrel::setLogRecordCallback([](int, const char*, std::size_t, const char* text, std::size_t length) {
            std::lock_guard lock(mutex());
            lines().emplace_back(text, length);
        });
    }
    static void clear()
    {
        std::lock_guard lock(mutex());
        lines().clear();
    }
    static std::size_t count(const std::string& text)
    {
        std::lock_guard lock(mutex());
        return static_cast<std::size_t>(std::count(lines().begin(), lines().end(), text));
    }
    // An empty `part` matches every line, since find of an empty string returns zero.
    static std::size_t countPart(const std::string& part)
    {
        std::lock_guard lock(mutex());
        return static_cast<std::size_t>(std::count_if(
            lines().begin(), lines().end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
    static bool containsPart(const std::string& part) { return countPart(part) > 0; }
    static std::vector<std::string> all()
    {
        std::lock_guard lock(mutex());
        // Returns a copy taken under the lock, so callers can read it while logging goes on.
        return lines();
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }
};

} // namespace testsupport
