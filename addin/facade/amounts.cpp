#include "addin/facade/amounts.hpp"

#include <cmath>

#include <spdlog/spdlog.h>

#include "addin/errors/addin_exception.hpp"

namespace tarvelon {

std::optional<uint64_t> scaledAmount(double value, double scale, uint64_t limit)
{
    const double product = value * scale;
    // Outside this window the product cannot round into 0..limit; checking
    // first keeps llround away from values it cannot represent (NaN included:
    // every comparison with it is false).
    if (!(product > -1.0 && product < static_cast<double>(limit) + 1.0)) {
        return std::nullopt;
    }
    const long long rounded = std::llround(product);
    if (rounded < 0 || static_cast<uint64_t>(rounded) > limit) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(rounded);
}

uint64_t moneyHundredths(double value, std::string_view attribute)
{
    const auto hundredths = scaledAmount(value, 100.0, maxMoneyHundredths);
    if (!hundredths) {
        throwInvalidAttribute(attribute);
    }
    return *hundredths;
}

uint64_t quantityMillionths(double value, std::string_view attribute)
{
    const auto millionths = scaledAmount(value, 1000000.0, maxQuantityMillionths);
    if (!millionths) {
        throwInvalidAttribute(attribute);
    }
    return *millionths;
}

uint64_t checkedHundredths(int64_t hundredths, std::string_view attribute)
{
    if (hundredths < 0 || hundredths > maxMoneyHundredths) {
        throwInvalidAttribute(attribute);
    }
    return static_cast<uint64_t>(hundredths);
}

uint64_t addHundredths(uint64_t sum, uint64_t amount, std::string_view attribute)
{
    constexpr auto limit = static_cast<uint64_t>(maxMoneyHundredths);
    if (sum > limit || amount > limit - sum) {
        throwInvalidAttribute(attribute);
    }
    return sum + amount;
}

uint64_t argumentHundredths(double value)
{
    const auto hundredths = scaledAmount(value, 100.0, maxMoneyHundredths);
    if (!hundredths) {
        spdlog::default_logger_raw()->error("amount {} cannot be carried in hundredths (0 to {})", value,
                                            maxMoneyHundredths);
        throw Exception(error_code::badParameterType);
    }
    return *hundredths;
}

} // namespace tarvelon
