/*
 * Decodes hexadecimal text one digit at a time, holding the first digit of each pair until its
 * partner arrives.
 */
#include "android/jni/hex_bytes.hpp"

namespace ostrel {
namespace {

int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::vector<uint8_t> hexToBytes(std::string_view text)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    int high = -1;
    for (const char c : text) {
        const int value = digitValue(c);
        if (value < 0)
            continue;
        if (high < 0) {
            high = value;
        } else {
            // For example, "a" then "F" gives 10 << 4 | 15 = 0xAF, and high returns to -1 for the
            // next pair.
            bytes.push_back(static_cast<uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    return bytes;
}

} // namespace ostrel
