// Receipts: one fiscal receipt or correction receipt from a check package,
// its positions, its close with the payments and the VAT sums, and the
// numbers of the document it became. Also the position printer that text
// documents use.
#include "addin/facade/drv1c.hpp"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>

#include "addin/errors/addin_exception.hpp"
#include "addin/facade/amounts.hpp"
#include "addin/facade/device_values.hpp"
#include "core/device/device_context.hpp"
#include "core/device/device_tables.hpp"

namespace tarvelon {

namespace {

constexpr uint8_t correctionReceipt = 0x80;
constexpr uint8_t printFlags = 3;

// Format version codes up to this one know no correction receipt opened
// like any other; they take the one-command correction instead.
constexpr uint32_t lastOldCorrectionFormat = 2;

constexpr uint8_t vatCodeNone = 4;
// VAT codes 7 to 10 only the extended close and correction commands carry.
constexpr std::size_t firstExtendedVat = 6;

constexpr uint8_t qrBarcodeType = 3;
constexpr std::array<uint8_t, 7> qrParameters = {0, 0, 0, 5, 0, 0, 1};
constexpr std::size_t uploadBlockSize = 64;
constexpr std::size_t eanDigits = 12;
constexpr const char* barcodeErrorLine = "Ошибка печати штрихкода";

constexpr std::string_view markedGoodsSign = "[М] ";

// Receipt type of the open-receipt command by OperationType.
uint8_t receiptType(int32_t operationType, bool correction)
{
    uint8_t type = 0;
    switch (operationType) {
    case 2:
        type = 2;
        break;
    case 3:
        type = 1;
        break;
    case 4:
        type = 3;
        break;
    default:
        break;
    }
    return correction ? static_cast<uint8_t>(type | correctionReceipt) : type;
}

// The tax byte of a position: one bit per code, codes 7 to 10 with 0x80 set.
uint8_t taxByte(int vatCode)
{
    return vatCode <= 6 ? static_cast<uint8_t>(1U << (vatCode - 1)) : static_cast<uint8_t>(0x80U | (1U << (vatCode - 7)));
}

uint8_t taxationSystemBit(int32_t taxationSystem)
{
    if (taxationSystem < 0 || taxationSystem > 5) {
        throwInvalidAttribute("TaxationSystem");
    }
    return static_cast<uint8_t>(1U << taxationSystem);
}

// A number of one byte the package gives as text (Department, PaymentMethod,
// CalculationSubject): `fallback` when the text is empty. A text that holds no
// number, or one the byte cannot carry (the device would get its low byte,
// another department), is refused naming the attribute.
uint8_t byteAttribute(const std::string& text, uint8_t fallback, const char* attribute)
{
    if (text.empty()) {
        return fallback;
    }
    const std::optional<int32_t> number = parseInt32(text);
    if (!number || *number < 0 || *number > 0xFF) {
        throwInvalidAttribute(attribute);
    }
    return static_cast<uint8_t>(*number);
}

// The payments of a package in the order the one-command correction takes
// them, each with the place the close gives it among its sixteen sums. Only
// the first, cash, can give change.
struct PaymentField {
    int64_t CheckPackage::*amount;
    const char* attribute;
    std::size_t slot;
};

constexpr PaymentField paymentFields[] = {
    {&CheckPackage::Cash, "Cash", 0},
    {&CheckPackage::ElectronicPayment, "ElectronicPayment", 1},
    {&CheckPackage::PrePayment, "PrePayment", 13},
    {&CheckPackage::PostPayment, "PostPayment", 14},
    {&CheckPackage::Barter, "Barter", 15},
};

// The attribute a VAT sum comes from: the VAT amounts, or for the positions
// without VAT their whole amounts.
const char* vatShareAttribute(std::size_t vatIndex)
{
    return vatIndex + 1 == vatCodeNone ? "AmountWithDiscount" : "VATAmount";
}

// A fiscal position in the device's units, its fields refused in the order
// below.
PreparedPosition preparePosition(const FiscalString& position)
{
    PreparedPosition prepared;
    prepared.position = &position;
    prepared.department = byteAttribute(position.Department, 0, "Department");
    prepared.paymentMethod = byteAttribute(position.PaymentMethod, 4, "PaymentMethod");
    prepared.calculationSubject = byteAttribute(position.CalculationSubject, 1, "CalculationSubject");
    const int vatCode = Drv1C::vatRateCode(position.VATRate);
    prepared.vatIndex = static_cast<uint8_t>(vatCode - 1);
    prepared.taxByte = taxByte(vatCode);
    prepared.quantity = quantityMillionths(position.Quantity, "Quantity");
    prepared.price = moneyHundredths(position.PriceWithDiscount, "PriceWithDiscount");
    prepared.amount = moneyHundredths(position.AmountWithDiscount, "AmountWithDiscount");
    prepared.vatAmount = moneyHundredths(position.VATAmount, "VATAmount");
    prepared.vatShare = vatCode == vatCodeNone ? prepared.amount : prepared.vatAmount;
    return prepared;
}

// Adds what a FiscalString gives the sum of its VAT code on the one-command
// correction road, which takes nothing else of it.
void addCorrectionVat(const FiscalString& position, std::array<uint64_t, 10>& sums)
{
    const int vatCode = Drv1C::vatRateCode(position.VATRate);
    const auto index = static_cast<std::size_t>(vatCode - 1);
    const char* attribute = vatShareAttribute(index);
    const double share = vatCode == vatCodeNone ? position.AmountWithDiscount : position.VATAmount;
    sums[index] = addHundredths(sums[index], moneyHundredths(share, attribute), attribute);
}

// The fiscal attributes of a position that are read when they are sent,
// whatever the device's format version: checked here, so that a receipt is
// refused before it is opened rather than cancelled halfway.
void checkPositionAttributes(const FiscalString& position, const CodeRoom& codes)
{
    checkMarkingCodes(position, codes);
    if (!position.ExciseAmount.empty()) {
        exciseHundredths(position.ExciseAmount);
    }
    if (!position.CalculationAgent.empty()) {
        toInt32(position.CalculationAgent);
    }
}

// The decimal number of the first digits of an EAN-13 barcode: the device
// computes the check digit itself. Its data (the attribute ValueBase64) must
// begin with twelve decimal digits, or be digits only when shorter: a sign,
// a blank or a letter would print a number the shop never scanned.
uint64_t eanNumber(const ByteString& data)
{
    const std::string_view digits = std::string_view(data).substr(0, eanDigits);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throwInvalidAttribute("ValueBase64");
    }
    return toUInt64(digits);
}

// Whether the date of a correction's reason is one the fiscal storage can
// take: a correction without its reason's date would be registered as one of
// 1970.
void checkCorrectionData(const CorrectionData& data)
{
    if (data == CorrectionData{}) {
        throwInvalidAttribute("CorrectionData");
    }
    if (!findIsoDateTime(data.Date)) {
        throwInvalidAttribute("Date");
    }
}

// What a receipt of either road is refused for at once, before the device
// is asked anything: an operation the standard does not know (its low byte
// would go to the device as another one) and a correction without its
// reason's date.
void checkReceiptKind(const CheckParameters& parameters, bool correction)
{
    if (parameters.OperationType < 1 || parameters.OperationType > 4) {
        throwInvalidAttribute("OperationType");
    }
    if (correction) {
        checkCorrectionData(parameters.CorrectionData);
    }
}

// What of a package (on the receipt's road) only the device's format version
// decides: the attributes sent from one version on, or up to one, are read
// when they are sent and checked here, before the receipt is opened.
void checkVersionedAttributes(const CheckPackage& package, int32_t formatVersion)
{
    const CheckParameters& parameters = package.Parameters;
    if (formatVersion <= static_cast<int32_t>(lastOldCorrectionFormat) && !parameters.AgentType.empty()) {
        toInt32(parameters.AgentType);
    }
    if (formatVersion < ffd12) {
        return;
    }
    for (const Position& position : package.Positions) {
        const auto* fiscal = std::get_if<FiscalString>(&position);
        if (fiscal == nullptr) {
            continue;
        }
        if (!fiscal->MeasureOfQuantity.empty()) {
            toInt32(fiscal->MeasureOfQuantity);
        }
        const FractionalQuantity& fraction = fiscal->FractionalQuantity;
        if (!fraction.Numerator.empty() && !fraction.Denominator.empty()) {
            nonNegativeInt32(fraction.Numerator, "Numerator");
            nonNegativeInt32(fraction.Denominator, "Denominator");
        }
    }
}

std::vector<uint8_t> bytesOf(std::string_view data, std::size_t offset, std::size_t count)
{
    const auto begin = data.begin() + static_cast<std::ptrdiff_t>(offset);
    return {begin, begin + static_cast<std::ptrdiff_t>(count)};
}

} // namespace

uint32_t readFormatVersion(quenor::OrletFiscalPrinter& printer)
{
    quenor::DeviceProperties& properties = printer.properties();
    uint8_t table = 17;
    uint8_t field = 17;
    if (properties.model() == 19) {
        table = 10;
        field = 4;
    } else if (properties.modelFamily() == 1) {
        table = 10;
        field = 29;
    }
    return static_cast<uint32_t>(printer.tables()->readNumber(table, 1, field, quenor::adminOperator));
}

std::string markedItemName(const std::string& name)
{
    if (name.compare(0, markedGoodsSign.size(), markedGoodsSign) == 0) {
        return name;
    }
    return std::string(markedGoodsSign) + name;
}

std::string dateTimeToIsoText(const std::array<uint8_t, 5>& dateTime)
{
    if (dateTime[1] == 0) {
        return {};
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:00", 2000 + dateTime[0], dateTime[1], dateTime[2], dateTime[3],
                       dateTime[4]);
}

int Drv1C::vatRateCode(const std::string& vatRate)
{
    struct Rate {
        std::string_view text;
        int code;
    };
    static constexpr Rate rates[] = {
        {"20", 1},   {"18", 1},     {"10", 2},    {"0", 3},     {"none", 4}, {"20/120", 5},
        {"18/118", 5}, {"10/110", 6}, {"5", 7},   {"7", 8},     {"5/105", 9}, {"7/107", 10},
    };
    for (const Rate& rate : rates) {
        if (rate.text == vatRate) {
            return rate.code;
        }
    }
    throwInvalidAttribute("VATRate");
}

DocumentOutput Drv1C::processCheck(const std::string& deviceId, bool electronic, const CheckPackage& package)
{
    logger->info("Drv1C::processCheck");
    return processReceipt(deviceId, electronic, false, package);
}

DocumentOutput Drv1C::processCorrectionCheck(const std::string& deviceId, bool electronic,
                                             const CheckPackage& package)
{
    logger->info("Drv1C::processCorrectionCheck");
    return processReceipt(deviceId, electronic, true, package);
}

void checkBarcodes(const std::vector<Position>& positions)
{
    for (const Position& position : positions) {
        if (const auto* barcode = std::get_if<Barcode>(&position); barcode != nullptr && barcode->Type == "EAN13") {
            eanNumber(barcode->ValueBase64);
        }
    }
}

PreparedReceipt Drv1C::prepareReceipt(const CheckPackage& package, bool oldCorrection, const CodeRoom& codes)
{
    PreparedReceipt receipt;
    if (!oldCorrection) {
        receipt.positions.reserve(package.Positions.size());
    }
    for (const Position& position : package.Positions) {
        if (const auto* barcode = std::get_if<Barcode>(&position)) {
            if (!oldCorrection && barcode->Type == "EAN13") {
                eanNumber(barcode->ValueBase64);
            }
            continue;
        }
        const auto* fiscal = std::get_if<FiscalString>(&position);
        if (fiscal == nullptr) {
            continue;
        }
        if (oldCorrection) {
            addCorrectionVat(*fiscal, receipt.vatSums);
            continue;
        }
        const PreparedPosition& prepared = receipt.positions.emplace_back(preparePosition(*fiscal));
        uint64_t& vatSum = receipt.vatSums[prepared.vatIndex];
        vatSum = addHundredths(vatSum, prepared.vatShare, vatShareAttribute(prepared.vatIndex));
        // Amounts are 40 bits at most: no package holds enough of them to
        // take their sum beyond 64.
        receipt.total += prepared.amount;
        checkPositionAttributes(*fiscal, codes);
    }
    // A receipt without a fiscal position has no total: the device would
    // refuse to close it once it was opened, and print it cancelled.
    if (!oldCorrection && receipt.positions.empty()) {
        throwInvalidAttribute("Positions");
    }

    uint64_t paid = 0;
    for (const PaymentField& field : paymentFields) {
        const uint64_t amount = checkedHundredths(package.*field.amount, field.attribute);
        receipt.payments[field.slot] = amount;
        paid += amount;
        // The one-command correction carries what was paid as its total.
        if (oldCorrection) {
            receipt.total = addHundredths(receipt.total, amount, field.attribute);
        }
    }
    if (!oldCorrection) {
        // The device closes a receipt only when it is paid in full, and gives
        // change in cash only: the other payments together may reach the
        // total but not pass it.
        if (paid < receipt.total) {
            throwInvalidAttribute("Payments");
        }
        uint64_t nonCash = 0;
        for (const PaymentField& field : std::span(paymentFields).subspan(1)) {
            nonCash += receipt.payments[field.slot];
            if (nonCash > receipt.total) {
                throwInvalidAttribute(field.attribute);
            }
        }
    }
    receipt.taxationSystem = taxationSystemBit(package.Parameters.TaxationSystem);
    return receipt;
}

DocumentOutput Drv1C::processReceipt(const std::string& deviceId, bool electronic, bool correction,
                                     const CheckPackage& package)
{
    quenor::OrletFiscalPrinter& printer = getDevice(deviceId);
    KmSession session = getKmSession(deviceId);
    checkReceiptKind(package.Parameters, correction);
    // The codes' room is the connection's, known without asking the device.
    const CodeRoom codes{session, printer.nativePrinter()->protocol().maxBodyLength()};
    // A sale takes the receipt's road on every device: its package is
    // converted and checked before the device is asked anything. The road of
    // a correction depends on the device's format version.
    PreparedReceipt prepared;
    if (!correction) {
        prepared = prepareReceipt(package, false, codes);
    }
    cancelCheck(printer);
    const uint8_t mode = waitPrintComplete(printer);
    checkCashierName(printer, package.Parameters.CashierName);
    session.formatVersion = static_cast<int32_t>(readFormatVersion(printer));
    const bool oldCorrection = correction && session.formatVersion <= static_cast<int32_t>(lastOldCorrectionFormat);
    if (correction) {
        prepared = prepareReceipt(package, oldCorrection, codes);
    }
    if (!oldCorrection) {
        checkVersionedAttributes(package, session.formatVersion);
    }

    const PrintModeGuard printMode(printer, !electronic, printModeRestores);

    const CheckParameters& parameters = package.Parameters;
    if (mode == modeShiftClosed && settings_.AutoOpenShift) {
        autoOpenShift(printer, parameters);
    }
    if (oldCorrection) {
        return processOldCorrection(printer, package, prepared);
    }
    if (settings_.T1F14 != keepT1F14) {
        quenor::DeviceProperties& properties = printer.properties();
        const uint8_t field = properties.model() == 19 || properties.modelFamily() == 1 ? 6 : 14;
        printer.tables()->writeNumber(1, 1, field, settings_.T1F14, quenor::adminOperator);
    }
    writeCashierName(printer, parameters.CashierName);

    // The storage's count of documents before this one: if the close goes
    // unanswered, a higher count afterwards is this receipt.
    const uint32_t documentsBefore = lastDocumentNumber(printer);
    quenor::NativeFiscalPrinter& native = *printer.nativePrinter();
    quenor::CloseFsCheckFields closed;
    try {
        logger->info("Drv1C::openCheck");
        operationType = static_cast<uint8_t>(parameters.OperationType);
        checkResult(printer, native.openCheck(receiptType(parameters.OperationType, correction)));
        vatSums.fill(0);
        sendCheckTags(printer, parameters, correction, session);
        printPositions(printer, package.Positions, prepared.positions, session);
        closed = closeCheck(printer, prepared);
    } catch (...) {
        cancelReceipt(printer);
        throw;
    }

    DocumentOutput output =
        closedDocumentOutput(printer, documentsBefore, closed, closed.documentNumber, closed.fiscalSign, true);
    output.PrintError = !documentPrinted(printer);
    return output;
}

void Drv1C::printPositions(quenor::OrletFiscalPrinter& printer, const std::vector<Position>& positions,
                           std::span<const PreparedPosition> fiscal, const KmSession& session)
{
    quenor::NativeFiscalPrinter& native = *printer.nativePrinter();
    auto next = fiscal.begin();
    for (const Position& position : positions) {
        if (const auto* line = std::get_if<TextString>(&position)) {
            checkResult(printer, native.printBasicLine(printFlags, line->Text));
        } else if (const auto* barcode = std::get_if<Barcode>(&position)) {
            const ByteString& data = barcode->ValueBase64;
            if (barcode->Type == "EAN13") {
                logger->info("Print EAN13");
                const uint64_t number = eanNumber(data);
                checkResult(printer, native.printBarcode(static_cast<uint32_t>(number & 0xFFFFFFFFU),
                                                         static_cast<uint8_t>(number >> 32)));
            } else if (barcode->Type == "QR") {
                logger->info("Print QR");
                for (std::size_t offset = 0; offset < data.size(); offset += uploadBlockSize) {
                    const std::size_t count = std::min(uploadBlockSize, data.size() - offset);
                    checkResult(printer, native.uploadData(0, static_cast<uint8_t>(offset / uploadBlockSize),
                                                           bytesOf(data, offset, count)));
                }
                checkResult(printer,
                            native.print2DBarcode(qrBarcodeType, static_cast<uint16_t>(data.size()), qrParameters));
            } else {
                checkResult(printer, native.printBasicLine(printFlags, barcodeErrorLine));
            }
        } else if (next != fiscal.end()) {
            if (next->position != &std::get<FiscalString>(position)) {
                throw std::logic_error("the prepared positions are not the package's");
            }
            printFiscalString(printer, *next++, session);
        }
    }
}

void Drv1C::printPositions(quenor::OrletFiscalPrinter& printer, const std::vector<Position>& positions,
                           bool fiscalAllowed, const KmSession& session)
{
    std::vector<PreparedPosition> fiscal;
    if (fiscalAllowed) {
        for (const Position& position : positions) {
            if (const auto* item = std::get_if<FiscalString>(&position)) {
                fiscal.push_back(preparePosition(*item));
            }
        }
    }
    printPositions(printer, positions, fiscal, session);
}

void Drv1C::printFiscalString(quenor::OrletFiscalPrinter& printer, const PreparedPosition& prepared,
                              const KmSession& session)
{
    logger->info("Drv1C::printFiscalString");
    const FiscalString& position = *prepared.position;
    quenor::DeviceProperties& properties = printer.properties();
    const bool marked = session.formatVersion <= static_cast<int32_t>(lastOldCorrectionFormat) &&
                        properties.flagBit23() && hasMarkingCodePrefix(position.MarkingCode);
    // Only a marked name is a new text; any other goes to the command as it is.
    std::string markedName;
    if (marked) {
        markedName = markedItemName(position.Name);
    }
    const std::string& text = marked ? markedName : position.Name;

    // The first family takes a position's attributes before the position,
    // the others after it.
    const bool attributesFirst = properties.modelFamily() == 1;
    if (attributesFirst) {
        sendPositionTags(printer, position, session);
    }
    checkResult(printer, printer.nativePrinter()->fsOperateV2(
                             operationType, prepared.quantity, prepared.price, prepared.amount, prepared.vatAmount,
                             prepared.taxByte, prepared.department, prepared.paymentMethod,
                             prepared.calculationSubject, text));
    if (!attributesFirst) {
        sendPositionTags(printer, position, session);
    }
    // The preparation summed the shares of all the receipt's positions within
    // the money field; the sum of those sent so far stays within it too.
    vatSums[prepared.vatIndex] += static_cast<int64_t>(prepared.vatShare);
}

quenor::CloseFsCheckFields Drv1C::closeCheck(quenor::OrletFiscalPrinter& printer, const PreparedReceipt& receipt)
{
    logger->info("Drv1C::closeCheck");
    quenor::NativeFiscalPrinter& native = *printer.nativePrinter();
    quenor::CloseFsCheckFields reply;
    if (std::any_of(vatSums.begin() + firstExtendedVat, vatSums.end(), [](int64_t sum) { return sum != 0; })) {
        std::array<uint64_t, 10> taxes{};
        std::copy(vatSums.begin(), vatSums.end(), taxes.begin());
        reply = native.closeFsCheckEx3(receipt.payments, 0, taxes, receipt.taxationSystem, {});
    } else {
        std::array<uint64_t, 6> taxes{};
        std::copy(vatSums.begin(), vatSums.begin() + taxes.size(), taxes.begin());
        reply = native.closeFsCheckEx(receipt.payments, 0, taxes, receipt.taxationSystem, {});
    }
    if (!isOutcomeUnknown(reply.result)) {
        checkResult(printer, reply);
    }
    return reply;
}

DocumentOutput Drv1C::queryDocumentOutput(quenor::OrletFiscalPrinter& printer)
{
    DocumentOutput output;
    readDocumentOutput(printer, output);
    return output;
}

void Drv1C::readDocumentOutput(quenor::OrletFiscalPrinter& printer, DocumentOutput& output)
{
    quenor::NativeFiscalPrinter& native = *printer.nativePrinter();
    const auto status = native.readLongStatus();
    checkResult(printer, status);
    const auto shift = native.getSessionParametrs();
    checkResult(printer, shift);
    output.ShiftNumber = shift.shiftNumber;
    output.ShiftClosingCheckNumber = status.documentNumber;
    output.AddressSiteInspections =
        printer.tables()->readString(printer.properties().fsTableNumber(), 1, 13, quenor::adminOperator);

    const auto storage = native.getFsStatus();
    checkResult(printer, storage);
    // The old firmware lines cannot look a document up by its number.
    if (status.firmwareVersion == "B.3" || status.firmwareVersion == "D.2") {
        output.CheckNumber = static_cast<int32_t>(storage.documentNumber);
        output.DateTime = dateTimeToIsoText(storage.dateTime);
        output.FiscalSign.clear();
        return;
    }
    const auto document = native.findFiscalDocOnNumber(storage.documentNumber);
    checkResult(printer, document);
    output.CheckNumber = static_cast<int32_t>(document.documentNumber);
    output.DateTime = dateTimeToIsoText(document.dateTime);
    output.FiscalSign = std::to_string(document.fiscalSign);
}

// The answer for a document the device made: read back from the device, or,
// where that fails, at least the number and fiscal sign the close answered.
DocumentOutput Drv1C::documentOutputAfterClose(quenor::OrletFiscalPrinter& printer, uint32_t documentNumber,
                                               std::optional<uint32_t> fiscalSign)
{
    DocumentOutput output;
    try {
        readDocumentOutput(printer, output);
    } catch (const std::exception&) {
        logger->error("Query document output params failed!");
        output.CheckNumber = static_cast<int32_t>(documentNumber);
        output.FiscalSign = fiscalSign ? std::to_string(*fiscalSign) : std::string();
    }
    return output;
}

DocumentOutput Drv1C::closedDocumentOutput(quenor::OrletFiscalPrinter& printer, uint32_t documentsBefore,
                                           const quenor::BaseResponse& close, uint32_t documentNumber,
                                           uint32_t fiscalSign, bool deviceReceipt)
{
    if (isOutcomeUnknown(close.result)) {
        const uint32_t made = settleLostClose(printer, documentsBefore, close, deviceReceipt);
        return documentOutputAfterClose(printer, made, std::nullopt);
    }
    return documentOutputAfterClose(printer, documentNumber, fiscalSign);
}

DocumentOutput Drv1C::processOldCorrection(quenor::OrletFiscalPrinter& printer, const CheckPackage& package,
                                           const PreparedReceipt& receipt)
{
    logger->info("Drv1C::processOldCorrection");
    const CheckParameters& parameters = package.Parameters;
    writeCashierName(printer, parameters.CashierName);
    const uint32_t documentsBefore = lastDocumentNumber(printer);
    quenor::NativeFiscalPrinter& native = *printer.nativePrinter();
    checkResult(printer, native.startCorrectionReceipt());

    quenor::GenerateFsCorrectionReceiptFields made;
    try {
        sendDocTextTag(printer, 1179, parameters.CorrectionData.Number);
        sendDocTimeTag(printer, 1178, parseIsoDateTime(parameters.CorrectionData.Date));

        std::copy(receipt.vatSums.begin(), receipt.vatSums.end(), vatSums.begin());
        // Total, the five payments, then the tax sums.
        std::array<uint64_t, 16> sums{};
        sums[0] = receipt.total;
        for (std::size_t i = 0; i < std::size(paymentFields); ++i) {
            sums[i + 1] = receipt.payments[paymentFields[i].slot];
        }
        std::copy(receipt.vatSums.begin(), receipt.vatSums.end(), sums.begin() + 6);
        const auto correctionType = static_cast<uint8_t>(parameters.CorrectionData.Type);
        const auto operation = static_cast<uint8_t>(parameters.OperationType);

        if (std::any_of(vatSums.begin() + firstExtendedVat, vatSums.end(), [](int64_t sum) { return sum != 0; })) {
            made = native.generateFsCorrectionReceipt3(correctionType, operation, sums, receipt.taxationSystem);
        } else {
            std::array<uint64_t, 12> shortSums{};
            std::copy(sums.begin(), sums.begin() + shortSums.size(), shortSums.begin());
            made = native.generateFsCorrectionReceipt2(correctionType, operation, shortSums, receipt.taxationSystem);
        }
        if (!isOutcomeUnknown(made.result)) {
            checkResult(printer, made);
        }
    } catch (...) {
        cancelFsDocument(printer);
        throw;
    }

    // Once the correction exists nothing here may report it as failed.
    DocumentOutput output =
        closedDocumentOutput(printer, documentsBefore, made, made.documentNumber, made.fiscalSign, false);
    output.PrintError = false;
    return output;
}

uint32_t Drv1C::lastDocumentNumber(quenor::OrletFiscalPrinter& printer)
{
    const auto storage = printer.nativePrinter()->getFsStatus();
    checkResult(printer, storage);
    return storage.documentNumber;
}

void Drv1C::cancelReceipt(quenor::OrletFiscalPrinter& printer)
{
    if (printer.nativePrinter()->cancelCheck().result != 0) {
        logger->error("Cancel document error!");
    }
}

void Drv1C::cancelFsDocument(quenor::OrletFiscalPrinter& printer)
{
    if (printer.nativePrinter()->cancelFsDocument().result != 0) {
        logger->error("Cancel fs document error!");
    }
}

// The close of a document went out but its answer did not come back, so the
// device may or may not have made the document: the number of the document
// when it exists; otherwise what was left open is cancelled. A device that
// cannot tell leaves the question open, and the next operation's preparation
// cancels whatever is still open.
uint32_t Drv1C::settleLostClose(quenor::OrletFiscalPrinter& printer, uint32_t documentsBefore,
                                const quenor::BaseResponse& close, bool deviceReceipt)
{
    const uint32_t document = documentsBefore + 1;
    const LostAnswer lost{
        close.code, true,
        fmt::format("close {:04X} unanswered (result {}): asking the device whether document {} exists", close.code,
                    close.result, document),
        fmt::format("the device does not answer: whether document {} exists is unknown", document)};
    const auto readings = settleLostAnswer(printer, close, lost, [&](const LostAnswerReadings& found) {
        // A receipt still open was never closed, whatever else happened.
        if (deviceReceipt && found.status.mode == modeReceiptOpen) {
            logger->error("the receipt is still open: it was not made");
            cancelReceipt(printer);
            return false;
        }
        if (found.storage.documentNumber > documentsBefore) {
            logger->info("document {} exists: the close was executed", found.storage.documentNumber);
            return true;
        }
        logger->error("the fiscal storage's last document is still {}: the document was not made", documentsBefore);
        if (!deviceReceipt) {
            cancelFsDocument(printer);
        }
        return false;
    });
    return readings.storage.documentNumber;
}

} // namespace tarvelon
