/*
 * OrletFiscalPrinter ties a NativeFiscalPrinter to the device context, the DeviceTables and
 * DeviceProperties caches and an OFD sender. The constructor registers the printer with the
 * protocol and installs the print-line-room callback, and the destructor stops the sender and
 * undoes both. Most other methods send one or two commands through nativePrinter(), which first
 * reconnects when auto-reconnect is on. They turn device results into error texts, shift actions
 * or named table fields, with table access going through tables_.
 */
#include "core/device/orlet_fiscal_printer.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/errors/exception.hpp"
#include "core/ofd/fdo_sender.hpp"
#include "core/protocol/connection_parameters.hpp"
#include "core/protocol/helpers.hpp"
#include "toolkit/log/logging.hpp"
#include "toolkit/text/encodings.hpp"

namespace quenor {

namespace {

// Where the add-in keeps the names and texts it reaches by number.
constexpr uint8_t operatorsTable = 2;
// Rows of table 2 are operator numbers, so getCashierName reads row cashierOperator and
// getAdminName reads row adminOperator.
constexpr uint8_t operatorNameField = 2;

// Submode that the short status reports while a document is still printing; waitPrinting polls
// until it changes.
constexpr uint8_t submodePrinting = 5;
// Short-status mode that openShiftIfClosed takes as a closed shift.
constexpr uint8_t modeShiftClosed = 4;
// Result that waitPrinting returns when its deadline passes.
constexpr int32_t timeoutResult = -50;

// Shift state sources of openShiftIfClosed.
constexpr int32_t sourceFsStatus = 2;
constexpr int32_t sourceShortStatus = 22;

// Starts marked not valid with initialServicePassword; setOfdConfig replaces the whole
// configuration.
FDOSenderConfig defaultOfdConfig()
{
    FDOSenderConfig config;
    config.host = "localhost";
    config.port = 8080;
    config.timeout = 100;
    config.valid = false;
    config.password = OrletFiscalPrinter::initialServicePassword;
    return config;
}

} // namespace

// The tables and the sender receive *this before the constructor body runs; tables_ points at
// ownedTables_.
OrletFiscalPrinter::OrletFiscalPrinter(std::unique_ptr<NativeFiscalPrinter> native)
    : DeviceContext(adminOperator, false, 1000, 3, 1, initialCashierPassword, initialAdminPassword,
                    initialOperatorZeroPassword),
      native_(std::move(native)), ownedTables_(std::make_unique<DeviceTables>(*this)), tables_(ownedTables_.get()),
      ofdSender_(std::make_unique<FDOSenderService>(*this, defaultOfdConfig(), 15))
{
    if (native_) {
        // Both registrations are made under the native lock, the same lock the destructor takes to
        // undo them.
        auto guard = native_->lock();
        native_->protocol().setDeviceContext(this);
        native_->setPrintLineRoom([this](std::size_t fixedBytes) { return printLineRoom(fixedBytes); });
    }
}

OrletFiscalPrinter::~OrletFiscalPrinter()
{
    // The sender's thread uses this printer: it ends before anything else goes.
    ofdSender_->stop();
    // The command API may outlive this printer (it is shared): it must not
    // keep a way back to an object that is gone.
    if (native_) {
        auto guard = native_->lock();
        // Clears the context only if it still points here, so another printer registered on the
        // same native printer is left alone.
        if (native_->protocol().deviceContext() == this) {
            native_->protocol().setDeviceContext(nullptr);
        }
        native_->setPrintLineRoom({});
    }
}

// Throws 51 when no I/O layer fits the URI; the protocol is then chosen from the same string.
std::unique_ptr<OrletFiscalPrinter> OrletFiscalPrinter::createFromURI(const std::string& uri)
{
    auto io = createIoLayer(uri);
    if (!io) {
        throw Exception(51, "can't parse url");
    }
    auto protocol = getProtocolFromString(uri, std::move(io));
    auto native = std::make_unique<NativeFiscalPrinter>(std::move(protocol), false);
    return std::make_unique<OrletFiscalPrinter>(std::move(native));
}

// Reconnects as a side effect of this const getter when the link is down and auto-reconnect is on.
const std::shared_ptr<NativeFiscalPrinter>& OrletFiscalPrinter::nativePrinter() const
{
    if (native_ && !native_->protocol().isConnected() && const_cast<OrletFiscalPrinter*>(this)->getAutoReconnect()) {
        native_->open();
    }
    return native_;
}

// Loads any missing property group on every call, so it can send device commands and throw; once
// everything is cached it returns at once.
DeviceProperties& OrletFiscalPrinter::properties()
{
    properties_.loadProperties(*this);
    return properties_;
}

// Without bit 23 every line gets the default limit; with it, the line gets the command's free room
// after fixedBytes, with a negative value clamped to 0.
std::size_t OrletFiscalPrinter::printLineRoom(std::size_t fixedBytes)
{
    try {
        DeviceProperties& p = properties();
        if (!p.flagBit23()) {
            return PrintBasicLineCommand::defaultLimit;
        }
        const int64_t room = freeCommandSpace(fixedBytes);
        return room > 0 ? static_cast<std::size_t>(room) : 0;
    } catch (const std::exception&) {
        // Without the properties the line keeps the room every model has; the
        // command itself then reports what is wrong with the device.
        return PrintBasicLineCommand::defaultLimit;
    }
}

// The administrator becomes the operator when the two passwords are equal, otherwise the cashier;
// the matching password is then set on the native printer.
void OrletFiscalPrinter::applyPassword()
{
    setOperator(adminPassword() == cashierPassword() ? adminOperator : cashierOperator);
    int32_t password = 0;
    switch (getOperator()) {
    case operatorZero:
        password = operatorZeroPassword();
        break;
    case cashierOperator:
        password = cashierPassword();
        break;
    case adminOperator:
        password = adminPassword();
        break;
    default:
        return;
    }
    nativePrinter()->setPassword(password);
}

std::string OrletFiscalPrinter::localErrorText(int32_t code) const
{
    return getErrorText(code, getMessagesLanguage());
}

// Codes below 1, and every code on a device known not to describe errors, get the local text;
// before the model parameters are loaded the device is asked anyway. A device text is cached per
// code, but a failed request is not, so the device is asked again next time. Only the low byte is
// sent: code 300 is asked as 44.
std::string OrletFiscalPrinter::errorDescription(int32_t code)
{
    try {
        if (code < 1 || (properties_.isLoaded(DeviceProperties::modelParametersLoaded) &&
                         !properties_.supportsErrorDescription())) {
            return localErrorText(code);
        }
        {
            // The lock covers only the map, not the device request, so two threads may ask for the
            // same code at once; the later one overwrites the entry.
            std::lock_guard<std::mutex> guard(errorTextsMutex_);
            if (auto found = errorTexts_.find(code); found != errorTexts_.end()) {
                return found->second;
            }
        }
        const auto reply = nativePrinter()->getErrorDescription(static_cast<uint8_t>(code & 0xFF));
        if (reply.result != 0) {
            return localErrorText(code);
        }
        std::string text = ostrel::cp1251ToUtf8(reply.description);
        std::lock_guard<std::mutex> guard(errorTextsMutex_);
        errorTexts_[code] = text;
        return text;
    } catch (...) {
        return localErrorText(code);
    }
}

// With the model parameters unknown it defers to errorDescription; on a device that describes
// errors it first asks for the last error's text and falls back to errorDescription when that
// fails.
std::string OrletFiscalPrinter::describeLastError(int32_t code)
{
    try {
        if (!properties_.isLoaded(DeviceProperties::modelParametersLoaded)) {
            return errorDescription(code);
        }
        if (code > 0 && properties_.supportsErrorDescription()) {
            const auto reply = native_->getLastErrorDescription();
            if (reply.result == 0) {
                return ostrel::cp1251ToUtf8(reply.description);
            }
            return errorDescription(code);
        }
        return errorDescription(code);
    } catch (...) {
        return localErrorText(code);
    }
}

// Sleeps 100 ms before each status read, so even an idle device costs one pause. Returns 0 when
// the submode leaves printing, the status error when the read fails, or -50 once the deadline
// passes with the device still printing.
int32_t OrletFiscalPrinter::waitPrinting(std::chrono::milliseconds limit)
{
    const Deadline deadline(limit.count());
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto status = nativePrinter()->readShortStatus();
        if (status.result != 0 || status.submode != submodePrinting) {
            return status.result;
        }
        if (deadline.expired()) {
            auto logger = ostrel::getLogger(fmt::format("OrletFiscalPrinter_{}", static_cast<const void*>(this)));
            logger->error("printing has not ended within {}ms", limit.count());
            return timeoutResult;
        }
    }
}

// Returns true only when the chosen status shows a closed shift and the open command succeeds.
// Source 2 tests shiftState 0 in the FS status and source 22 tests mode 4 in the short status; any
// other source returns false without sending a command.
bool OrletFiscalPrinter::openShiftIfClosed(int32_t source)
{
    if (source == sourceFsStatus) {
        const auto status = nativePrinter()->getFsStatus();
        if (status.result != 0 || status.shiftState != 0) {
            return false;
        }
    } else if (source == sourceShortStatus) {
        const auto status = nativePrinter()->readShortStatus();
        if (status.result != 0 || status.mode != modeShiftClosed) {
            return false;
        }
    } else {
        return false;
    }
    if (nativePrinter()->openShift().result != 0) {
        return false;
    }
    // The shift is open once the device accepted the command; a wait that
    // ends badly afterwards does not undo that, so the caller must not try
    // to open it again.
    if (const int32_t printed = waitPrinting(); printed != 0) {
        auto logger = ostrel::getLogger(fmt::format("OrletFiscalPrinter_{}", static_cast<const void*>(this)));
        logger->warn("shift opened, waiting for its report ended with {}", printed);
    }
    return true;
}

// Row 1, field 1 of table 8 as a number, read with the administrator's password.
uint64_t OrletFiscalPrinter::getTable8Number() { return tables_->readNumber(8, 1, 1, adminOperator); }

std::string OrletFiscalPrinter::getCashierName()
{
    return tables_->readString(operatorsTable, cashierOperator, operatorNameField, adminOperator);
}

void OrletFiscalPrinter::setCashierName(const std::string& name)
{
    tables_->writeString(operatorsTable, cashierOperator, operatorNameField, name, adminOperator);
}

std::string OrletFiscalPrinter::getAdminName()
{
    return tables_->readString(operatorsTable, adminOperator, operatorNameField, adminOperator);
}

void OrletFiscalPrinter::setAdminName(const std::string& name)
{
    tables_->writeString(operatorsTable, adminOperator, operatorNameField, name, adminOperator);
}

// Field 1 of table 5 and field 2 of table 6 are read and written as text, field 1 of table 6 as a
// number, all as the administrator.
std::string OrletFiscalPrinter::getTable5Text(uint8_t row) { return tables_->readString(5, row, 1, adminOperator); }

void OrletFiscalPrinter::setTable5Text(uint8_t row, const std::string& text)
{
    tables_->writeString(5, row, 1, text, adminOperator);
}

std::string OrletFiscalPrinter::getTable6Text(uint8_t row) { return tables_->readString(6, row, 2, adminOperator); }

void OrletFiscalPrinter::setTable6Text(uint8_t row, const std::string& text)
{
    tables_->writeString(6, row, 2, text, adminOperator);
}

uint64_t OrletFiscalPrinter::getTable6Number(uint8_t row) { return tables_->readNumber(6, row, 1, adminOperator); }

// uint16_t caps the value before writeNumber checks it against the field width.
void OrletFiscalPrinter::setTable6Number(uint8_t row, uint16_t value)
{
    tables_->writeNumber(6, row, 1, value, adminOperator);
}

uint8_t OrletFiscalPrinter::getDeviceKind() { return 2; }

void OrletFiscalPrinter::emptyHook() {}

// Sets the interval first, then returns whatever start reports.
bool OrletFiscalPrinter::startOfdSender(uint64_t intervalSeconds)
{
    ofdSender_->setInterval(intervalSeconds);
    return ofdSender_->start();
}

void OrletFiscalPrinter::stopOfdSender() { ofdSender_->stop(); }

void OrletFiscalPrinter::setOfdConfig(const FDOSenderConfig& config) { ofdSender_->setConfig(config); }

FDOSenderConfig OrletFiscalPrinter::ofdConfig() { return ofdSender_->config(); }

// Does not trigger loading: with the model parameters not cached it returns an empty string, as it
// does for any read failure, so an empty result does not tell the two cases apart.
std::string OrletFiscalPrinter::fsTableValue()
{
    if (!properties_.isLoaded(DeviceProperties::modelParametersLoaded)) {
        return {};
    }
    try {
        return tables_->readString(properties_.fsTableNumber(), 1, 1, adminOperator);
    } catch (...) {
        return {};
    }
}

} // namespace quenor
