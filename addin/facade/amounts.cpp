/*
 * Converts amounts between doubles or text and integer units, and parses integers from text.
 * scaledAmount multiplies a value, rejects anything that cannot round into 0..limit, and rounds to
 * nearest. The attribute helpers turn that refusal into error 10 naming the attribute, while
 * argumentHundredths turns it into error 1 for a method argument. readLeadingDecimal reads a
 * leading decimal and notes overflow against a limit. toInt32, parseInt32 and toUInt64 build on
 * it: the first and last throw, and parseInt32 returns nullopt.
 */
#include "addin/facade/amounts.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "addin/errors/addin_exception.hpp"
#include "addin/facade/drv1c.hpp"

namespace tarvelon {

std::optional<uint64_t> scaledAmount(double value, double scale, uint64_t limit)
{
    // 19.99 at scale 100 gives a product near 1999, which llround takes to 1999. -0.004 gives
    // -0.4, which rounds to 0 and is accepted.
    const double product = value * scale;
    // Outside this window the product cannot round into 0..limit; checking
    // first keeps llround away from values it cannot represent (NaN included:
    // every comparison with it is false).
    if (!(product > -1.0 && product < static_cast<double>(limit) + 1.0)) {
        return std::nullopt;
    }
    const long long rounded = std::llround(product);
    // The window still admits products such as -0.6 or limit + 0.6, which round to -1 or limit +
    // 1, so the rounded value is checked again.
    if (rounded < 0 || static_cast<uint64_t>(rounded) > limit) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(rounded);
}

uint64_t scaledAttribute(double value, double scale, uint64_t limit, std::string_view attribute)
{
    const auto scaled = scaledAmount(value, scale, limit);
    if (!scaled) {
        throwInvalidAttribute(attribute);
    }
    return *scaled;
}

uint64_t moneyHundredths(double value, std::string_view attribute)
{
    return scaledAttribute(value, 100.0, maxMoneyHundredths, attribute);
}

uint64_t quantityMillionths(double value, std::string_view attribute)
{
    return scaledAttribute(value, 1000000.0, maxQuantityMillionths, attribute);
}

uint64_t exciseHundredths(std::string_view text)
{
    // Text that does not parse as a number counts as 0, which is accepted rather than refused.
    return scaledAttribute(parseClassicDouble(text).value_or(0.0), 100.0, maxExciseHundredths, "ExciseAmount");
}

uint64_t checkedHundredths(int64_t hundredths, std::string_view attribute)
{
    // This is the range check for amounts that are already in hundredths; a negative value raises
    // error 10.
    if (hundredths < 0 || hundredths > maxMoneyHundredths) {
        throwInvalidAttribute(attribute);
    }
    return static_cast<uint64_t>(hundredths);
}

uint64_t addHundredths(uint64_t sum, uint64_t amount, std::string_view attribute)
{
    constexpr auto limit = static_cast<uint64_t>(maxMoneyHundredths);
    // Testing sum > limit first keeps limit - sum from wrapping. Comparing amount with limit - sum
    // means the sum is never formed when it would pass the limit.
    if (sum > limit || amount > limit - sum) {
        throwInvalidAttribute(attribute);
    }
    return sum + amount;
}

uint64_t argumentHundredths(double value)
{
    // This uses the same scaling as moneyHundredths, but a refusal is a bad method argument, error
    // 1, logged with its value, not error 10.
    const auto hundredths = scaledAmount(value, 100.0, maxMoneyHundredths);
    if (!hundredths) {
        spdlog::default_logger_raw()->error("amount {} cannot be carried in hundredths (0 to {})", value,
                                            maxMoneyHundredths);
        throw Exception(error_code::badParameterType);
    }
    return *hundredths;
}

namespace {

// A decimal number at the start of a text: white space and a sign may lead,
// reading stops at the first character that is no digit. A magnitude above
// `limit` is an overflow.
struct LeadingDecimal {
    bool digits = false;
    bool negative = false;
    bool overflow = false;
    uint64_t magnitude = 0;
};

LeadingDecimal readLeadingDecimal(std::string_view text, uint64_t limit)
{
    std::size_t position = 0;
    // The white space accepted is space and '\t' through '\r', the same set isspace uses in the C
    // locale.
    while (position < text.size() && (text[position] == ' ' || (text[position] >= '\t' && text[position] <= '\r'))) {
        ++position;
    }
    LeadingDecimal number;
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        number.negative = text[position] == '-';
        ++position;
    }
    const std::size_t first = position;
    for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
        const auto digit = static_cast<uint64_t>(text[position] - '0');
        // This keeps magnitude * 10 + digit within limit without overflowing. With limit
        // 2147483648 and magnitude 214748364, digit 8 gives 2147483648, while digit 9 sets
        // overflow. Digits after an overflow are still consumed.
        if (number.magnitude > (limit - digit) / 10) {
            number.overflow = true;
        } else {
            number.magnitude = number.magnitude * 10 + digit;
        }
    }
    // There are no digits when nothing numeric follows the optional sign, as in "-" or "abc".
    number.digits = position != first;
    return number;
}

} // namespace

namespace {

constexpr auto largestInt32 = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// -2147483648 is one further than 2147483647.
LeadingDecimal readInt32(std::string_view text) { return readLeadingDecimal(text, largestInt32 + 1); }

bool fitsInt32(const LeadingDecimal& number)
{
    // A negative magnitude may reach 2147483648, but a positive one may not.
    return !number.overflow && (number.negative || number.magnitude <= largestInt32);
}

int32_t int32Of(const LeadingDecimal& number)
{
    // The negation is done in 64 bits, so 2147483648 becomes -2147483648 without overflowing.
    return static_cast<int32_t>(number.negative ? -static_cast<int64_t>(number.magnitude)
                                                : static_cast<int64_t>(number.magnitude));
}

} // namespace

// Behaves like std::stoi, with the same exception types. Text after the digits is ignored: "12abc"
// gives 12.
int32_t toInt32(std::string_view text)
{
    const LeadingDecimal number = readInt32(text);
    if (!number.digits) {
        throw std::invalid_argument("invalid stoi argument");
    }
    if (!fitsInt32(number)) {
        throw std::out_of_range("stoi argument out of range");
    }
    return int32Of(number);
}

// Reads the text the same way, but returns nullopt where toInt32 would throw.
std::optional<int32_t> parseInt32(std::string_view text)
{
    const LeadingDecimal number = readInt32(text);
    if (!number.digits || !fitsInt32(number)) {
        return std::nullopt;
    }
    return int32Of(number);
}

uint64_t toUInt64(std::string_view text)
{
    const LeadingDecimal number = readLeadingDecimal(text, std::numeric_limits<uint64_t>::max());
    if (!number.digits) {
        throw std::invalid_argument("invalid stoull argument");
    }
    // "-0" is accepted as 0; any other negative number is out of range.
    if (number.overflow || (number.negative && number.magnitude != 0)) {
        throw std::out_of_range("stoull argument out of range");
    }
    return number.magnitude;
}

} // namespace tarvelon
