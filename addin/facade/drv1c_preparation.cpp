// Bringing a device into a known state around a document: the wait for the
// printer, the cancelling of a document left open, the print-mode field, the
// cashier's name and the opening of a closed shift.
#include "addin/facade/drv1c.hpp"

#include <fmt/format.h>

#include "addin/errors/addin_exception.hpp"
#include "addin/facade/device_values.hpp"
#include "core/device/device_context.hpp"
#include "core/device/device_tables.hpp"
#include "toolkit/text/encodings.hpp"

namespace tarvelon {

namespace {

// Short-status submodes.
constexpr uint8_t submodeIdle = 0;
constexpr uint8_t submodePaperOut = 1;
constexpr uint8_t submodePaperOutWhilePrinting = 2;
constexpr uint8_t submodeWaitingForContinue = 3;
constexpr uint8_t submodeActivePrinting = 4;
constexpr uint8_t submodePrinting = 5;

bool isSlowMode(uint8_t mode) { return mode == 11 || mode == 12 || mode == 14; }

// Fiscal-storage status byte 1: bit 2 alone is no document left open.
constexpr uint8_t fsOpenDocumentMask = 0xFB;

// The driver's own result for a wait that did not end in time.
constexpr int32_t timeoutResult = -50;

// Where the operator's name is kept: table 2, the administrator's row, field 2.
constexpr uint8_t operatorsTable = 2;
constexpr uint16_t adminRow = 30;
constexpr uint8_t operatorNameField = 2;

constexpr uint8_t printModeOff = 2;
constexpr uint8_t printModeOn = 0;

constexpr uint16_t openShiftCommand = 0xE0;
// The report that closes the shift.
constexpr uint16_t closeShiftCommand = 0x41;

} // namespace

uint8_t Drv1C::waitPrintComplete(quenor::OrletFiscalPrinter& printer)
{
    const auto start = clock->now();
    quenor::NativeFiscalPrinter& native = *printer.nativePrinter();
    for (;;) {
        const auto status = native.readShortStatus();
        if (status.result < 0) {
            // A connection that has ended (the device closed it, or it broke)
            // is never answered again: the driver does not reconnect by itself.
            if (!native.protocol().isConnected()) {
                logger->error("the connection is closed: printing cannot be waited for");
                checkResult(printer, status);
            }
            if (clock->now() - start > noAnswerLimit) {
                checkResult(printer, status);
            }
            clock->sleepFor(pollPause);
            continue;
        }
        checkResult(printer, status);

        bool paused = false;
        switch (status.submode) {
        case submodeIdle:
            return status.mode;
        case submodePaperOut:
        case submodePaperOutWhilePrinting:
            logger->error("no paper: mode {}, submode {}", status.mode, status.submode);
            throw Exception(error_code::noPaper);
        case submodeWaitingForContinue:
            checkResult(printer, native.continuePrint());
            break;
        case submodeActivePrinting:
        case submodePrinting:
            clock->sleepFor(pollPause);
            paused = true;
            break;
        default:
            break;
        }
        if (isSlowMode(status.mode)) {
            clock->sleepFor(pollPause);
            paused = true;
        }
        // Never straight back to the device: a submode that does not change
        // would otherwise keep the host's thread spinning.
        if (!paused) {
            clock->sleepFor(pollPause);
        }
        if (clock->now() - start > printWaitLimit) {
            logger->error("printing has not ended within {} s: mode {}, submode {}",
                          std::chrono::duration_cast<std::chrono::seconds>(printWaitLimit).count(), status.mode,
                          status.submode);
            throw KktException(timeoutResult);
        }
    }
}

bool Drv1C::documentPrinted(quenor::OrletFiscalPrinter& printer)
{
    try {
        waitPrintComplete(printer);
        return true;
    } catch (const std::exception&) {
        logger->error("Document printing failed!");
        return false;
    }
}

void Drv1C::cancelCheck(quenor::OrletFiscalPrinter& printer)
{
    logger->info("Drv1C::cancelCheck");
    waitPrintComplete(printer);
    quenor::NativeFiscalPrinter& native = *printer.nativePrinter();
    const auto status = native.readLongStatus();
    checkResult(printer, status);
    if (status.mode == modeReceiptOpen) {
        checkResult(printer, native.cancelCheck());
    }
    const auto fsStatus = native.getFsStatus();
    if ((fsStatus.byte1 & fsOpenDocumentMask) != 0) {
        checkResult(printer, native.cancelFsDocument());
    }
}

void Drv1C::writeCashierName(quenor::OrletFiscalPrinter& printer, const std::string& name)
{
    // Both alternatives are strings that outlive the call: the name is not copied.
    static const std::string blank(" ");
    printer.tables()->writeString(operatorsTable, adminRow, operatorNameField, name.empty() ? blank : name,
                                  quenor::adminOperator);
}

void Drv1C::startDocument(quenor::OrletFiscalPrinter& printer, const std::string& cashierName)
{
    cancelCheck(printer);
    waitPrintComplete(printer);
    checkCashierName(printer, cashierName);
    writeCashierName(printer, cashierName);
}

void Drv1C::checkCashierName(quenor::OrletFiscalPrinter& printer, const std::string& name)
{
    // The device keeps the name in code page 1251; the field's width is read
    // (once per device), never written.
    const std::size_t bytes = ostrel::utf8ToCp1251(name, ' ').size();
    const quenor::FieldInfo& field = printer.tables()->fieldInfo(operatorsTable, operatorNameField);
    if (!field.isNumber() && bytes > field.size) {
        logger->error("the cashier's name takes {} bytes, the device keeps {}", bytes, field.size);
        throwInvalidAttribute("CashierName");
    }
}

void Drv1C::autoOpenShift(quenor::OrletFiscalPrinter& printer, const InputParameters& parameters)
{
    autoOpenShift(printer, parameters.CashierName);
}

void Drv1C::autoOpenShift(quenor::OrletFiscalPrinter& printer, const CheckParameters& parameters)
{
    autoOpenShift(printer, parameters.CashierName);
}

void Drv1C::autoOpenShift(quenor::OrletFiscalPrinter& printer, const std::string& cashierName)
{
    quenor::NativeFiscalPrinter& native = *printer.nativePrinter();
    if (settings_.SyncTime) {
        const auto now = clock->wallNow();
        try {
            checkResult(printer, native.dateProgramm(now));
            checkResult(printer, native.dateConfirmation(now));
            checkResult(printer, native.timeProgramm(now));
        } catch (const std::exception&) {
            logger->error("Date/time setting failed!");
        }
    }
    writeCashierName(printer, cashierName);
    native.protocol().setTimeoutForCommand(openShiftCommand, openShiftTimeoutMs);
    checkShiftCommand(printer, native.openShift(), true);
    documentPrinted(printer);
}

std::chrono::milliseconds Drv1C::lostAnswerLimit(quenor::OrletFiscalPrinter& printer, uint16_t code) const
{
    return std::chrono::milliseconds(printer.nativePrinter()->protocol().timeoutForCommand(code)) + noAnswerLimit;
}

std::optional<Drv1C::LostAnswerReadings> Drv1C::askAfterLostAnswer(quenor::OrletFiscalPrinter& printer,
                                                                   uint16_t code, bool withStorage)
{
    quenor::NativeFiscalPrinter& native = *printer.nativePrinter();
    quenor::PrinterProtocol& protocol = native.protocol();
    const auto limit = lostAnswerLimit(printer, code);
    const auto start = clock->now();
    // No attempt outlives the limit: its connect and its reads get what is
    // left of it, not a whole timeout each.
    struct LimitLifted {
        quenor::PrinterProtocol& protocol;
        ~LimitLifted() { protocol.limitBudgetsUntil(std::nullopt); }
    } lifted{protocol};
    for (;;) {
        const auto left = limit - (clock->now() - start);
        if (left <= std::chrono::milliseconds(0)) {
            return std::nullopt;
        }
        protocol.limitBudgetsUntil(std::chrono::steady_clock::now() + left);
        LostAnswerReadings readings;
        int32_t result = -1;
        // Whatever keeps the device from answering (no connection, a name
        // that does not resolve, a reply that cannot be read) only means that
        // it cannot tell yet.
        try {
            native.close();
            result = native.open().result;
            if (result == 0) {
                readings.status = native.readLongStatus();
                result = readings.status.result;
                if (result == 0 && withStorage) {
                    readings.storage = native.getFsStatus();
                    result = readings.storage.result;
                }
            }
        } catch (const std::exception& e) {
            logger->warn("asking the device failed: {}", e.what());
            result = -1;
        }
        if (result == 0) {
            return readings;
        }
        if (clock->now() - start + pollPause > limit) {
            return std::nullopt;
        }
        logger->warn("the device does not answer yet ({}): asking again", result);
        clock->sleepFor(pollPause);
    }
}

Drv1C::LostAnswerReadings Drv1C::settleLostAnswer(quenor::OrletFiscalPrinter& printer,
                                                  const quenor::BaseResponse& reply, const LostAnswer& lost,
                                                  const std::function<bool(const LostAnswerReadings&)>& made)
{
    logger->error("{}", lost.asking);
    const auto readings = askAfterLostAnswer(printer, lost.code, lost.withStorage);
    if (!readings) {
        logger->error("{}", lost.silence);
        throw OutcomeUnknownException(lost.subject);
    }
    if (made(*readings)) {
        return *readings;
    }
    if (lost.raiseReply) {
        checkResult(printer, reply);
    }
    throw Exception(error_code::ioError);
}

// The shift command went out but no readable answer came back, so the device
// may have opened or closed the shift or not: it has when the shift is as the
// command would leave it.
void Drv1C::checkShiftCommand(quenor::OrletFiscalPrinter& printer, const quenor::BaseResponse& reply, bool open)
{
    if (!isOutcomeUnknown(reply.result)) {
        checkResult(printer, reply);
        return;
    }
    const char* const wanted = open ? "open" : "closed";
    const LostAnswer lost{
        open ? openShiftCommand : closeShiftCommand, false,
        fmt::format("shift command {:02X} unanswered ({}): asking the device whether the shift is {}", reply.code,
                    reply.result, wanted),
        fmt::format("the device does not answer: whether the shift is {} is unknown", wanted)};
    settleLostAnswer(printer, reply, lost, [&](const LostAnswerReadings& readings) {
        if ((readings.status.mode != modeShiftClosed) == open) {
            logger->info("the shift is {}: the command was executed", wanted);
            return true;
        }
        logger->error("the shift is still {}: the command was not executed", open ? "closed" : "open");
        return false;
    });
}

PrintModeField printModeFieldOf(int modelFamily)
{
    return modelFamily == 1 ? PrintModeField{3, 1, 18} : PrintModeField{17, 1, 7};
}

bool isPrintMode(uint64_t value) { return value <= 2; }

PrintModeGuard::PrintModeGuard(quenor::OrletFiscalPrinter& device, std::optional<bool> print,
                               PrintModeRestores& restores)
    : device(device), restores_(restores)
{
    const PrintModeField printModeField = printModeFieldOf(device.properties().modelFamily());
    table = printModeField.table;
    field = printModeField.field;
    row = printModeField.row;
    // A value an earlier guard failed to write back is the device's own
    // setting: it goes back before this operation looks at the field.
    restores_.restore(device);
    if (!print) {
        return;
    }
    quenor::DeviceTables& tables = *device.tables();
    uint64_t current = tables.readNumber(table, row, field, quenor::adminOperator);
    // Anything but a print mode is no value of this field (an answer meant
    // for another read, say): it is read once more, and never written back.
    if (!isPrintMode(current)) {
        restores_.logger().error("print mode field holds {}, which is no print mode: read again", current);
        current = tables.readNumber(table, row, field, quenor::adminOperator);
        if (!isPrintMode(current)) {
            restores_.logger().error("print mode field holds {} again: set for the document, not set back after it",
                                     current);
        }
    }
    // The value the operation needs, whatever the field holds: printing off
    // left behind by anything (a write-back that never reached the device, a
    // setting) must not swallow a document the host asked to print.
    const uint8_t wanted = *print ? printModeOn : printModeOff;
    if (current == wanted) {
        return;
    }
    tables.writeNumber(table, row, field, wanted, quenor::adminOperator);
    if (isPrintMode(current)) {
        oldValue = static_cast<uint8_t>(current);
        armed = true;
    }
}

PrintModeGuard::~PrintModeGuard()
{
    if (!armed) {
        return;
    }
    // A value the device refuses is not tried again; one that may not have
    // reached it is written before the device's next document.
    const PrintModeRestores::Pending value{table, row, field, oldValue};
    try {
        try {
            device.tables()->writeNumber(table, row, field, oldValue, quenor::adminOperator);
        } catch (const quenor::Exception& e) {
            restores_.writeBackFailed(device, value, e.code, e.what());
        } catch (const std::exception& e) {
            restores_.writeBackFailed(device, value, 0, e.what());
        }
    } catch (...) {
        // Nothing may leave the end of the scope it guards.
    }
}

} // namespace tarvelon
