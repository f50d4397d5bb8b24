// Amounts on their way to the device: rounding to hundredths and millionths,
// and the refusal of what the device's fields cannot carry. No device: these
// run in every flavour.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "addin/errors/addin_exception.hpp"
#include "addin/facade/amounts.hpp"

namespace {

using tarvelon::maxMoneyHundredths;
using tarvelon::maxQuantityMillionths;
namespace code = tarvelon::error_code;

// NaN and the infinities are inputs that every conversion must refuse rather than round.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// The field limits as unsigned values, so they compare directly with what the conversions return;
// the scaledAmount cases below expect moneyLimit to be 1099511627775 (2^40 − 1) and quantityLimit
// to be 281474976710655 (2^48 − 1).
constexpr auto moneyLimit = static_cast<uint64_t>(maxMoneyHundredths);
constexpr auto quantityLimit = static_cast<uint64_t>(maxQuantityMillionths);

// What a conversion gave: the number, or the add-in error and its attribute.
struct Converted {
    // Set only when the call returned. Error and attribute then stay 0 and empty, so a success and
    // a refusal never compare equal.
    std::optional<uint64_t> value;
    int32_t error = 0;
    std::string attribute;

    // Defaulted equality compares all three members, which EXPECT_EQ needs; a refusal with the
    // right code but another attribute still fails.
    friend bool operator==(const Converted&, const Converted&) = default;
};

// Lets gtest print a Converted in a failed expectation: the number alone, or the code and the
// attribute.
std::ostream& operator<<(std::ostream& out, const Converted& c)
{
    if (c.value) {
        return out << *c.value;
    }
    return out << "error " << c.error << " " << c.attribute;
}

// Runs the conversion and turns its outcome into a value. The attribute-carrying exception is
// tried first so its attribute is kept; any other add-in exception gives just its code; anything
// else escapes and fails the test.
Converted convert(const std::function<uint64_t()>& call)
{
    try {
        return {call(), 0, {}};
    } catch (const tarvelon::InvalidAttributeException& e) {
        return {std::nullopt, e.code, e.attribute};
    } catch (const tarvelon::Exception& e) {
        return {std::nullopt, e.code, {}};
    }
}

Converted is(uint64_t value) { return {value, 0, {}}; }
// The expected form of a field refusal: invalidAttribute naming the attribute that was passed to
// the conversion.
Converted refused(const std::string& attribute) { return {std::nullopt, code::invalidAttribute, attribute}; }

TEST(Amounts, MoneyRoundsHalvesAwayFromZeroAndRefusesWhatTheFieldCannotCarry)
{
    struct Case {
        double value;
        Converted expected;
    };
    // 10995116277.75 is the largest accepted price: times 100 it is 1099511627775, exactly
    // moneyLimit, while .76 is one hundredth over.
    const Case cases[] = {
        {0.0, is(0)},
        {-0.0, is(0)},
        {-0.004, is(0)},          // rounds to 0, nothing negative reaches the device
        {0.5, is(50)},
        {1.005, is(100)},         // the product is 100.49999999999999
        {2.675, is(268)},         // the product is exactly 267.5
        {0.125, is(13)},
        {4.76, is(476)},
        {150, is(15000)},
        {10995116277.75, is(moneyLimit)},
        {-0.005, refused("PriceWithDiscount")},  // -0.5 rounds away from zero to -1
        {-1, refused("PriceWithDiscount")},
        {10995116277.76, refused("PriceWithDiscount")},
        {1e300, refused("PriceWithDiscount")},
        {-1e300, refused("PriceWithDiscount")},
        {nan, refused("PriceWithDiscount")},
        {inf, refused("PriceWithDiscount")},
        {-inf, refused("PriceWithDiscount")},
    };
    // Each case goes through convert in a lambda that captures c by reference; the streamed value
    // names the failing input.
    for (const auto& c : cases) {
        EXPECT_EQ(convert([&] { return tarvelon::moneyHundredths(c.value, "PriceWithDiscount"); }), c.expected)
            << c.value;
    }
}

TEST(Amounts, QuantityInMillionthsUpToSixBytes)
{
    struct Case {
        double value;
        Converted expected;
    };
    // 281474976.710655 scaled by a million is 281474976710655, the six-byte limit; the refused
    // input above it lies two millionths higher.
    const Case cases[] = {
        {0.5, is(500000)},
        {1, is(1000000)},
        {0.001, is(1000)},
        {281474976.710655, is(quantityLimit)},
        {281474976.710657, refused("Quantity")},
        {-0.5, refused("Quantity")},
        {nan, refused("Quantity")},
        {inf, refused("Quantity")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert([&] { return tarvelon::quantityMillionths(c.value, "Quantity"); }), c.expected)
            << c.value;
    }
}

TEST(Amounts, ScaledAmountStopsExactlyAtTheLimit)
{
    // A factor of 1.0 leaves only the rounding and the bound. A fraction of .4 rounds down onto
    // the limit and is kept, while .5 rounds up to limit + 1 and is refused.
    EXPECT_EQ(tarvelon::scaledAmount(1099511627775.0, 1.0, moneyLimit), moneyLimit);
    EXPECT_EQ(tarvelon::scaledAmount(1099511627775.4, 1.0, moneyLimit), moneyLimit);
    EXPECT_EQ(tarvelon::scaledAmount(1099511627775.5, 1.0, moneyLimit), std::nullopt);
    EXPECT_EQ(tarvelon::scaledAmount(1099511627776.0, 1.0, moneyLimit), std::nullopt);
    // The same bound holds for the quantity limit: 2^48 − 1 is kept and 2^48 is refused.
    EXPECT_EQ(tarvelon::scaledAmount(281474976710655.0, 1.0, quantityLimit), quantityLimit);
    EXPECT_EQ(tarvelon::scaledAmount(281474976710656.0, 1.0, quantityLimit), std::nullopt);
    // Far beyond what llround can represent: refused, not undefined.
    EXPECT_EQ(tarvelon::scaledAmount(1e19, 1.0, std::numeric_limits<uint64_t>::max()), std::nullopt);
}

TEST(Amounts, CountedHundredthsAndRunningSums)
{
    EXPECT_EQ(convert([] { return tarvelon::checkedHundredths(0, "Cash"); }), is(0));
    EXPECT_EQ(convert([] { return tarvelon::checkedHundredths(maxMoneyHundredths, "Cash"); }), is(moneyLimit));
    // checkedHundredths takes a count already in hundredths. Both ends of the range are checked,
    // and the refusal names the attribute passed in.
    EXPECT_EQ(convert([] { return tarvelon::checkedHundredths(maxMoneyHundredths + 1, "Cash"); }), refused("Cash"));
    EXPECT_EQ(convert([] { return tarvelon::checkedHundredths(-1, "Barter"); }), refused("Barter"));

    EXPECT_EQ(convert([] { return tarvelon::addHundredths(moneyLimit - 1, 1, "VATAmount"); }), is(moneyLimit));
    // moneyLimit + 1 is refused whichever operand carries the excess, under the attribute given
    // for the sum.
    EXPECT_EQ(convert([] { return tarvelon::addHundredths(moneyLimit, 1, "VATAmount"); }), refused("VATAmount"));
    EXPECT_EQ(convert([] { return tarvelon::addHundredths(1, moneyLimit, "Cash"); }), refused("Cash"));
    // A sum already beyond the field is never made to look smaller.
    EXPECT_EQ(convert([] { return tarvelon::addHundredths(moneyLimit + 1, 0, "VATAmount"); }),
              refused("VATAmount"));
}

TEST(Amounts, AMethodArgumentIsRefusedWithErrorOne)
{
    // 12.345 becomes 1234.5 and rounds away from zero to 1235, the same rounding moneyHundredths
    // uses.
    EXPECT_EQ(convert([] { return tarvelon::argumentHundredths(12.345); }), is(1235));
    EXPECT_EQ(convert([] { return tarvelon::argumentHundredths(2.675); }), is(268));
    // Here a refusal is badParameterType with no attribute, not invalidAttribute. 1e13 is 1e15
    // hundredths, far above moneyLimit.
    for (const double bad : {-1.0, nan, inf, 1e13}) {
        EXPECT_EQ(convert([&] { return tarvelon::argumentHundredths(bad); }),
                  (Converted{std::nullopt, code::badParameterType, {}}))
            << bad;
    }
}

// Excise is given as text: a number in the classic locale that takes the whole
// text, anything else is 0; six bytes of hundredths at the most.
TEST(Amounts, ExciseTextInHundredths)
{
    // Excise has its own six-byte bound, 281474976710655, which is larger than moneyLimit;
    // 2814749767106.55 lands on it exactly.
    constexpr uint64_t exciseLimit = (uint64_t{1} << 48) - 1;
    EXPECT_EQ(convert([] { return tarvelon::exciseHundredths("10.5"); }), is(1050));
    EXPECT_EQ(convert([] { return tarvelon::exciseHundredths("2.675"); }), is(268));
    // The comma stops the classic-locale number before the end of the text. The text is therefore
    // not taken as a whole, and the result is 0 rather than a refusal.
    EXPECT_EQ(convert([] { return tarvelon::exciseHundredths("10,5"); }), is(0));
    EXPECT_EQ(convert([] { return tarvelon::exciseHundredths("2814749767106.55"); }), is(exciseLimit));
    // A negative value, a value one hundredth over the bound and a huge exponent are all refused
    // under ExciseAmount.
    for (const char* bad : {"-1", "2814749767106.56", "1e300"}) {
        EXPECT_EQ(convert([&] { return tarvelon::exciseHundredths(bad); }), refused("ExciseAmount")) << bad;
    }
}

// The barcode number reads its text the way toInt32 does, over 64 bits; a
// negative number is out of range rather than wrapped round.
TEST(Amounts, UnsignedDecimalText)
{
    // Leading blanks and a plus sign are accepted and reading stops at the first non-digit, so "
    // +12x" gives 12; the full 64-bit maximum is read.
    const std::pair<const char*, uint64_t> numbers[] = {
        {"460123456789", 460123456789u}, {" +12x", 12u}, {"-0", 0u}, {"18446744073709551615", 18446744073709551615u},
    };
    for (const auto& [text, value] : numbers) {
        EXPECT_EQ(tarvelon::toUInt64(text), value) << text;
    }
    // Each refusal is matched by its what() text: empty or non-numeric text is invalid, while a
    // negative number or anything above 2^64 − 1 is out of range.
    const std::pair<const char*, const char*> refusals[] = {
        {"", "invalid stoull argument"},
        {"x1", "invalid stoull argument"},
        {"-", "invalid stoull argument"},
        {"-1", "stoull argument out of range"},
        {"18446744073709551616", "stoull argument out of range"},
        {"99999999999999999999999", "stoull argument out of range"},
    };
    for (const auto& [text, what] : refusals) {
        // ADD_FAILURE records a non-fatal failure when the text was read, and the loop goes on to
        // the next text.
        try {
            tarvelon::toUInt64(text);
            ADD_FAILURE() << text << " was read";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), what) << text;
        }
    }
}

} // namespace
