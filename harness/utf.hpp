#pragma once

// UTF-8 <-> UTF-16 of the harness's own, so that the host side shares no code
// with the add-in it checks.

#include <optional>
#include <string>
#include <string_view>

namespace addinharness {

std::u16string toUtf16(std::string_view utf8);
// Empty when the text holds an unpaired surrogate.
std::optional<std::string> toUtf8(std::u16string_view utf16);

} // namespace addinharness
