#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace quenor {

// The time budget of one command or one connection attempt, on the steady clock.
class Deadline {
public:
    explicit Deadline(int64_t budgetMilliseconds)
        : start_(std::chrono::steady_clock::now()), budget_(budgetMilliseconds)
    {
    }

    int64_t elapsed() const
    {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
        return ns / 1000000;
    }
    int64_t remaining() const { return budget_ - elapsed(); }
    bool expired() const { return elapsed() >= budget_; }
    int64_t budget() const { return budget_; }

private:
    std::chrono::steady_clock::time_point start_;
    int64_t budget_;
};

// Day, month (1-12) and year within the century as the device reports them, at
// the current local time of day.
int64_t deviceDateToTime(uint8_t day, uint8_t month, uint8_t year);
inline int64_t deviceDateToTime(const uint8_t (&date)[3]) { return deviceDateToTime(date[0], date[1], date[2]); }

} // namespace quenor

// White space of the classic locale, removed in place.
void trim(std::string& text);
void ltrim(std::string& text);
void rtrim(std::string& text);
