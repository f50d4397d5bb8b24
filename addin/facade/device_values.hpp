#pragma once

#include <cstdint>

// Device values that more than one group of the facade's operations uses.
namespace tarvelon {

// Device modes.
inline constexpr uint8_t modeShiftClosed = 4;
inline constexpr uint8_t modeReceiptOpen = 8;

// The format version code of format 1.2.
inline constexpr int32_t ffd12 = 4;

// The font of plain text lines.
inline constexpr uint8_t firstFont = 1;

} // namespace tarvelon
