#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/fwd.h>

#include "core/commands/fs_commands.hpp"
#include "core/commands/marking_commands.hpp"
#include "core/commands/receipt_commands.hpp"
#include "core/commands/status_commands.hpp"
#include "core/commands/table_commands.hpp"
#include "core/protocol/printer_protocol.hpp"

namespace quenor {

// The typed command API of one device: one method per device command, each
// run under the device lock with the current operator password.
class NativeFiscalPrinter {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    // Room for the text of a printed line whose fixed part (code, password,
    // flags) takes `fixedBytes`; the printer object answers it from the device
    // properties. It is asked before the device lock is taken.
    using PrintLineRoom = std::function<std::size_t(std::size_t fixedBytes)>;

    // The password used until setPassword: the cashier's factory default.
    static constexpr int32_t initialPassword = 1;

    NativeFiscalPrinter(std::unique_ptr<PrinterProtocol> protocol, bool connect);
    ~NativeFiscalPrinter();
    NativeFiscalPrinter(const NativeFiscalPrinter&) = delete;
    NativeFiscalPrinter& operator=(const NativeFiscalPrinter&) = delete;

    BaseResponse open();
    void close();
    int32_t password() const;
    void setPassword(int32_t password);
    void setPrintLineRoom(PrintLineRoom room);

    PrinterProtocol& protocol() const { return *protocol_; }
    std::unique_lock<std::recursive_mutex> lock() const { return protocol_->lock(); }

    ReadShortStatusCommandFields readShortStatus();
    ReadLongStatusCommandFields readLongStatus();
    BaseOperatorNumberResponse printBasicLine(uint8_t flags, const std::string& text);
    CashRegisterRequestCommand::Fields cashRegisterRequest(uint8_t registerNumber);
    BaseResponse writeTable(uint8_t table, uint16_t row, uint8_t field, const std::string& text, int size);
    BaseResponse writeTable(uint8_t table, uint16_t row, uint8_t field, uint64_t value, int size);
    ReadTableCommand::Fields readTable(uint8_t table, uint16_t row, uint8_t field, uint8_t isNumber, int size);
    BaseResponse timeProgramm(TimePoint when);
    BaseResponse dateProgramm(TimePoint when);
    BaseResponse dateConfirmation(TimePoint when);
    ReadFontParametrsCommand::Fields readFontParametrs(uint8_t fontNumber);
    BaseOperatorNumberResponse openCashDrawer(uint8_t drawerNumber);
    TableStructureCommand::Fields tableStructure(uint8_t table);
    TableFieldStructureCommand::Fields tableFieldStructure(uint8_t table, uint8_t field);
    BaseOperatorNumberResponse reportWithoutCleaning();
    BaseOperatorNumberResponse reportWithCleaning();
    BaseOperatorDocumentNumberResponse cashIn(uint64_t amount);
    BaseOperatorDocumentNumberResponse cashOut(uint64_t amount);
    BaseOperatorNumberResponse finishDocument(uint8_t parameter);
    GetErrorDescriptionCommand::Fields getErrorDescription(uint8_t errorCode);
    GetErrorDescriptionCommand::Fields getLastErrorDescription();
    BaseOperatorNumberResponse cancelCheck();
    BaseOperatorNumberResponse openCheck(uint8_t receiptType);
    BaseOperatorNumberResponse continuePrint();
    BaseOperatorNumberResponse printBarcode(uint32_t low, uint8_t fifth);
    BaseOperatorNumberResponse uploadData(uint8_t dataType, uint8_t blockNumber, const std::vector<uint8_t>& data);
    Print2DBarcodeCommand::Fields print2DBarcode(uint8_t barcodeType, uint16_t dataLength,
                                                 const std::array<uint8_t, 7>& parameters);
    BaseOperatorNumberResponse openShift();
    GetDeviceModelWideCommandFields getDeviceModelWide();
    GetDeviceModelCommandFields getDeviceModel();
    GetFsStatusCommandFields getFsStatus();
    GetFsDurationCommandFields getFsDuration();
    BaseResponse cancelFsDocument();
    FsFiscalResultsResponse getFsFiscalResults();
    FindFiscalDocOnNumberCommand::Fields findFiscalDocOnNumber(uint32_t documentNumber);
    BaseResponse fsDocTLVWrite(const std::vector<uint8_t>& tlv);
    // The same without a copy: the command borrows the bytes and hands them
    // back, so a caller can keep one buffer for all its items.
    BaseResponse fsDocTLVWrite(std::vector<uint8_t>& tlv);
    GetFsBufferDataCommandFields getFsBufferData();
    GetFsBufferBlockCommand::Fields getFsBufferBlock(uint16_t offset, uint8_t size);
    StartWriteFsDataCommand::Fields startWriteFsData(uint16_t size);
    BaseResponse writeFsData(uint16_t offset, uint8_t size, const std::vector<uint8_t>& data);
    BaseResponse startCorrectionReceipt();
    GenerateFsCalculationReportCommand::Fields generateFsCalculationReport();
    GetInfoExchangeStatusCommandFields getInfoExchangeStatus();
    GetSessionParametrsCommandFields getSessionParametrs();
    BaseResponse startShiftClosing();
    CloseFsCheckExCommand::Fields closeFsCheckEx(const std::array<uint64_t, 16>& sums, uint8_t byte80,
                                                 const std::array<uint64_t, 6>& taxSums, uint8_t taxSystem,
                                                 const std::string& text);
    BaseResponse fsOperateV2(uint8_t operationType, uint64_t quantity, uint64_t price, uint64_t amount,
                             uint64_t taxAmount, uint8_t tax, uint8_t department, uint8_t paymentMethod,
                             uint8_t paymentItem, const std::string& text);
    GenerateFsCorrectionReceipt2Command::Fields generateFsCorrectionReceipt2(uint8_t correctionType,
                                                                             uint8_t operationType,
                                                                             const std::array<uint64_t, 12>& sums,
                                                                             uint8_t taxSystem);
    BaseResponse fsOperationTLVWrite(const std::vector<uint8_t>& tlv);
    // Borrows the bytes like fsDocTLVWrite.
    BaseResponse fsOperationTLVWrite(std::vector<uint8_t>& tlv);
    CheckMarkingItemCommand::FFD_1_2_Answer checkMarkingItem(uint8_t plannedStatus, uint8_t checkMode,
                                                             const std::vector<uint8_t>& markingCode,
                                                             const std::vector<uint8_t>& tlv);
    // The marking code's bytes go to the device unchanged.
    AssignMarkCommand::Fields assignMark(const std::string& markingCode, uint8_t flag);
    AcceptOrDeclineMarkingCodeCommand::Fields acceptOrDeclineMarkingCode(uint8_t accept);
    CloseFsCheckEx3Command::Fields closeFsCheckEx3(const std::array<uint64_t, 16>& sums, uint8_t byte80,
                                                   const std::array<uint64_t, 10>& taxSums, uint8_t taxSystem,
                                                   const std::string& text);
    GenerateFsCorrectionReceipt3Command::Fields generateFsCorrectionReceipt3(uint8_t correctionType,
                                                                             uint8_t operationType,
                                                                             const std::array<uint64_t, 16>& sums,
                                                                             uint8_t taxSystem);
    ProtocolRiderCommand::Fields protocolRider(const uint8_t* begin, const uint8_t* end);

    // The text room of a printed line on this device and protocol.
    std::size_t printLineLimit() const;

private:
    // Builds the command under the lock with the current password and runs it.
    template <typename Command, typename... Args>
    typename Command::Response run(Args&&... args);
    // Runs a TLV-writing command on `tlv`'s bytes and gives them back.
    template <typename Command>
    BaseResponse runBorrowing(std::vector<uint8_t>& tlv);

    std::unique_ptr<PrinterProtocol> protocol_;
    int32_t operatorPassword_ = initialPassword;
    std::shared_ptr<spdlog::logger> logger_;
    PrintLineRoom printLineRoom_;
};

// UTF-8 to the device code page; a character the code page lacks becomes a space.
std::string toDeviceText(const std::string& utf8);
// Local calendar time of the whole seconds of `when`: {hour, minute, second}
// and {day, month, year minus 2000}.
DeviceDate deviceTime(std::chrono::system_clock::time_point when);
DeviceDate deviceDate(std::chrono::system_clock::time_point when);

// Table reads that repeat while the device answers 80 (still printing), then
// raise any other non-zero result.
struct ReadTableFieldValue {
    ReadTableCommand::Fields operator()(NativeFiscalPrinter& printer, uint8_t table, uint16_t row, uint8_t field,
                                        const TableFieldStructureCommand::Fields& structure) const;
};

struct ReadTableStructure {
    TableStructureCommand::Fields operator()(NativeFiscalPrinter& printer, uint8_t table) const;
};

// Sends 0x2E once; the caller tests the result.
struct ReadTableFieldStructure {
    TableFieldStructureCommand::Fields operator()(NativeFiscalPrinter& printer, uint8_t table, uint8_t field) const;
};

} // namespace quenor
