/*
 * Provides one call per device command. Each call builds the command with the current operator
 * password and executes it through the owned PrinterProtocol while holding the protocol's lock, so
 * the password and the print-line room are read and written under the same lock as every exchange.
 * Free helpers convert UTF-8 text and clock times into the device's forms before commands are
 * built. Some calls check their arguments first and return a refused record without sending
 * anything. At the end, small functors repeat table reads while the device reports it is still
 * printing, bounded by the protocol timeout, and pass the last reply to throwIfError.
 */
#include "core/commands/native_fiscal_printer.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "core/protocol/frame_v1.hpp"
#include "core/protocol/protocol_v1.hpp"
#include "toolkit/log/logging.hpp"
#include "toolkit/text/encodings.hpp"

namespace quenor {

namespace {

// Truncates to whole seconds and uses the reentrant localtime_r or localtime_s, which fill a tm
// owned by the caller instead of a shared static one.
std::tm localCalendar(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(when));
    std::tm broken{};
#if defined(QUENOR_WINDOWS)
    localtime_s(&broken, &t);
#else
    localtime_r(&t, &broken);
#endif
    return broken;
}

// A record refused before anything was sent.
template <typename Record>
Record refused(uint16_t code, int32_t result)
{
    // Only code and result are set, and every other field keeps its default. The caller therefore
    // sees a failure result although no exchange took place.
    Record record;
    record.code = code;
    record.result = result;
    return record;
}

} // namespace

// Used on printed and closing texts before they are built into commands; assignMark deliberately
// bypasses it.
std::string toDeviceText(const std::string& utf8) { return ostrel::utf8ToCp1251(utf8, ' '); }

DeviceDate deviceTime(std::chrono::system_clock::time_point when)
{
    const std::tm t = localCalendar(when);
    // The fields are ordered hour, minute, second.
    return {static_cast<uint8_t>(t.tm_hour), static_cast<uint8_t>(t.tm_min), static_cast<uint8_t>(t.tm_sec)};
}

DeviceDate deviceDate(std::chrono::system_clock::time_point when)
{
    const std::tm t = localCalendar(when);
    // tm_mon counts from 0 and tm_year from 1900. So a tm_mon of 2 is sent as 3, and a tm_year of
    // 125 is sent as 25, a two-digit year.
    return {static_cast<uint8_t>(t.tm_mday), static_cast<uint8_t>(t.tm_mon + 1), static_cast<uint8_t>(t.tm_year - 100)};
}

// The logger name embeds this object's address, which gives each instance its own logger.
NativeFiscalPrinter::NativeFiscalPrinter(std::unique_ptr<PrinterProtocol> protocol, bool connect)
    : protocol_(std::move(protocol)),
      logger_(ostrel::getLogger(fmt::format("NativeFiscalPrinter_{}", static_cast<const void*>(this))))
{
    // Rejecting a null protocol here lets every other method dereference protocol_ without a
    // check.
    if (!protocol_) {
        throw LogicException(-1, "NativeFiscalPrinter needs a protocol");
    }
    // When connect is false, connecting is left to open.
    if (connect) {
        protocol_->connect();
    }
}

NativeFiscalPrinter::~NativeFiscalPrinter()
{
    // Disconnects before the logger is released.
    protocol_->disconnect();
    logger_.reset();
}

BaseResponse NativeFiscalPrinter::open()
{
    BaseResponse record;
    record.code = 0xFFFF;
    // Sends no device command. The result is 0 when connect succeeds and -1 otherwise.
    record.result = protocol_->connect() ? 0 : -1;
    return record;
}

void NativeFiscalPrinter::close() { protocol_->disconnect(); }

int32_t NativeFiscalPrinter::password() const
{
    // Shares the lock that run holds while it reads operatorPassword_, so a password change cannot
    // land while a command is being built.
    auto guard = protocol_->lock();
    return operatorPassword_;
}

void NativeFiscalPrinter::setPassword(int32_t password)
{
    auto guard = protocol_->lock();
    operatorPassword_ = password;
}

void NativeFiscalPrinter::setPrintLineRoom(PrintLineRoom room)
{
    auto guard = protocol_->lock();
    printLineRoom_ = std::move(room);
}

// The limit is the room provider's answer, or defaultLimit when there is no provider. For
// ProtocolV1 it is capped at v1::maxBody minus fixedSize, and then raised to at least minimumText.
// Because max is applied last, minimumText wins even over the V1 cap.
std::size_t NativeFiscalPrinter::printLineLimit() const
{
    PrintLineRoom room;
    {
        auto guard = protocol_->lock();
        // Only the provider is copied under the lock; it is called after the guard is released.
        room = printLineRoom_;
    }
    // The room provider may load device properties, which take their own lock
    // before the command lock: it must run while the command lock is free.
    std::size_t limit = room ? room(PrintBasicLineCommand::fixedSize) : PrintBasicLineCommand::defaultLimit;
    // Under ProtocolV1 a frame body holds at most v1::maxBody bytes, so the text gets whatever
    // remains after fixedSize.
    if (dynamic_cast<const ProtocolV1*>(protocol_.get()) != nullptr) {
        limit = std::min(limit, v1::maxBody - PrintBasicLineCommand::fixedSize);
    }
    return std::max(limit, PrintBasicLineCommand::minimumText);
}

template <typename Command, typename... Args>
typename Command::Response NativeFiscalPrinter::run(Args&&... args)
{
    auto guard = protocol_->lock();
    const Command command(static_cast<uint32_t>(operatorPassword_), std::forward<Args>(args)...);
    return protocol_->execute(command);
}

template <typename Command>
BaseResponse NativeFiscalPrinter::runBorrowing(std::vector<uint8_t>& tlv)
{
    auto guard = protocol_->lock();
    Command command(static_cast<uint32_t>(operatorPassword_), std::move(tlv));
    // The bytes go back whatever the exchange did, an exception included.
    struct GiveBack {
        std::vector<uint8_t>& owner;
        std::vector<uint8_t>& lent;
        // Runs when the function exits, after the return value is built and before command and
        // guard are destroyed. The bytes therefore return while the lock is still held.
        ~GiveBack() { owner = std::move(lent); }
    } giveBack{tlv, command.tlvData};
    return protocol_->execute(command);
}

ReadShortStatusCommandFields NativeFiscalPrinter::readShortStatus() { return run<ReadShortStatusCommand>(); }

ReadLongStatusCommandFields NativeFiscalPrinter::readLongStatus() { return run<ReadLongStatusCommand>(); }

BaseOperatorNumberResponse NativeFiscalPrinter::printBasicLine(uint8_t flags, const std::string& text)
{
    // Computed before run takes the lock, because printLineLimit must call the room provider while
    // the lock is free.
    const std::size_t limit = printLineLimit();
    return run<PrintBasicLineCommand>(flags, toDeviceText(text), limit);
}

CashRegisterRequestCommand::Fields NativeFiscalPrinter::cashRegisterRequest(uint8_t registerNumber)
{
    // Widened to the 16-bit register number that the command takes.
    return run<CashRegisterRequestCommand>(uint16_t{registerNumber});
}

BaseResponse NativeFiscalPrinter::writeTable(uint8_t table, uint16_t row, uint8_t field, const std::string& text,
                                             int size)
{
    // A negative size is refused without any exchange.
    if (size < 0) {
        return refused<BaseResponse>(0x1E, -9);
    }
    return run<WriteTableCommand>(table, row, field, text, size);
}

BaseResponse NativeFiscalPrinter::writeTable(uint8_t table, uint16_t row, uint8_t field, uint64_t value, int size)
{
    // Refused without an exchange unless size is an accepted numeric width and value fits in that
    // width.
    if (!isTableNumberSize(size) || !fitsTableNumber(value, size)) {
        return refused<BaseResponse>(0x1E, -9);
    }
    return run<WriteTableCommand>(table, row, field, value, size);
}

ReadTableCommand::Fields NativeFiscalPrinter::readTable(uint8_t table, uint16_t row, uint8_t field, uint8_t isNumber,
                                                        int size)
{
    // A number needs an accepted numeric width, while a string needs only a non-negative size.
    if (isNumber ? !isTableNumberSize(size) : size < 0) {
        auto record = refused<ReadTableCommand::Fields>(0x1F, -9);
        // The refused record still tells the caller which kind of field and which size were
        // requested.
        record.isStringField = isNumber ? 0 : 1;
        record.size = size;
        return record;
    }
    return run<ReadTableCommand>(table, row, field, isNumber, size);
}

BaseResponse NativeFiscalPrinter::timeProgramm(TimePoint when)
{
    return run<TimeProgrammCommand>(deviceTime(when));
}

BaseResponse NativeFiscalPrinter::dateProgramm(TimePoint when)
{
    return run<DateProgrammCommand>(deviceDate(when));
}

BaseResponse NativeFiscalPrinter::dateConfirmation(TimePoint when)
{
    return run<DateConfirmationCommand>(deviceDate(when));
}

ReadFontParametrsCommand::Fields NativeFiscalPrinter::readFontParametrs(uint8_t fontNumber)
{
    return run<ReadFontParametrsCommand>(fontNumber);
}

BaseOperatorNumberResponse NativeFiscalPrinter::openCashDrawer(uint8_t drawerNumber)
{
    return run<OpenCashDrawerCommand>(drawerNumber);
}

TableStructureCommand::Fields NativeFiscalPrinter::tableStructure(uint8_t table)
{
    return run<TableStructureCommand>(table);
}

TableFieldStructureCommand::Fields NativeFiscalPrinter::tableFieldStructure(uint8_t table, uint8_t field)
{
    return run<TableFieldStructureCommand>(table, field);
}

BaseOperatorNumberResponse NativeFiscalPrinter::reportWithoutCleaning() { return run<ReportWithoutCleaningCommand>(); }

BaseOperatorNumberResponse NativeFiscalPrinter::reportWithCleaning() { return run<ReportWithCleaningCommand>(); }

BaseOperatorDocumentNumberResponse NativeFiscalPrinter::cashIn(uint64_t amount) { return run<CashInCommand>(amount); }

BaseOperatorDocumentNumberResponse NativeFiscalPrinter::cashOut(uint64_t amount)
{
    return run<CashOutCommand>(amount);
}

BaseOperatorNumberResponse NativeFiscalPrinter::finishDocument(uint8_t parameter)
{
    return run<FinishDocumentCommand>(parameter);
}

GetErrorDescriptionCommand::Fields NativeFiscalPrinter::getErrorDescription(uint8_t errorCode)
{
    auto guard = protocol_->lock();
    // These commands are built without run, so no operator password is passed to them.
    return protocol_->execute(GetErrorDescriptionCommand(errorCode));
}

GetErrorDescriptionCommand::Fields NativeFiscalPrinter::getLastErrorDescription()
{
    auto guard = protocol_->lock();
    return protocol_->execute(GetLastErrorDescriptionCommand());
}

BaseOperatorNumberResponse NativeFiscalPrinter::cancelCheck() { return run<CancelCheckCommand>(); }

BaseOperatorNumberResponse NativeFiscalPrinter::openCheck(uint8_t receiptType)
{
    return run<OpenCheckCommand>(receiptType);
}

BaseOperatorNumberResponse NativeFiscalPrinter::continuePrint() { return run<ContinuePrintCommand>(); }

BaseOperatorNumberResponse NativeFiscalPrinter::printBarcode(uint32_t low, uint8_t fifth)
{
    // low fills bits 0 to 31 and fifth fills bits 32 to 39. For example, low 0x12345678 with fifth
    // 0x9A gives 0x9A12345678.
    return run<PrintBarcodeCommand>(uint64_t{low} | (uint64_t{fifth} << 32));
}

BaseOperatorNumberResponse NativeFiscalPrinter::uploadData(uint8_t dataType, uint8_t blockNumber,
                                                           const std::vector<uint8_t>& data)
{
    return run<UploadDataCommand>(dataType, blockNumber, data);
}

Print2DBarcodeCommand::Fields NativeFiscalPrinter::print2DBarcode(uint8_t barcodeType, uint16_t dataLength,
                                                                  const std::array<uint8_t, 7>& parameters)
{
    return run<Print2DBarcodeCommand>(barcodeType, dataLength, parameters);
}

BaseOperatorNumberResponse NativeFiscalPrinter::openShift() { return run<OpenShiftCommand>(); }

GetDeviceModelWideCommandFields NativeFiscalPrinter::getDeviceModelWide()
{
    auto guard = protocol_->lock();
    return protocol_->execute(GetDeviceModelWideCommand());
}

GetDeviceModelCommandFields NativeFiscalPrinter::getDeviceModel()
{
    auto guard = protocol_->lock();
    return protocol_->execute(GetDeviceModelCommand());
}

GetFsStatusCommandFields NativeFiscalPrinter::getFsStatus() { return run<GetFsStatusCommand>(); }

GetFsDurationCommandFields NativeFiscalPrinter::getFsDuration() { return run<GetFsDurationCommand>(); }

BaseResponse NativeFiscalPrinter::cancelFsDocument() { return run<CancelFsDocumentCommand>(); }

FsFiscalResultsResponse NativeFiscalPrinter::getFsFiscalResults() { return run<GetFsFiscalResultsCommand>(); }

FindFiscalDocOnNumberCommand::Fields NativeFiscalPrinter::findFiscalDocOnNumber(uint32_t documentNumber)
{
    return run<FindFiscalDocOnNumberCommand>(documentNumber);
}

BaseResponse NativeFiscalPrinter::fsDocTLVWrite(const std::vector<uint8_t>& tlv)
{
    // A const vector is copied into the command, which leaves the caller's bytes untouched. A
    // non-const lvalue selects the borrowing overload below instead.
    return run<FsDocTLVWriteCommand>(tlv);
}

BaseResponse NativeFiscalPrinter::fsDocTLVWrite(std::vector<uint8_t>& tlv)
{
    // Lends the bytes instead of copying them, and gets them back on return or on an exception.
    return runBorrowing<FsDocTLVWriteCommand>(tlv);
}

GetFsBufferDataCommandFields NativeFiscalPrinter::getFsBufferData() { return run<GetFsBufferDataCommand>(); }

GetFsBufferBlockCommand::Fields NativeFiscalPrinter::getFsBufferBlock(uint16_t offset, uint8_t size)
{
    return run<GetFsBufferBlockCommand>(offset, size);
}

StartWriteFsDataCommand::Fields NativeFiscalPrinter::startWriteFsData(uint16_t size)
{
    return run<StartWriteFsDataCommand>(size);
}

BaseResponse NativeFiscalPrinter::writeFsData(uint16_t offset, uint8_t size, const std::vector<uint8_t>& data)
{
    return run<WriteFsDataCommand>(offset, size, data);
}

BaseResponse NativeFiscalPrinter::startCorrectionReceipt() { return run<StartCorrectionReceiptCommand>(); }

GenerateFsCalculationReportCommand::Fields NativeFiscalPrinter::generateFsCalculationReport()
{
    return run<GenerateFsCalculationReportCommand>();
}

GetInfoExchangeStatusCommandFields NativeFiscalPrinter::getInfoExchangeStatus()
{
    return run<GetInfoExchangeStatusCommand>();
}

GetSessionParametrsCommandFields NativeFiscalPrinter::getSessionParametrs() { return run<GetSessionParametrsCommand>(); }

BaseResponse NativeFiscalPrinter::startShiftClosing() { return run<StartShiftClosingCommand>(); }

CloseFsCheckExCommand::Fields NativeFiscalPrinter::closeFsCheckEx(const std::array<uint64_t, 16>& sums, uint8_t byte80,
                                                                  const std::array<uint64_t, 6>& taxSums,
                                                                  uint8_t taxSystem, const std::string& text)
{
    // The lock is taken here and again inside run, and the text conversion runs while the lock is
    // held.
    auto guard = protocol_->lock();
    return run<CloseFsCheckExCommand>(sums, byte80, taxSums, taxSystem, toDeviceText(text));
}

BaseResponse NativeFiscalPrinter::fsOperateV2(uint8_t operationType, uint64_t quantity, uint64_t price,
                                              uint64_t amount, uint64_t taxAmount, uint8_t tax, uint8_t department,
                                              uint8_t paymentMethod, uint8_t paymentItem, const std::string& text)
{
    // Takes the lock before run in the same way closeFsCheckEx does, with the text converted while
    // it is held.
    auto guard = protocol_->lock();
    return run<OperateV2Command>(operationType, quantity, price, amount, taxAmount, tax, department, paymentMethod,
                                 paymentItem, toDeviceText(text));
}

GenerateFsCorrectionReceipt2Command::Fields
NativeFiscalPrinter::generateFsCorrectionReceipt2(uint8_t correctionType, uint8_t operationType,
                                                  const std::array<uint64_t, 12>& sums, uint8_t taxSystem)
{
    return run<GenerateFsCorrectionReceipt2Command>(correctionType, operationType, sums, taxSystem);
}

BaseResponse NativeFiscalPrinter::fsOperationTLVWrite(const std::vector<uint8_t>& tlv)
{
    // Copies tlv into the command, as the const fsDocTLVWrite overload does.
    return run<FsOperationTLVWriteCommand>(tlv);
}

BaseResponse NativeFiscalPrinter::fsOperationTLVWrite(std::vector<uint8_t>& tlv)
{
    return runBorrowing<FsOperationTLVWriteCommand>(tlv);
}

CheckMarkingItemCommand::FFD_1_2_Answer NativeFiscalPrinter::checkMarkingItem(uint8_t plannedStatus,
                                                                              uint8_t checkMode,
                                                                              const std::vector<uint8_t>& markingCode,
                                                                              const std::vector<uint8_t>& tlv)
{
    return run<CheckMarkingItemCommand>(plannedStatus, checkMode, markingCode, tlv);
}

AssignMarkCommand::Fields NativeFiscalPrinter::assignMark(const std::string& markingCode, uint8_t flag)
{
    // A marking code is raw bytes (GS separators, any byte value): converting it
    // as text would change the code the fiscal storage signs.
    return run<AssignMarkCommand>(markingCode, flag);
}

AcceptOrDeclineMarkingCodeCommand::Fields NativeFiscalPrinter::acceptOrDeclineMarkingCode(uint8_t accept)
{
    return run<AcceptOrDeclineMarkingCodeCommand>(accept);
}

CloseFsCheckEx3Command::Fields NativeFiscalPrinter::closeFsCheckEx3(const std::array<uint64_t, 16>& sums,
                                                                    uint8_t byte80,
                                                                    const std::array<uint64_t, 10>& taxSums,
                                                                    uint8_t taxSystem, const std::string& text)
{
    auto guard = protocol_->lock();
    return run<CloseFsCheckEx3Command>(sums, byte80, taxSums, taxSystem, toDeviceText(text));
}

GenerateFsCorrectionReceipt3Command::Fields
NativeFiscalPrinter::generateFsCorrectionReceipt3(uint8_t correctionType, uint8_t operationType,
                                                  const std::array<uint64_t, 16>& sums, uint8_t taxSystem)
{
    return run<GenerateFsCorrectionReceipt3Command>(correctionType, operationType, sums, taxSystem);
}

ProtocolRiderCommand::Fields NativeFiscalPrinter::protocolRider(const uint8_t* begin, const uint8_t* end)
{
    auto guard = protocol_->lock();
    // end - begin gives the length, so end must not come before begin and both must point into the
    // same buffer.
    const ProtocolRiderCommand command(begin, static_cast<std::size_t>(end - begin));
    return protocol_->execute(command);
}

namespace {

// The result the device returns while it is still printing; repeatWhilePrinting retries on this
// value.
constexpr int32_t stillPrinting = 80;

// Repeats `send` while the device answers that it is still printing. The
// device answers each try, so the loop is bounded by the protocol's command
// timeout counted from the first try rather than left to run forever on a
// device stuck in printing.
template <typename Send>
auto repeatWhilePrinting(NativeFiscalPrinter& printer, Send send)
{
    // The deadline starts before the first try, so one timeout bounds the whole retry loop rather
    // than each try.
    const Deadline deadline(printer.protocol().timeout());
    auto reply = send();
    while (reply.result == stillPrinting && !deadline.expired()) {
        reply = send();
    }
    // The last reply goes to throwIfError whether the loop ended on a different result or on an
    // expired deadline.
    reply.throwIfError();
    return reply;
}

} // namespace

ReadTableCommand::Fields ReadTableFieldValue::operator()(NativeFiscalPrinter& printer, uint8_t table, uint16_t row,
                                                         uint8_t field,
                                                         const TableFieldStructureCommand::Fields& structure) const
{
    // Field type 0 is read as a number and any other type as a string, using the size that the
    // structure reply gave.
    const uint8_t isNumber = structure.type == 0 ? 1 : 0;
    return repeatWhilePrinting(printer,
                               [&] { return printer.readTable(table, row, field, isNumber, structure.size); });
}

TableStructureCommand::Fields ReadTableStructure::operator()(NativeFiscalPrinter& printer, uint8_t table) const
{
    // Structure reads retry while the device is printing, exactly as value reads do.
    return repeatWhilePrinting(printer, [&] { return printer.tableStructure(table); });
}

TableFieldStructureCommand::Fields ReadTableFieldStructure::operator()(NativeFiscalPrinter& printer, uint8_t table,
                                                                       uint8_t field) const
{
    // A single call with no retry and no throwIfError; the reply's result is left for the caller
    // to check.
    return printer.tableFieldStructure(table, field);
}

} // namespace quenor
