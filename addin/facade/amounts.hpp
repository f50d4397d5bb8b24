#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "addin/xml/input_documents.hpp"

// Amounts on their way to the device, and the decimal texts the check package
// carries numbers in. The host gives money and quantities as floating-point
// numbers; the device takes integers: money in hundredths in 5-byte fields,
// quantities in millionths in 6-byte fields, of which it keeps the low bytes
// only. So every amount is rounded here, in 64 bits, and one that cannot be
// carried as it is (negative, not a number, too wide) is refused before it
// reaches a command, instead of arriving cut or wrapped.
namespace tarvelon {

// Excise goes as a number of at most six bytes of hundredths.
inline constexpr int64_t maxExciseHundredths = (int64_t{1} << 48) - 1;

// `value` x `scale`, rounded to the nearest integer with halves away from
// zero, when that is a whole number from 0 to `limit`; nothing when the value
// is not finite or rounds below 0 or above `limit`. A value that rounds to 0
// (-0.0, -0.004 hundredths) is 0.
std::optional<uint64_t> scaledAmount(double value, double scale, uint64_t limit);
// The same for the value of the attribute `attribute`: raises
// InvalidAttributeException (error 10) naming it when it does not fit.
uint64_t scaledAttribute(double value, double scale, uint64_t limit, std::string_view attribute);

// Money of the attribute `attribute` in hundredths (1.005 -> 100, 2.675 -> 268).
// Raises InvalidAttributeException (error 10) naming the attribute.
uint64_t moneyHundredths(double value, std::string_view attribute);
// A quantity of the attribute `attribute` in millionths (0.5 -> 500000).
uint64_t quantityMillionths(double value, std::string_view attribute);
// An ExciseAmount text in hundredths: a number in the classic locale that
// takes the whole text, anything else counts as 0.
uint64_t exciseHundredths(std::string_view text);
// Hundredths the host already counted (the payments of a check package),
// checked against the money field.
uint64_t checkedHundredths(int64_t hundredths, std::string_view attribute);
// `sum` + `amount` for a running total the device receives as one money field
// (the sum of a VAT rate, the total of a correction receipt); `attribute`
// names the amount whose addition would no longer fit.
uint64_t addHundredths(uint64_t sum, uint64_t amount, std::string_view attribute);

// Money given as a method's own argument rather than in an XML document:
// refused with error 1 (incorrect command parameters).
uint64_t argumentHundredths(double value);

// Decimal text to an unsigned 64-bit number the way toInt32 reads it: white
// space and a sign may lead, reading stops at the first non-digit. Raises
// std::invalid_argument "invalid stoull argument" without a leading number
// and std::out_of_range "stoull argument out of range" beyond 64 bits or for
// a negative number (which would otherwise wrap round).
uint64_t toUInt64(std::string_view text);

} // namespace tarvelon
