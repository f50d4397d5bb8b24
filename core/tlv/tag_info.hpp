#pragma once

// The table of fiscal-data-format tags: each tag's value type and maximum length,
// its names, and the formatter and fill-up that apply to it.

#include <cstdint>
#include <span>
#include <string>

#include "core/tlv/tlv.hpp"

namespace quenor::tlv {

enum class ValueType : int32_t {
    Stlv = 0,
    Uint8 = 1,
    Uint16 = 2,
    Uint32 = 3,
    BitSet = 4,
    Vln = 5,
    Fvln = 6,
    UnixTime = 7,
    String = 8,
    Bytes = 9,
};

// Text of an item for people.
using Formatter = std::string (*)(const AbstractTLV& item);
// Adjusts a code page 866 text in place.
using Fillup = void (*)(std::string& text);

struct TagInfo {
    uint16_t tag;
    // Maximum value length in bytes (0: no limit); the parser's bit-set rule reads it.
    uint16_t maxLength;
    ValueType type;
    const char* name;
    const char* printName;
    // 1 when the value has exactly maxLength bytes.
    uint8_t fixedLength;
    Formatter formatter;
    // 1 for the rows that use formatMoney.
    uint8_t money;
    Fillup fillup;
};

// The row of `tag`; an unknown tag raises LogicException 11 with the text
// "Unknown tag {}" in the core's language.
const TagInfo& getTagInfo(uint16_t tag);

// All rows, in table order.
std::span<const TagInfo> tagTable() noexcept;

// Formatters. Each reads the item's number (the little-endian value of its bytes)
// or its bytes, and never throws for an out-of-range value.

// Hundredths as "units.hh" (English) or "units,hh" (Russian): 12345 -> 123.45.
std::string formatMoney(const AbstractTLV& item);
// 1..4: the operation kind's name; else "Неизв. тип".
std::string formatOperationKind(const AbstractTLV& item);
// The name of the lowest tax-system bit (0..5) that is set; empty for none.
std::string formatTaxSystem(const AbstractTLV& item);
// The names of all set tax-system bits (0..5), joined by ",".
std::string formatTaxSystems(const AbstractTLV& item);
// "0" for 0, else the set bits among 0..5 as their numbers + 1, joined by ",".
std::string formatReasonCodes(const AbstractTLV& item);
// Bytes 2..5 of the 6-byte fiscal sign as a big-endian number in decimal; the hex
// text of the bytes when there are fewer than 6.
std::string formatFiscalSign(const AbstractTLV& item);
// 1 -> "1.0", 2 -> "1.05", 3 -> "1.1", 4 -> "1.2", else the number.
std::string formatFfdVersion(const AbstractTLV& item);
// The text after "ЭЛ. АДР. ПОКУПАТЕЛЯ: " when it holds "@", else after "ТЕЛ. ПОКУПАТЕЛЯ: ".
std::string formatPhoneOrEmail(const AbstractTLV& item);

// Fill-ups: a code page 866 text of at most N bytes is padded on the right with
// blanks to N bytes; a longer one is left as it is, with a warning in the log.
void fillupINNto12(std::string& text);
void fillupINNto3(std::string& text);
void fillupSNto20(std::string& text);
void fillupCountryCodeto3(std::string& text);

} // namespace quenor::tlv
