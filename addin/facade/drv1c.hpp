#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "addin/errors/addin_exception.hpp"
#include "addin/facade/facade_clock.hpp"
#include "addin/xml/input_documents.hpp"
#include "addin/xml/output_documents.hpp"
#include "core/device/orlet_fiscal_printer.hpp"
#include "core/tlv/tlv.hpp"

// The driver facade behind the methods of the equipment standard: the settings
// the host sets, the devices it opened, and the device operations the methods
// turn into. Each group of operations lives in its own source file:
//   drv1c_settings.cpp     settings, connection URI, open devices, result check
//   drv1c_marking.cpp      marking-code sessions and checks
//   drv1c_attributes.cpp   fiscal attributes of receipts and positions
//   drv1c_preparation.cpp  print wait, cancel, print mode, cashier, shift opening
//   drv1c_receipts.cpp     receipts and correction receipts, the position printer
//   drv1c_operations.cpp   shifts, reports, status, cash, drawer, line length
//   drv1c_settings_page.cpp  settings page, driver description, device test
// A further group adds its section below and a source file of its own.
namespace tarvelon {

// The marking codes registered on one open device since the host last opened
// a registration session there.
struct KmSession {
    std::vector<ByteString> codes;
    // The fiscal-data format version the session assumes: 1 FFD 1.0, 2 FFD 1.05,
    // 3 FFD 1.1, 4 FFD 1.2. A receipt puts the device's own into its copy.
    int32_t formatVersion = 4;
};

// What decides whether the marking and product codes of a receipt's positions
// can go to the device, known before anything is sent: the registration
// session, which sets the flag a marking code travels with, and the longest
// request body of the connection's wire protocol.
struct CodeRoom {
    const KmSession& session;
    std::size_t maxRequestBody;
};

// Print-mode values that a guard could not set back because its write never
// reached the device (the connection broke, the answer went missing). The
// next document of that device writes them first, whichever operation it is,
// and so do Open and Close; a value the device refuses is dropped, never
// retried, and a value that still cannot be written never fails the
// operation that tries it.
// A pending value belongs to the device, not to one open handle of it: it is
// kept under the device's connection and factory number, in memory and in a
// small file beside the log, so that it outlives a Close, a second Init and a
// restart of the host.
// The file is outside input (edited by hand, damaged, written by another
// program): nothing kept, from the file or from a guard, is ever written but a
// print mode into the print-mode field of the device's own family.
class PrintModeRestores {
public:
    struct Pending {
        uint8_t table = 0;
        uint8_t row = 0;
        uint8_t field = 0;
        uint8_t value = 0;
    };

    // `storePath`: the file that keeps the values between processes; empty:
    // they are kept in memory only.
    PrintModeRestores(std::shared_ptr<spdlog::logger> logger, std::string storePath);

    // The file beside the log: in the log file's folder, or in that of the
    // default log path when the log goes nowhere.
    static std::string defaultStorePath();

    // An open handle of the device reached through `uri`; until it is
    // attached a handle stands for a device of its own.
    void attach(const quenor::OrletFiscalPrinter& device, const std::string& uri);
    // The handle is closed; what is pending for its device stays.
    void detach(const quenor::OrletFiscalPrinter& device);
    // The guard's write-back failed with `error` (the driver's or the
    // device's result): kept when the write may not have reached the device,
    // dropped when the device refused it.
    void writeBackFailed(quenor::OrletFiscalPrinter& device, const Pending& pending, int32_t error,
                         const char* why);
    // Writes the value pending for `device`, if any, and forgets it once
    // written or refused. Never raises: a value that still cannot be written
    // is logged and kept for the next document.
    void restore(quenor::OrletFiscalPrinter& device);
    // The value pending for `device`.
    std::optional<Pending> pending(quenor::OrletFiscalPrinter& device);
    bool has(quenor::OrletFiscalPrinter& device) { return pending(device).has_value(); }
    spdlog::logger& logger() const { return *logger_; }

private:
    // "<connection>|<factory number>", or empty when the device's factory
    // number cannot be read now.
    std::string keyOf(quenor::OrletFiscalPrinter& device);
    // The device's connection as attach made it, or its handle's own name.
    std::string connectionOf(const quenor::OrletFiscalPrinter& device) const;
    // The entry pending for `device` (its key in `key`), or the map's end.
    std::unordered_map<std::string, Pending>::iterator find(quenor::OrletFiscalPrinter& device, std::string& key);
    void load();
    // Sets (or, without a value, removes) the entry of `key` in memory and in
    // the file, keeping what another process wrote there meanwhile.
    void store(const std::string& key, const std::optional<Pending>& value);

    std::shared_ptr<spdlog::logger> logger_;
    std::string storePath_;
    bool loaded_ = false;
    // Each attached handle's connection: its URI without the query (which
    // holds settings, not the address) and without user information.
    std::unordered_map<const quenor::OrletFiscalPrinter*, std::string> connections_;
    std::unordered_map<std::string, Pending> pending_;
};

// A fiscal position in the device's units, as the fiscal-string command takes it.
struct PreparedPosition {
    // The position as the package gives it: its name, marking code and
    // fiscal attributes go to the device from there.
    const FiscalString* position = nullptr;
    uint64_t quantity = 0; // millionths
    uint64_t price = 0;    // hundredths, as the three amounts below
    uint64_t amount = 0;
    uint64_t vatAmount = 0;
    // What the position adds to the sum of its VAT code (vatSums[vatIndex]):
    // its VAT amount, or its whole amount for a position without VAT.
    uint64_t vatShare = 0;
    uint8_t vatIndex = 0; // VAT code - 1
    uint8_t taxByte = 0;
    uint8_t department = 0;
    uint8_t paymentMethod = 0;
    uint8_t calculationSubject = 0;
};

// A check package in the device's units: what its receipt's commands send, as
// they send it.
struct PreparedReceipt {
    // One per FiscalString of the package, in order; none on the one-command
    // correction road, which takes no more of a position than its VAT.
    std::vector<PreparedPosition> positions;
    // The payments as the close takes them: cash, electronic, eleven zeros,
    // prepayment, postpayment, barter.
    std::array<uint64_t, 16> payments{};
    // The sums per VAT code of all positions; element i belongs to code i + 1.
    std::array<uint64_t, 10> vatSums{};
    // The receipt's total: the sum of its positions' amounts, or, for the
    // one-command correction, of its payments.
    uint64_t total = 0;
    // 1 shifted left by TaxationSystem.
    uint8_t taxationSystem = 0;
};

// Results of an exchange that leave open whether the device executed the
// command: no answer, an answer too short to read, an answer to another code.
inline bool isOutcomeUnknown(int32_t result) { return result == -1 || result == -9 || result == -11; }

class Drv1C {
public:
    static constexpr const char* version = "1.2.14.228";
    static constexpr int standardMajor = 4;
    static constexpr int standardMinor = 1;

    // Values of the settings that the host normally sets from the settings page
    // before the first Open; until then they hold the page's defaults.
    static constexpr int32_t defaultTcpPort = 7778;
    static constexpr int32_t defaultBaudrate = 1;
    static constexpr int32_t defaultTimeout = 10000;
    static constexpr int32_t defaultAdminPassword = 30;

    // Connection types.
    static constexpr int32_t serialConnection = 0;
    static constexpr int32_t tcpConnection = 1;
    static constexpr int32_t bluetoothConnection = 2;
    static constexpr int32_t fullUriConnection = 255;

    // A T1F14 of this value leaves the device's field alone.
    static constexpr uint8_t keepT1F14 = 255;

    // The waits of waitPrintComplete: a device that does not answer is given
    // this long, and printing (a non-zero submode) at most printWaitLimit.
    static constexpr std::chrono::seconds noAnswerLimit{15};
    static constexpr std::chrono::milliseconds printWaitLimit = quenor::OrletFiscalPrinter::printWaitLimit;
    static constexpr std::chrono::seconds pollPause{1};

    // The timeout of the shift-opening command once a shift was opened by a receipt.
    static constexpr int64_t openShiftTimeoutMs = 50000;

    // `connection` is the host's connection object; it is kept and never called.
    // Without `clock` the facade uses the system's clocks.
    explicit Drv1C(void* connection, std::shared_ptr<FacadeClock> clock = nullptr);
    ~Drv1C();
    Drv1C(const Drv1C&) = delete;
    Drv1C& operator=(const Drv1C&) = delete;

    // ---- settings, connection URI and open devices (drv1c_settings.cpp) ----

    void setParameter(const std::string& name, const std::string& value);
    // A literal text is a text, not a boolean.
    void setParameter(const std::string& name, const char* value) { setParameter(name, std::string(value)); }
    void setParameter(const std::string& name, int32_t value);
    void setParameter(const std::string& name, bool value);

    std::string makeConnectionUri() const;
    // Connects a device with the current settings and answers its id as text.
    std::string open();
    bool close(const std::string& deviceId);
    // The open device of an id (error 4 when there is none); it stays owned here.
    quenor::OrletFiscalPrinter& getDevice(const std::string& deviceId);
    // Raises the add-in error of a reply whose result is not 0.
    void checkResult(quenor::OrletFiscalPrinter& printer, const quenor::BaseResponse& reply);
    // Sends a raw command given in base64 and answers the reply's data in base64.
    std::string orletDeviceIOControl(const std::string& deviceId, const std::string& command);

    // ---- marking codes (drv1c_marking.cpp) ----

    KmSession getKmSession(const std::string& deviceId) const;
    bool openSessionRegistrationKM(const std::string& deviceId);
    RequestKMResult requestKM(const std::string& deviceId, const RequestKM& request);
    // The result of the last RequestKM on that device.
    ProcessingKMResult getProcessingKMResult(const std::string& deviceId) const;
    void confirmKM(const std::string& deviceId, const std::string& guid, int32_t confirmationType);
    // Hands a code to the device for the current position; an empty code sends
    // nothing. `attribute` names the code in the error of one that is too long.
    void assignMarkingCode(quenor::OrletFiscalPrinter& printer, const ByteString& code, uint8_t flag,
                           std::string_view attribute = "MarkingCode");

    // ---- fiscal attributes (drv1c_attributes.cpp) ----

    void sendDocTextTag(quenor::OrletFiscalPrinter& printer, uint16_t tag, const std::string& text);
    void sendDocByteTag(quenor::OrletFiscalPrinter& printer, uint16_t tag, uint8_t value);
    void sendDocTimeTag(quenor::OrletFiscalPrinter& printer, uint16_t tag, int64_t unixTime);
    void sendOperationTextTag(quenor::OrletFiscalPrinter& printer, uint16_t tag, const std::string& text);
    void sendOperationByteTag(quenor::OrletFiscalPrinter& printer, uint16_t tag, uint8_t value);
    void sendOperationVlnTag(quenor::OrletFiscalPrinter& printer, uint16_t tag, uint64_t value);
    void sendCheckTags(quenor::OrletFiscalPrinter& printer, const CheckParameters& parameters, bool correction,
                       const KmSession& session);
    void sendPositionTags(quenor::OrletFiscalPrinter& printer, const FiscalString& position,
                          const KmSession& session);
    static void addIndustryAttribute(quenor::tlv::Stlv& item, const IndustryAttribute& attribute);

    // ---- device preparation (drv1c_preparation.cpp) ----

    // Waits until the device has finished printing and answers its mode.
    uint8_t waitPrintComplete(quenor::OrletFiscalPrinter& printer);
    // The print wait after a document the device has made, which nothing may
    // fail any more: a failure is logged ("Document printing failed!") and
    // answered false.
    bool documentPrinted(quenor::OrletFiscalPrinter& printer);
    // Cancels a receipt or fiscal-storage document left open.
    void cancelCheck(quenor::OrletFiscalPrinter& printer);
    void writeCashierName(quenor::OrletFiscalPrinter& printer, const std::string& name);
    // Refuses (error 10, CashierName) a name longer than the device's field,
    // before the operation writes anything to the device.
    void checkCashierName(quenor::OrletFiscalPrinter& printer, const std::string& name);
    // What a document other than a receipt starts with: a receipt left open
    // by an earlier failure is cancelled, printing is waited for, and the
    // cashier's name is checked and written.
    void startDocument(quenor::OrletFiscalPrinter& printer, const std::string& cashierName);
    void autoOpenShift(quenor::OrletFiscalPrinter& printer, const InputParameters& parameters);
    void autoOpenShift(quenor::OrletFiscalPrinter& printer, const CheckParameters& parameters);

    // ---- receipts (drv1c_receipts.cpp) ----

    DocumentOutput processCheck(const std::string& deviceId, bool electronic, const CheckPackage& package);
    DocumentOutput processCorrectionCheck(const std::string& deviceId, bool electronic, const CheckPackage& package);
    // Forms one receipt on the device: made once or not at all. A receipt that
    // fails before its close is cancelled; one whose close went unanswered is
    // looked up on the device (see closeCheck).
    DocumentOutput processReceipt(const std::string& deviceId, bool electronic, bool correction,
                                  const CheckPackage& package);
    // The check package in the device's units, each value converted once and
    // checked, before anything of the receipt is sent (see PreparedReceipt).
    // `oldCorrection`: the package goes the one-command correction road,
    // which takes only the VAT of its positions and has no total of them to
    // check the payments against. Raises InvalidAttributeException naming
    // what the device cannot take or would refuse the close for (a position
    // attribute number that holds none raises its conversion's error, as
    // when it is sent). The values of what the device's format version
    // decides are checked apart, once that is known.
    // `codes`: what the positions' marking and product codes must fit.
    static PreparedReceipt prepareReceipt(const CheckPackage& package, bool oldCorrection, const CodeRoom& codes);
    // Prints text lines and barcodes in order and registers each FiscalString
    // among them with its prepared values: `fiscal` holds one per FiscalString
    // of `positions`, in order, as prepareReceipt made them.
    void printPositions(quenor::OrletFiscalPrinter& printer, const std::vector<Position>& positions,
                        std::span<const PreparedPosition> fiscal, const KmSession& session);
    // The same for a text document: a FiscalString is skipped unless
    // `fiscalAllowed`, and then registered as prepared on its own.
    void printPositions(quenor::OrletFiscalPrinter& printer, const std::vector<Position>& positions,
                        bool fiscalAllowed, const KmSession& session);
    // Registers one position with its prepared values and adds its VAT share
    // to `vatSums`.
    void printFiscalString(quenor::OrletFiscalPrinter& printer, const PreparedPosition& position,
                           const KmSession& session);
    // The VAT code 1 to 10 of a VATRate text; InvalidAttributeException
    // "VATRate" for any other text.
    static int vatRateCode(const std::string& vatRate);
    // Closes the open receipt with the prepared payments and the VAT sums of
    // the positions sent, and answers the device's reply. A refusal raises; a
    // reply that leaves the outcome unknown (no answer, a short or a foreign
    // one) is answered unchecked, for the caller to find out from the device
    // whether the receipt exists.
    quenor::CloseFsCheckFields closeCheck(quenor::OrletFiscalPrinter& printer, const PreparedReceipt& receipt);
    // Numbers, date and fiscal sign of the last fiscal document; PrintError false.
    DocumentOutput queryDocumentOutput(quenor::OrletFiscalPrinter& printer);
    // A correction receipt on a device whose format version is 2 or lower;
    // `receipt` is the package prepared for that road.
    DocumentOutput processOldCorrection(quenor::OrletFiscalPrinter& printer, const CheckPackage& package,
                                        const PreparedReceipt& receipt);

    // ---- shifts, reports, status and other device operations (drv1c_operations.cpp) ----

    static constexpr int32_t interfaceRevision = 4001;
    // The widest amount the cash commands carry: five bytes of hundredths.
    static constexpr int64_t maxCashHundredths = (int64_t{1} << 40) - 1;

    // Opens a shift, whatever state the device reports.
    OpenShiftOutput openShift(const std::string& deviceId, const InputParameters& parameters);
    // Closes the shift with its report; a print failure after the report is only logged.
    CloseShiftOutput closeShift(const std::string& deviceId, const InputParameters& parameters);
    // Reads the state without printing or cancelling anything.
    CurrentStatusOutput getCurrentStatus(const std::string& deviceId);
    // The registration data.
    TableParametersKKT getDataKKT(const std::string& deviceId);
    SettlementsOutput reportCurrentStatusOfSettlements(const std::string& deviceId,
                                                       const InputParameters& parameters);
    bool printXReport(const std::string& deviceId, const InputParameters& parameters);
    // Prints the text lines and barcodes of a document; fiscal positions are skipped.
    bool printTextDocument(const std::string& deviceId, const std::vector<Position>& positions);
    // Puts cash into the drawer (zero or more) or takes it out (less than zero).
    // An amount the device cannot carry is refused with error 1 before anything
    // is sent. Once the device has moved the cash, nothing after it fails the
    // call: the host must not repeat a cash movement that happened.
    bool cashInOutcome(const std::string& deviceId, const InputParameters& parameters, int64_t hundredths);
    // The same with the amount in whole units, rounded to hundredths (halves
    // away from zero).
    bool cashInOutcome(const std::string& deviceId, const InputParameters& parameters, double amount);
    bool openCashDrawer(const std::string& deviceId);
    // Characters per line of font 1.
    int32_t getLineLength(const std::string& deviceId);
    int32_t getInterfaceRevision() const { return interfaceRevision; }
    // Not supported: each raises error 9.
    std::string getLocalizationPattern();
    void setLocalization();
    void printCheckCopy();
    // The fiscal storage's expiry date as ISO text; empty (and a warning in
    // the log) when the device does not tell it.
    std::string fnValidityDate(quenor::OrletFiscalPrinter& printer);

    // ---- settings page, driver description and device test (drv1c_settings_page.cpp) ----

    // The settings page: its parameters with their defaults and choices. No device is asked.
    std::vector<SettingsPage> getParameters() const;
    // Built once per process; later calls answer the same description.
    DriverDescription getDescription() const;
    // The driver offers the host no actions of its own: always an empty list.
    std::vector<Action> getAdditionalActions() const { return {}; }
    // Connects to a device with the current settings and answers who it is.
    // The open devices are disconnected for the test and connected again after
    // it, whatever its outcome. `secondText` (the method's second output) is
    // cleared: the driver has nothing to put there.
    std::string deviceTest(std::string& secondText);

    // ---- what the facade holds, for reading ----

    // The settings, as SetParameter stored them; only SetParameter changes them.
    struct Settings {
        int32_t ProtocolType = 0;
        int32_t ConnectionType = serialConnection;
        std::string IPAddress;
        std::string BluetoothAddress;
        std::string FullConnectionURI;
        int32_t TCPPort = defaultTcpPort;
        std::string ComNumber;
        int32_t Baudrate = defaultBaudrate;
        int32_t Timeout = defaultTimeout;
        int32_t AdminPassword = defaultAdminPassword;
        uint8_t T1F14 = 1;
        bool AutoOpenShift = false;
        bool SyncTime = false;
    };
    const Settings& settings() const { return settings_; }
    // The id the next Open hands out.
    int32_t nextOpenId() const { return nextDeviceId; }
    std::size_t openDeviceCount() const { return devices.size(); }
    std::size_t kmSessionCount() const { return kmSessions.size(); }
    // The sums per VAT code of the receipt formed last; element i belongs to code i + 1.
    const std::array<int64_t, 10>& receiptVatSums() const { return vatSums; }
    // The print-mode values that the guards of this facade could not set back.
    PrintModeRestores& pendingPrintModes() { return printModeRestores; }

private:
    void autoOpenShift(quenor::OrletFiscalPrinter& printer, const std::string& cashierName);

    // Connects a printer built from the settings; a connection that cannot
    // be made raises error 6 naming the device's address.
    void connect(quenor::OrletFiscalPrinter& printer);
    // The address of the device the settings name, as the host wrote it.
    std::string connectionTarget() const;

    // What the device tells after a command whose answer never came.
    struct LostAnswerReadings {
        quenor::ReadLongStatusCommandFields status;
        quenor::GetFsStatusCommandFields storage;
    };
    // A command `code` whose answer never came (none, a cut or a foreign one)
    // may or may not have been executed, and the device may still be busy with it.
    // The device is asked over a fresh connection for its long status (and,
    // with `withStorage`, its fiscal-storage status), again and again, until
    // it answers or lostAnswerLimit has passed; an attempt started near the
    // end gets only what is left, and no pause is begun that would outlast
    // the limit, so the asking ends by it. Empty when it never answered.
    std::optional<LostAnswerReadings> askAfterLostAnswer(quenor::OrletFiscalPrinter& printer, uint16_t code,
                                                         bool withStorage);
    // How long a device is asked after the answer to `code` went missing: the
    // command's own budget, which it may still be using, and then as long as
    // the print wait gives a device that does not answer.
    std::chrono::milliseconds lostAnswerLimit(quenor::OrletFiscalPrinter& printer, uint16_t code) const;

    // What a road that sent a command whose answer never came says about it;
    // settleLostAnswer does the rest.
    struct LostAnswer {
        // The command the device is asked about: its budget bounds the asking.
        uint16_t code = 0;
        // Whether the fiscal-storage status is read besides the long status.
        bool withStorage = false;
        // Logged before the device is asked, and when it never answers.
        std::string asking;
        std::string silence;
        // A command found not made raises its own failure (error 6 for no
        // answer, the driver's code for a cut or a foreign one); without this,
        // error 6 alone.
        bool raiseReply = true;
        // What the host is told to look at when the device cannot tell.
        OutcomeUnknownException::Subject subject = OutcomeUnknownException::Subject::Document;
    };
    // Settles the command whose unknown outcome `reply` holds: the device is
    // asked (see askAfterLostAnswer) and `made` tells from its readings
    // whether the command was executed; `made` logs what it found and undoes
    // on the device what a command not made left behind. Answers the readings
    // when it was made; raises error 6 when it was not (the host may repeat
    // the operation), and error 6 saying that the outcome is unknown when the
    // device cannot tell.
    LostAnswerReadings settleLostAnswer(quenor::OrletFiscalPrinter& printer, const quenor::BaseResponse& reply,
                                        const LostAnswer& lost,
                                        const std::function<bool(const LostAnswerReadings&)>& made);

    uint32_t lastDocumentNumber(quenor::OrletFiscalPrinter& printer);
    void cancelReceipt(quenor::OrletFiscalPrinter& printer);
    void cancelFsDocument(quenor::OrletFiscalPrinter& printer);
    void readDocumentOutput(quenor::OrletFiscalPrinter& printer, DocumentOutput& output);
    DocumentOutput documentOutputAfterClose(quenor::OrletFiscalPrinter& printer, uint32_t documentNumber,
                                            std::optional<uint32_t> fiscalSign);
    // The answer for the document whose close answered `close` with the
    // number and fiscal sign given: read back from the device, or, where the
    // answer went missing, that of the document the device is found to have
    // made (see settleLostClose). `deviceReceipt`: a receipt, not a
    // correction the fiscal storage forms by itself.
    DocumentOutput closedDocumentOutput(quenor::OrletFiscalPrinter& printer, uint32_t documentsBefore,
                                        const quenor::BaseResponse& close, uint32_t documentNumber,
                                        uint32_t fiscalSign, bool deviceReceipt);
    uint32_t settleLostClose(quenor::OrletFiscalPrinter& printer, uint32_t documentsBefore,
                             const quenor::BaseResponse& close, bool deviceReceipt);
    // Checks the answer of the command that opens (`open`) or closes the
    // shift; one that never came is settled by asking the device.
    void checkShiftCommand(quenor::OrletFiscalPrinter& printer, const quenor::BaseResponse& reply, bool open);
    void sendDocItem(quenor::OrletFiscalPrinter& printer, const quenor::tlv::AbstractTLV& item);
    void sendOperationItem(quenor::OrletFiscalPrinter& printer, const quenor::tlv::AbstractTLV& item);

    // Cash in (zero or more) or out (less than zero) of `hundredths`, which
    // the caller has checked against the device's field.
    bool moveCash(const std::string& deviceId, const InputParameters& parameters, int64_t hundredths);

    // Last marking-code result per device id: set by RequestKM, dropped by Close.
    std::unordered_map<int32_t, ProcessingKMResult> lastKmResult;
    std::shared_ptr<spdlog::logger> logger;
    void* connection;

    Settings settings_;

    // OperationType of the receipt being formed.
    uint8_t operationType = 0;
    // The open devices and their marking-code sessions: Open adds, Close removes.
    int32_t nextDeviceId = 1;
    std::unordered_map<int32_t, std::unique_ptr<quenor::OrletFiscalPrinter>> devices;
    std::unordered_map<int32_t, KmSession> kmSessions;
    // Sums per VAT code in hundredths; element i belongs to code i + 1.
    std::array<int64_t, 10> vatSums{};
    // The wire form of the fiscal attribute being sent, kept from one to the
    // next so that a receipt's attributes share one heap block.
    quenor::tlv::Bytes tlvBuffer;

    // Time for every wait and for the device's clock: the system's, or a test's.
    std::shared_ptr<FacadeClock> clock;
    PrintModeRestores printModeRestores;
};

// The device table field that decides whether documents are printed.
struct PrintModeField {
    uint8_t table = 0;
    uint8_t row = 0;
    uint8_t field = 0;
};
// Table 3, row 1, field 18 for a device of family 1; table 17, row 1, field 7
// for every other family.
PrintModeField printModeFieldOf(int modelFamily);
// The values the print-mode field takes: 0 print, 1 and 2 the device's other modes.
bool isPrintMode(uint64_t value);

// Scoped setting of the device table field that decides whether documents are
// printed: an electronic document switches printing off (2 is left alone), a
// printed one switches it on, and the field gets its value back when the scope
// ends. Without a print value nothing is read or changed.
class PrintModeGuard {
public:
    PrintModeGuard(quenor::OrletFiscalPrinter& device, std::optional<bool> print, PrintModeRestores& restores);
    ~PrintModeGuard();
    PrintModeGuard(const PrintModeGuard&) = delete;
    PrintModeGuard& operator=(const PrintModeGuard&) = delete;

    quenor::OrletFiscalPrinter& device;
    uint8_t table = 0;
    uint8_t field = 0;
    uint8_t row = 1;
    uint8_t oldValue = 0;
    bool armed = false;

private:
    PrintModeRestores& restores_;
};

// Shift state of the equipment standard from the device mode: 2 open, 3
// expired, 1 closed.
int32_t shiftStateFromMode(uint8_t mode);
// A date of the device (year - 2000, month, day) as "YYYY-MM-DDT00:00:00";
// empty for month 0.
std::string dateToIsoText(const quenor::DeviceDate& date);
// The fiscal-data format version of a code: "1.0", "1.0.5", "1.1" or "1.2".
std::string formatVersionText(uint64_t code);
// The numbers of the bits set among the lowest `count` bits of `mask`, as
// "0,2,4"; empty when none is set.
std::string bitMaskToList(uint64_t mask, unsigned count);

// One choice per serial port of the machine, value and text both its name.
std::vector<ChoiceItem> portChoiceList();
// The settings page offering `ports` for the serial port, the first one preset.
std::vector<SettingsPage> settingsPages(const std::vector<ChoiceItem>& ports);

// A platform's additions to the settings page (the Android build's Bluetooth
// device list): getParameters hands it the pages it built before it answers
// them. One hook per process; null removes it.
using SettingsPageHook = void (*)(std::vector<SettingsPage>& pages);
void setSettingsPageHook(SettingsPageHook hook);

// Bits per second of the Baudrate setting's indexes 0 to 6.
inline constexpr std::array<int32_t, 7> baudRates = {2400, 4800, 9600, 19200, 38400, 57600, 115200};

// Decimal text to int32: leading white space and a sign are allowed, reading
// stops at the first character that is no digit. Raises std::invalid_argument
// "invalid stoi argument" without a leading number and std::out_of_range
// "stoi argument out of range" beyond int32.
int32_t toInt32(std::string_view text);
// The same reading without exceptions: nothing where toInt32 would raise.
std::optional<int32_t> parseInt32(std::string_view text);
// The number of a device id text. One that toInt32 cannot read (empty, no
// digits, beyond int32) raises InvalidAttributeException "DeviceID"; the
// caller decides whether the number names an open device.
int32_t deviceIdNumber(std::string_view deviceId);
// toInt32 of a number that goes into an unsigned field: a negative one raises
// InvalidAttributeException naming `attribute`.
uint32_t nonNegativeInt32(std::string_view text, std::string_view attribute);
// "true" and "false" exactly, otherwise whether toInt32 of the text is not 0.
bool parseBoolText(std::string_view text);

// The product codes of a position's GoodCodeData that go to the device, in
// the order they are sent, each with its XML attribute name.
std::array<std::pair<const ByteString*, const char*>, 16> productCodes(const GoodCodeData& goods);
// The flag a position's marking code goes to the device with: 1 when the
// registration session has checked it (a code registered there begins with
// it), else 0.
uint8_t markingCodeFlag(const KmSession& session, const ByteString& code);
// Whether the transfer of `code` with `flag` (0xFF67) can be sent where a
// request body holds at most `maxRequestBody` bytes.
bool markTransferFits(const ByteString& code, uint8_t flag, std::size_t maxRequestBody);
// Raises InvalidAttributeException, naming the attribute, for a marking or
// product code of the position whose transfer the connection cannot carry.
void checkMarkingCodes(const FiscalString& position, const CodeRoom& room);

// Whether `name` is exactly the name of a setting whose value may be logged:
// any setting but the password. A name that only resembles one may be the
// password misspelt, and its value is kept out of the log.
bool isLoggableSetting(std::string_view name);

// Whether a marking code starts with one of the prefixes (DM, RF, 0xC514,
// 0xC51E) that ask for the marked-goods form of a position's name.
bool hasMarkingCodePrefix(const ByteString& code);

// Raises InvalidAttributeException ("ValueBase64") for an EAN-13 barcode
// among `positions` whose data the device cannot print as one.
void checkBarcodes(const std::vector<Position>& positions);

// The device's fiscal-data format version code (1 FFD 1.0 ... 4 FFD 1.2).
uint32_t readFormatVersion(quenor::OrletFiscalPrinter& printer);
// The name with the marked-goods sign "[М] " in front, unless it has it already.
std::string markedItemName(const std::string& name);
// Year - 2000, month, day, hour, minute as "YYYY-MM-DDThh:mm:00"; month 0 is
// no date at all and gives the empty text.
std::string dateTimeToIsoText(const std::array<uint8_t, 5>& dateTime);

// The first date and time of the form YYYY-MM-DDThh:mm:ss in the text, taken
// as UTC, in seconds since 1970; nothing when there is none.
std::optional<int64_t> findIsoDateTime(std::string_view text);
// The same, 0 when there is none.
int64_t parseIsoDateTime(std::string_view text);
// A number in the classic locale that takes the whole text; 0 otherwise.
double parseNumber(std::string_view text);

} // namespace tarvelon
