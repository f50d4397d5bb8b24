// The device operations other than receipts: shifts, reports, the current
// status and the registration data, text documents, cash in and out, the
// drawer and the line length, and the methods the driver does not support.
#include "addin/facade/drv1c.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "addin/errors/addin_exception.hpp"
#include "addin/facade/amounts.hpp"
#include "addin/facade/device_values.hpp"
#include "core/device/device_context.hpp"
#include "core/device/device_tables.hpp"

namespace tarvelon {

namespace {

// Shift states of the equipment standard.
constexpr int32_t shiftStateOpen = 2;
constexpr int32_t shiftStateClosed = 1;

constexpr uint16_t cashInCommand = 0x50;
constexpr uint16_t settlementsReportCommand = 0xFF38;
constexpr uint16_t cashOutCommand = 0x51;

// The register holding the cash in the drawer, in hundredths.
constexpr uint8_t cashInDrawerRegister = 241;

constexpr uint8_t firstDrawer = 0;
constexpr uint8_t finishTextDocument = 0;

// Fiscal-storage warning bits.
constexpr uint8_t fsUrgentReplacement = 0x01;
constexpr uint8_t fsResourceRunningOut = 0x02;
constexpr uint8_t fsMemoryNearlyFull = 0x04;
constexpr uint8_t fsPhaseFiscal = 0x01;

// The attribute that carries the cashier's INN on the shift-closing report.
constexpr uint16_t cashierInnTag = 1203;

// Results of 0xFF09 on a fiscal storage that holds no registration.
constexpr int32_t noRegistrationResults[] = {1, 2};

// Fields of the fiscal-storage table read for the registration data (row 1).
namespace fs_field {
constexpr uint8_t serialNumber = 1;
constexpr uint8_t inn = 2;
constexpr uint8_t registrationNumber = 3;
constexpr uint8_t fnSerialNumber = 4;
constexpr uint8_t taxationSystems = 5;
constexpr uint8_t workMode = 6;
constexpr uint8_t companyName = 7;
constexpr uint8_t saleAddress = 9;
constexpr uint8_t ofdCompany = 10;
constexpr uint8_t ofdCompanyInn = 12;
constexpr uint8_t fnsUrl = 13;
constexpr uint8_t saleLocation = 14;
constexpr uint8_t senderEmail = 15;
constexpr uint8_t agentTypes = 16;
constexpr uint8_t workModeEx = 21;
} // namespace fs_field
constexpr uint16_t tableRow = 1;
constexpr uint8_t automaticNumberField = 1;
constexpr unsigned taxationSystemCount = 6;
constexpr unsigned agentTypeCount = 7;
// Firmware lines whose fiscal-storage table has no taxation systems: all six are theirs.
constexpr uint64_t allTaxationSystems = 63;

bool hasOldFirmware(const std::string& firmwareVersion)
{
    return firmwareVersion == "B.3" || firmwareVersion == "D.2";
}

bool bit(uint64_t value, unsigned number) { return ((value >> number) & 1U) != 0; }

// The reply of a command that must succeed.
template <typename Reply>
Reply checked(Drv1C& driver, quenor::OrletFiscalPrinter& printer, Reply reply)
{
    driver.checkResult(printer, reply);
    return reply;
}

// The cash in the drawer, in whole units.
double cashBalance(Drv1C& driver, quenor::OrletFiscalPrinter& printer)
{
    const auto cash = checked(driver, printer, printer.nativePrinter()->cashRegisterRequest(cashInDrawerRegister));
    return static_cast<double>(cash.value) / 100.0;
}

// What the current status reports on: the long status, the shift, the fiscal
// storage and the exchange with the OFD, read in this order.
struct ShiftReadings {
    quenor::ReadLongStatusCommandFields status;
    quenor::GetSessionParametrsCommandFields shift;
    quenor::GetFsStatusCommandFields fsStatus;
    quenor::GetInfoExchangeStatusCommandFields exchange;
};

ShiftReadings readShift(Drv1C& driver, quenor::OrletFiscalPrinter& printer)
{
    quenor::NativeFiscalPrinter& native = *printer.nativePrinter();
    ShiftReadings r;
    r.status = checked(driver, printer, native.readLongStatus());
    r.shift = checked(driver, printer, native.getSessionParametrs());
    r.fsStatus = checked(driver, printer, native.getFsStatus());
    r.exchange = checked(driver, printer, native.getInfoExchangeStatus());
    return r;
}

// A figure of a document's answer, read once the document is made (a shift
// opened or closed, a settlement report): a reading the device does not give
// is logged and left out of the answer, never raised. The document exists
// whatever the figures say, and a host told otherwise would make it again.
template <typename Reply>
std::optional<Reply> figures(spdlog::logger& logger, const char* what, Reply reply)
{
    if (reply.result == 0) {
        return reply;
    }
    logger.error("{} not read after the document ({} : {}): left out of the answer", what, reply.result,
                 quenor::getErrorText(reply.result, quenor::MessagesLanguage::Russian));
    return std::nullopt;
}

template <typename Output>
void setBacklog(Output& output, const quenor::GetInfoExchangeStatusCommandFields& exchange)
{
    output.BacklogDocumentsCounter = exchange.unsentCount;
    output.BacklogDocumentFirstNumber = static_cast<int32_t>(exchange.firstUnsentNumber);
    output.BacklogDocumentFirstDateTime = dateTimeToIsoText(exchange.firstUnsentDateTime);
}

template <typename Output>
void setFsWarnings(Output& output, const quenor::GetFsStatusCommandFields& fsStatus)
{
    output.FNError = (fsStatus.warningFlags & fsUrgentReplacement) != 0;
    output.FNFail = (fsStatus.warningFlags & fsResourceRunningOut) != 0;
    output.FNOverflow = (fsStatus.warningFlags & fsMemoryNearlyFull) != 0;
}

// The figures both shift answers carry: the shift's number, the storage's
// date and warnings and the shift state, read in this order. Where the long
// status cannot be read, `shiftState` (what the shift command did) stands.
template <typename Output>
void readShiftFigures(spdlog::logger& logger, quenor::NativeFiscalPrinter& native, Output& output,
                      int32_t shiftState)
{
    const auto status = figures(logger, "long status", native.readLongStatus());
    const auto shift = figures(logger, "shift parameters", native.getSessionParametrs());
    const auto fsStatus = figures(logger, "fiscal-storage status", native.getFsStatus());
    if (shift) {
        output.ShiftNumber = shift->shiftNumber;
    }
    if (fsStatus) {
        output.DateTime = dateTimeToIsoText(fsStatus->dateTime);
        setFsWarnings(output, *fsStatus);
    }
    output.ShiftState = status ? shiftStateFromMode(status->mode) : shiftState;
}

[[noreturn]] void throwBadCashAmount(spdlog::logger& logger, const std::string& amount)
{
    logger.error("cash amount {} cannot be carried by the device (at most {} hundredths)", amount,
                 Drv1C::maxCashHundredths);
    throw Exception(error_code::badParameterType);
}

} // namespace

int32_t shiftStateFromMode(uint8_t mode)
{
    switch (mode) {
    case 2:
    case 8:
    case 13:
    case 14:
        return 2;
    case 3:
        return 3;
    default:
        return 1;
    }
}

std::string dateToIsoText(const quenor::DeviceDate& date)
{
    if (date[1] == 0) {
        return {};
    }
    return dateTimeToIsoText({date[0], date[1], date[2], 0, 0});
}

std::string formatVersionText(uint64_t code)
{
    switch (code) {
    case 0:
    case 1:
        return "1.0";
    case 3:
        return "1.1";
    case 4:
        return "1.2";
    default:
        return "1.0.5";
    }
}

std::string bitMaskToList(uint64_t mask, unsigned count)
{
    std::string list;
    for (unsigned i = 0; i < count && i < 64; ++i) {
        if (bit(mask, i)) {
            if (!list.empty()) {
                list += ',';
            }
            list += std::to_string(i);
        }
    }
    return list;
}

std::string Drv1C::fnValidityDate(quenor::OrletFiscalPrinter& printer)
{
    const auto duration = printer.nativePrinter()->getFsDuration();
    if (duration.result != 0) {
        logger->warn("kkt getFsDuration error {} : {}", duration.result,
                     quenor::getErrorText(duration.result, quenor::MessagesLanguage::Russian));
        return {};
    }
    return dateToIsoText(duration.validUntil);
}

OpenShiftOutput Drv1C::openShift(const std::string& deviceId, const InputParameters& parameters)
{
    logger->info("Drv1C::openShift");
    quenor::OrletFiscalPrinter& printer = getDevice(deviceId);
    cancelCheck(printer);
    waitPrintComplete(printer);
    checkCashierName(printer, parameters.CashierName);
    PrintModeGuard printMode(printer, parameters.PrintRequired, printModeRestores);

    autoOpenShift(printer, parameters);

    OpenShiftOutput output;
    readShiftFigures(*logger, *printer.nativePrinter(), output, shiftStateOpen);
    output.FNValidityDate = fnValidityDate(printer);
    return output;
}

CloseShiftOutput Drv1C::closeShift(const std::string& deviceId, const InputParameters& parameters)
{
    logger->info("Drv1C::closeShift");
    quenor::OrletFiscalPrinter& printer = getDevice(deviceId);
    quenor::NativeFiscalPrinter& native = *printer.nativePrinter();
    startDocument(printer, parameters.CashierName);
    PrintModeGuard printMode(printer, parameters.PrintRequired, printModeRestores);

    checkResult(printer, native.startShiftClosing());
    sendDocTextTag(printer, cashierInnTag, parameters.CashierINN);
    checkShiftCommand(printer, native.reportWithCleaning(), false);
    // The shift is closed now: a print that fails after it must not make the
    // host close it again.
    documentPrinted(printer);

    CloseShiftOutput output;
    readShiftFigures(*logger, native, output, shiftStateClosed);
    const auto exchange = figures(*logger, "exchange status", native.getInfoExchangeStatus());
    const auto cash = figures(*logger, "cash register", native.cashRegisterRequest(cashInDrawerRegister));
    if (cash) {
        output.CashBalance = static_cast<double>(cash->value) / 100.0;
    }
    if (exchange) {
        setBacklog(output, *exchange);
    }
    output.FNValidityDate = fnValidityDate(printer);
    return output;
}

CurrentStatusOutput Drv1C::getCurrentStatus(const std::string& deviceId)
{
    logger->info("Drv1C::getCurrentStatus");
    quenor::OrletFiscalPrinter& printer = getDevice(deviceId);

    const ShiftReadings r = readShift(*this, printer);
    CurrentStatusOutput output;
    output.ShiftNumber = r.shift.shiftNumber;
    output.CheckNumber = static_cast<int32_t>(r.fsStatus.documentNumber);
    output.ShiftClosingCheckNumber = r.status.documentNumber;
    output.ShiftState = shiftStateFromMode(r.status.mode);
    output.CashBalance = cashBalance(*this, printer);
    setBacklog(output, r.exchange);
    return output;
}

SettlementsOutput Drv1C::reportCurrentStatusOfSettlements(const std::string& deviceId,
                                                          const InputParameters& parameters)
{
    logger->info("Drv1C::reportCurrentStatusOfSettlements");
    quenor::OrletFiscalPrinter& printer = getDevice(deviceId);
    quenor::NativeFiscalPrinter& native = *printer.nativePrinter();
    startDocument(printer, parameters.CashierName);
    PrintModeGuard printMode(printer, parameters.PrintRequired, printModeRestores);

    // The report is a fiscal document: if its answer goes missing, a higher
    // count in the storage afterwards is this report.
    const uint32_t documentsBefore = lastDocumentNumber(printer);
    const auto report = native.generateFsCalculationReport();
    if (isOutcomeUnknown(report.result)) {
        const uint32_t document = documentsBefore + 1;
        const LostAnswer lost{
            settlementsReportCommand, true,
            fmt::format("settlement report {:04X} unanswered ({}): asking the device whether document {} exists",
                        report.code, report.result, document),
            fmt::format("the device does not answer: whether document {} exists is unknown", document)};
        settleLostAnswer(printer, report, lost, [&](const LostAnswerReadings& readings) {
            if (readings.storage.documentNumber > documentsBefore) {
                logger->info("document {} exists: the report was made", readings.storage.documentNumber);
                return true;
            }
            logger->error("the fiscal storage's last document is still {}: the report was not made",
                          documentsBefore);
            return false;
        });
    } else {
        checkResult(printer, report);
    }
    // The report exists now. Nothing after it may fail the call: the host
    // would make a second one.
    documentPrinted(printer);

    SettlementsOutput output;
    const auto status = figures(*logger, "long status", native.readLongStatus());
    const auto exchange = figures(*logger, "exchange status", native.getInfoExchangeStatus());
    const auto cash = figures(*logger, "cash register", native.cashRegisterRequest(cashInDrawerRegister));
    if (status) {
        output.ShiftState = shiftStateFromMode(status->mode);
    }
    if (cash) {
        output.CashBalance = static_cast<double>(cash->value) / 100.0;
    }
    if (exchange) {
        setBacklog(output, *exchange);
    }
    return output;
}

TableParametersKKT Drv1C::getDataKKT(const std::string& deviceId)
{
    logger->info("Drv1C::getDataKKT");
    quenor::OrletFiscalPrinter& printer = getDevice(deviceId);
    quenor::NativeFiscalPrinter& native = *printer.nativePrinter();

    const auto fsStatus = checked(*this, printer, native.getFsStatus());
    const auto status = checked(*this, printer, native.readLongStatus());
    auto registration = native.getFsFiscalResults();
    if (std::find(std::begin(noRegistrationResults), std::end(noRegistrationResults), registration.result) !=
        std::end(noRegistrationResults)) {
        registration = quenor::FsFiscalResultsResponse{};
    } else {
        checkResult(printer, registration);
    }

    const uint8_t fsTable = printer.properties().fsTableNumber();
    quenor::DeviceTables& tables = *printer.tables();
    const auto number = [&](uint8_t field) {
        return tables.readNumber(fsTable, tableRow, field, quenor::adminOperator);
    };
    const auto text = [&](uint8_t field) { return tables.readString(fsTable, tableRow, field, quenor::adminOperator); };

    const uint64_t workMode = number(fs_field::workMode);
    const uint64_t workModeEx = number(fs_field::workModeEx);

    TableParametersKKT data;
    data.KKTNumber = text(fs_field::registrationNumber);
    data.KKTSerialNumber = text(fs_field::serialNumber);
    data.FirmwareVersion = fmt::format("{}.{} {:02}.{:02}.{}", status.firmwareVersion, status.firmwareBuild,
                                       unsigned{status.firmwareDate[0]}, unsigned{status.firmwareDate[1]},
                                       2000U + status.firmwareDate[2]);
    data.Fiscal = (fsStatus.phase & fsPhaseFiscal) != 0;
    data.FFDVersionFN = formatVersionText(readFormatVersion(printer));
    data.FFDVersionKKT = data.FFDVersionFN;
    data.FNSerialNumber = text(fs_field::fnSerialNumber);
    data.DocumentNumber = std::to_string(registration.documentNumber);
    data.DateTime = dateTimeToIsoText(registration.dateTime);
    data.CompanyName = text(fs_field::companyName);
    data.INN = text(fs_field::inn);
    data.SaleAddress = text(fs_field::saleAddress);
    data.SaleLocation = text(fs_field::saleLocation);
    const uint64_t taxationSystems =
        hasOldFirmware(status.firmwareVersion) ? allTaxationSystems : number(fs_field::taxationSystems);
    data.TaxationSystems = bitMaskToList(taxationSystems, taxationSystemCount);

    data.IsEncrypted = bit(workMode, 0);
    data.IsOffline = bit(workMode, 1);
    data.IsAutomatic = bit(workMode, 2);
    data.IsService = bit(workMode, 3);
    data.BSOSing = bit(workMode, 4);
    data.IsOnlineOnly = bit(workMode, 5);
    data.IsCateringServices = bit(workMode, 6);
    data.IsWholesaleTrade = bit(workMode, 7);
    data.IsOnline = bit(workMode, 5);
    data.IsExcisable = bit(workModeEx, 0);
    data.IsGambling = bit(workModeEx, 1);
    data.IsLottery = bit(workModeEx, 2);
    data.IsAutomaticPrinter = bit(workModeEx, 3);
    data.IsMarking = bit(workModeEx, 4);
    data.IsPawnshop = bit(workModeEx, 5);
    data.IsAssurance = bit(workModeEx, 6);
    data.IsVendingMachine = bit(workModeEx, 7);

    data.AgentTypes = bitMaskToList(number(fs_field::agentTypes), agentTypeCount);
    if (data.IsAutomatic) {
        data.AutomaticNumber = tables.readString(printer.properties().embeddedTableNumber(), tableRow,
                                                 automaticNumberField, quenor::adminOperator);
    }
    data.OFDCompany = text(fs_field::ofdCompany);
    data.OFDCompanyINN = text(fs_field::ofdCompanyInn);
    data.FNSURL = text(fs_field::fnsUrl);
    data.SenderEmail = text(fs_field::senderEmail);
    return data;
}

bool Drv1C::printXReport(const std::string& deviceId, const InputParameters& parameters)
{
    logger->info("Drv1C::printXReport");
    quenor::OrletFiscalPrinter& printer = getDevice(deviceId);
    cancelCheck(printer);
    waitPrintComplete(printer);
    PrintModeGuard printMode(printer, parameters.PrintRequired, printModeRestores);
    checkResult(printer, printer.nativePrinter()->reportWithoutCleaning());
    waitPrintComplete(printer);
    return true;
}

bool Drv1C::printTextDocument(const std::string& deviceId, const std::vector<Position>& positions)
{
    logger->info("Drv1C::printTextDocument");
    quenor::OrletFiscalPrinter& printer = getDevice(deviceId);
    const KmSession session = getKmSession(deviceId);
    // A barcode that cannot be printed is refused before the first line is.
    checkBarcodes(positions);
    waitPrintComplete(printer);
    // Printing switched off by an electronic document whose write-back never
    // reached the device would swallow this one: it goes back first.
    printModeRestores.restore(printer);
    printPositions(printer, positions, false, session);
    checkResult(printer, printer.nativePrinter()->finishDocument(finishTextDocument));
    waitPrintComplete(printer);
    return true;
}

bool Drv1C::moveCash(const std::string& deviceId, const InputParameters& parameters, int64_t hundredths)
{
    quenor::OrletFiscalPrinter& printer = getDevice(deviceId);
    quenor::NativeFiscalPrinter& native = *printer.nativePrinter();
    // A receipt left open by an earlier failure would have the device refuse
    // the cash: it goes first, as before a receipt.
    startDocument(printer, parameters.CashierName);
    PrintModeGuard printMode(printer, parameters.PrintRequired, printModeRestores);

    // The document count tells afterwards whether an unanswered command was made.
    const auto before = native.readLongStatus();
    checkResult(printer, before);
    const bool out = hundredths < 0;
    const auto reply = out ? native.cashOut(static_cast<uint64_t>(-hundredths))
                           : native.cashIn(static_cast<uint64_t>(hundredths));
    if (isOutcomeUnknown(reply.result)) {
        // A cash movement leaves a document behind: it was made when the count moved.
        const uint16_t command = out ? cashOutCommand : cashInCommand;
        const LostAnswer lost{
            command, false,
            fmt::format("cash command {:02X} unanswered ({}): asking the device whether it was made", command,
                        reply.result),
            "device unreachable: the outcome of the cash operation is unknown", false,
            OutcomeUnknownException::Subject::CashMovement};
        settleLostAnswer(printer, reply, lost, [&](const LostAnswerReadings& readings) {
            if (readings.status.documentNumber == before.documentNumber) {
                logger->error("the cash operation was not made");
                return false;
            }
            logger->warn("the cash operation was made: document {}", readings.status.documentNumber);
            return true;
        });
    } else {
        checkResult(printer, reply);
    }

    // The cash has moved. Nothing after this may fail the call: the host would
    // repeat the operation and move the cash a second time.
    documentPrinted(printer);
    const auto status = native.readShortStatus();
    if (status.mode == modeShiftClosed) {
        try {
            autoOpenShift(printer, parameters);
        } catch (const std::exception& e) {
            logger->error("Shift opening after the cash operation failed: {}", e.what());
        }
    }
    return true;
}

bool Drv1C::cashInOutcome(const std::string& deviceId, const InputParameters& parameters, double amount)
{
    logger->info("Drv1C::cashInOutcome");
    // Rounded as a magnitude: halves go away from zero on either side.
    const auto magnitude = scaledAmount(std::fabs(amount), 100.0, static_cast<uint64_t>(maxCashHundredths));
    if (!magnitude) {
        throwBadCashAmount(*logger, fmt::format("{}", amount));
    }
    const auto hundredths = static_cast<int64_t>(*magnitude);
    return moveCash(deviceId, parameters, amount < 0 ? -hundredths : hundredths);
}

bool Drv1C::cashInOutcome(const std::string& deviceId, const InputParameters& parameters, int64_t hundredths)
{
    logger->info("Drv1C::cashInOutcome");
    if (hundredths > maxCashHundredths || hundredths < -maxCashHundredths) {
        throwBadCashAmount(*logger, fmt::format("{} hundredths", hundredths));
    }
    return moveCash(deviceId, parameters, hundredths);
}

bool Drv1C::openCashDrawer(const std::string& deviceId)
{
    quenor::OrletFiscalPrinter& printer = getDevice(deviceId);
    checkResult(printer, printer.nativePrinter()->openCashDrawer(firstDrawer));
    return true;
}

int32_t Drv1C::getLineLength(const std::string& deviceId)
{
    quenor::OrletFiscalPrinter& printer = getDevice(deviceId);
    const auto font = printer.nativePrinter()->readFontParametrs(firstFont);
    checkResult(printer, font);
    if (font.charWidth == 0) {
        // Nothing sensible follows from a width of 0: the host is told so
        // rather than given a line length nobody can print.
        const std::string text = fmt::format("font {} reports a character width of 0", firstFont);
        logger->error("{}", text);
        throw std::runtime_error(text);
    }
    return font.printWidth / font.charWidth;
}

std::string Drv1C::getLocalizationPattern()
{
    logger->info("Drv1C::getLocalizationPattern");
    throw Exception(error_code::notSupported);
}

void Drv1C::setLocalization()
{
    logger->info("Drv1C::setLocalization");
    throw Exception(error_code::notSupported);
}

void Drv1C::printCheckCopy() { throw Exception(error_code::notSupported); }

} // namespace tarvelon
