// Every XML reader on arbitrary text: the only way out is a record or an add-in
// error; a record never carries an amount the device cannot take.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "addin/errors/addin_exception.hpp"
#include "addin/xml/input_documents.hpp"
#include "quiet_logger.hpp"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

bool fits(double value, double scale, int64_t limit)
{
    const long long rounded = std::llround(value * scale);
    return std::isfinite(value) && rounded >= 0 && rounded <= limit;
}

void checkPositions(const std::vector<tarvelon::Position>& positions)
{
    for (const tarvelon::Position& position : positions) {
        if (const auto* fiscal = std::get_if<tarvelon::FiscalString>(&position)) {
            check(fits(fiscal->Quantity, 1000000.0, tarvelon::maxQuantityMillionths));
            check(fits(fiscal->PriceWithDiscount, 100.0, tarvelon::maxMoneyHundredths));
            check(fits(fiscal->AmountWithDiscount, 100.0, tarvelon::maxMoneyHundredths));
            check(fits(fiscal->VATAmount, 100.0, tarvelon::maxMoneyHundredths));
        }
    }
}

template <typename Read>
void attempt(Read read)
{
    try {
        read();
    } catch (const tarvelon::Exception& error) {
        check(error.code == tarvelon::error_code::xmlParseError || error.code == tarvelon::error_code::invalidAttribute);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    useQuietDefaultLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    attempt([&] {
        const tarvelon::CheckPackage package = tarvelon::parseCheckPackageXml(xml);
        checkPositions(package.Positions);
        for (int64_t payment : {package.Cash, package.ElectronicPayment, package.PrePayment, package.PostPayment,
                                package.Barter})
            check(payment >= 0 && payment <= tarvelon::maxMoneyHundredths);
    });
    attempt([&] { checkPositions(tarvelon::readDocument(xml)); });
    attempt([&] { (void)tarvelon::readInputParameters(xml); });
    attempt([&] { (void)tarvelon::parseRequestKMXml(xml); });
    return 0;
}
