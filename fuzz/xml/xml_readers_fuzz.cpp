// Every XML reader on arbitrary text: the only way out is a record or an add-in
// error. A check package then goes through the receipt's preparation, which
// answers the receipt in the device's units or refuses it: a prepared
// receipt never carries an amount the device cannot take, nor payments the
// device would refuse to close with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "addin/errors/addin_exception.hpp"
#include "addin/facade/drv1c.hpp"
#include "addin/xml/input_documents.hpp"
#include "core/protocol/frame_v1.hpp"
#include "quiet_logger.hpp"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

constexpr auto moneyLimit = static_cast<uint64_t>(tarvelon::maxMoneyHundredths);

void checkPrepared(const tarvelon::PreparedReceipt& receipt, bool oldCorrection)
{
    for (const tarvelon::PreparedPosition& position : receipt.positions) {
        check(position.quantity <= static_cast<uint64_t>(tarvelon::maxQuantityMillionths));
        check(position.price <= moneyLimit && position.amount <= moneyLimit && position.vatAmount <= moneyLimit);
        check(position.vatIndex < 10);
    }
    uint64_t paid = 0;
    for (const uint64_t payment : receipt.payments) {
        check(payment <= moneyLimit);
        paid += payment;
    }
    for (const uint64_t sum : receipt.vatSums)
        check(sum <= moneyLimit);
    if (oldCorrection) {
        check(receipt.positions.empty() && receipt.total == paid && receipt.total <= moneyLimit);
        return;
    }
    check(!receipt.positions.empty() && paid >= receipt.total && paid - receipt.payments[0] <= receipt.total);
}

void prepare(const tarvelon::CheckPackage& package)
{
    // The narrower of the two wire protocols, and no code registered.
    const tarvelon::KmSession session;
    const tarvelon::CodeRoom codes{session, quenor::v1::maxBody};
    for (const bool oldCorrection : {false, true}) {
        try {
            checkPrepared(tarvelon::Drv1C::prepareReceipt(package, oldCorrection, codes), oldCorrection);
        } catch (const tarvelon::Exception& error) {
            check(error.code == tarvelon::error_code::invalidAttribute);
        } catch (const std::invalid_argument&) {
            // A position's attribute number that holds none (error 11).
        } catch (const std::out_of_range&) {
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
        for (int64_t payment : {package.Cash, package.ElectronicPayment, package.PrePayment, package.PostPayment,
                                package.Barter})
            check(payment >= 0 && payment <= tarvelon::maxMoneyHundredths);
        prepare(package);
    });
    attempt([&] { (void)tarvelon::readDocument(xml); });
    attempt([&] { (void)tarvelon::readInputParameters(xml); });
    attempt([&] { (void)tarvelon::parseRequestKMXml(xml); });
    return 0;
}
