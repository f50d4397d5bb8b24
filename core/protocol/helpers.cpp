/*
 * Turns the device's day, month and year into a local time stamp, and trims classic white space
 * from strings in place: the end is cut first, then the start.
 */
#include "core/protocol/helpers.hpp"

#include <algorithm>

namespace {

bool isClassicSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool localTime(std::time_t t, std::tm& out)
{
#if defined(QUENOR_WINDOWS)
    return localtime_s(&out, &t) == 0;
#else
    return localtime_r(&t, &out) != nullptr;
#endif
}

} // namespace

namespace quenor {

int64_t deviceDateToTime(uint8_t day, uint8_t month, uint8_t year)
{
    std::tm broken{};
    localTime(std::time(nullptr), broken);
    broken.tm_mday = day;
    broken.tm_mon = month - 1;
    // tm_year counts from 1900 and tm_mon from 0, so device year 25 month 3 becomes 125 and 2,
    // which is March 2025; mktime reads the fields as local time, so today's time of day is kept.
    broken.tm_year = year + 100;
    return static_cast<int64_t>(std::mktime(&broken));
}

} // namespace quenor

void rtrim(std::string& text)
{
    const auto last = std::find_if_not(text.rbegin(), text.rend(), isClassicSpace);
    text.erase(last.base(), text.end());
}

void ltrim(std::string& text)
{
    const auto first = std::find_if_not(text.begin(), text.end(), isClassicSpace);
    text.erase(text.begin(), first);
}

void trim(std::string& text)
{
    rtrim(text);
    ltrim(text);
}
