#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// UTF-16 <-> UTF-8; malformed input raises std::range_error.
std::string utf16ToUtf8(std::u16string_view text);
std::u16string utf8ToUtf16(std::string_view text);
// UTF-16 -> UTF-8 that never fails: an unpaired surrogate becomes U+FFFD. For
// texts that are only shown (log lines), where a malformed one must not stop anything.
std::string utf16ToUtf8Replacing(std::u16string_view text);

// Code page 1251 / 866 conversions never fail: unmappable characters become
// the replacement byte (nothing when it is 0).
std::string cp1251ToUtf8(std::string_view text);
std::string utf8ToCp1251(std::string_view text, char replacement);
std::string cp1251ToCp866(std::string_view text);
std::string cp866ToCp1251(std::string_view text);
std::string cp866ToUtf8(std::string_view text);
std::string utf8ToCp866(std::string_view text);

} // namespace ostrel
