#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ostrel {

// The bytes of a text of hexadecimal digit pairs (0-9, a-f, A-F). Any other
// character is skipped, so separators may stand anywhere, even inside a pair;
// a lone last digit is dropped.
std::vector<uint8_t> hexToBytes(std::string_view text);

} // namespace ostrel
