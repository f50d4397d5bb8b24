#pragma once

// kkt_sim: an in-process fiscal register for tests.
//
// The simulator speaks the register's wire protocols V1 and V2 over a TCP
// listener on 127.0.0.1 or over a pseudo-terminal, runs a stateful device model
// (status, tables, shifts, receipts with a fiscal-storage document counter and
// fiscal signs, corrections, cash, printing submodes, the OFD buffer, marking
// codes, error descriptions) and misbehaves on cue. It shares no code with the
// driver, so a misunderstanding of the protocol on one side fails the tests.
//
// Typical use in a test:
//
//   kktsim::Simulator sim;                         // default device, family 0
//   auto port = sim.startTcp(kktsim::Protocol::V1); // ephemeral port
//   // connect the driver to tcp://127.0.0.1:<port>
//   sim.addFault(kktsim::Fault::dropAfterExecute(0xFF45));  // lose the close answer once
//   ...
//   auto st = sim.state();                          // copy, thread-safe
//   EXPECT_EQ(st.fsDocumentNumber, 3u);
//   auto cmds = sim.commands();                     // every command received
//   sim.stop();                                     // also done by the destructor
//
// Every public member may be called from any thread while the simulator runs
// in its own thread; reads return copies taken under the simulator's lock.
//
// Money is in hundredths, quantities in millionths, texts in this API are
// UTF-8 (the device keeps CP1251 on the wire).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/bytes.hpp"

namespace kktsim {

enum class Protocol { V1, V2 };

// What the device says about itself (commands 0xFC, 0xF7, 0x11, 0x26).
struct ModelConfig {
  // Command 0xFC. When false the device answers 55 (not supported).
  bool modelSupported = true;
  std::uint8_t deviceType = 0;
  std::uint8_t deviceSubtype = 0;
  std::uint8_t protocolVersion = 1;
  std::uint8_t protocolSubversion = 14;
  std::uint8_t model = 0;  // model code; decides the family together with flag bit 23
  std::uint8_t language = 0;
  std::string name = "KKT-SIM-01Ф";

  // Command 0xF7. When false the device answers 55.
  bool wideModelSupported = true;
  // Bit 23: first family; bit 36: 0x6B describes results; bit 44: OFD exchange
  // through the fiscal-storage buffer.
  std::uint64_t flags = 0x00006C200740A05AULL | (1ULL << 36) | (1ULL << 44);
  std::uint8_t font1Width = 12;
  std::uint8_t font2Width = 24;
  std::uint8_t firstDrawLine = 1;
  std::uint8_t innDigitCount = 12;
  std::uint8_t rnmDigitCount = 16;
  std::uint8_t longRnmDigitCount = 0;
  std::uint8_t longSerialDigitCount = 0;
  std::uint32_t defaultTaxPassword = 0;
  std::uint32_t defaultAdminPassword = 30;
  std::uint8_t bluetoothTableNumber = 0;
  std::uint8_t taxFieldNumber = 6;
  std::uint16_t maxCmdLength = 255;
  std::uint8_t maxDrawLineWidth = 64;
  std::uint8_t maxDrawLineWidth512 = 64;
  std::uint16_t maxDrawLineCount512 = 950;
  // How many of the five optional table numbers the 0xF7 answer carries (0..5).
  int optionalTableBytes = 5;
  std::uint8_t fsTable = 18;
  std::uint8_t ofdTable = 19;
  std::uint8_t embeddedTable = 24;
  std::uint8_t ffdVersionTable = 17;
  std::uint8_t ffdVersionField = 17;

  // Command 0x11. Two characters; "B3" and "D2" are the old firmware lines.
  std::string firmwareVersion = "C1";
  std::uint16_t firmwareBuild = 1146;
  std::array<std::uint8_t, 3> firmwareDate{15, 6, 24};  // day, month, year - 2000
  // 48 bits are reported. 0: a number of its own for each simulated device,
  // so that two simulators met at the same address one after the other
  // (a port used again) are told apart as two devices would be.
  std::uint64_t serialNumber = 0;
  std::uint64_t inn = 7701234567ULL;
  bool longStatusSupported = true;

  // Command 0x26: fonts 1..fontCount. When false the device answers 55.
  bool fontsSupported = true;
  std::uint8_t fontCount = 2;
  std::uint16_t printWidth = 576;

  // 0, 1 or 2, decided as the driver's model families are decided.
  int family() const;

  // Presets: a family-0 model (code 0), a family-1 model (code 45, table
  // layout of the first family) and a family-2 model (code 100).
  static ModelConfig family0();
  static ModelConfig family1();
  static ModelConfig family2();
};

// The answer of the marking-code check 0xFF61.
struct MarkingAnswer {
  std::uint8_t localCheckResult = 0x03;  // bit 0 checked, bit 1 valid
  std::uint8_t byte1 = 0;
  std::uint8_t byte2 = 0;
  bool serverAnswered = true;            // false: answerLength 0
  std::uint8_t answerCode = 0;           // 0: the monitoring system answered
  std::uint8_t answerFlags = 0x0F;
  std::uint8_t handleCode = 0;           // tag 2105
  std::uint8_t statusInfo = 1;           // tag 2109
};

struct DeviceConfig {
  ModelConfig model;
  std::uint32_t adminPassword = 30;    // operator 30, table 2 row 30 field 1
  std::uint32_t cashierPassword = 1;   // operator 1, table 2 row 1 field 1
  // Rows 2..28 of table 2 get passwords 2..28 (operator n, password n), row 29
  // password 29; a password that matches no row is refused with 79.

  // Fiscal data format version code kept in the format-version table field
  // (1 FFD 1.0, 2 FFD 1.05, 3 FFD 1.1, 4 FFD 1.2). With 2 or lower the device
  // refuses correction receipts opened with 0x8D.
  std::uint8_t formatVersion = 4;

  // How long each printed document keeps the device in submode 5. 0: printing
  // ends at once. While printing, commands other than status queries get 80.
  std::chrono::milliseconds printDuration{0};

  // Open the shift with the first receipt when it is closed (otherwise 61).
  bool autoOpenShiftOnReceipt = false;

  std::uint8_t ofdReadBlockSize = 100;   // 0xFF30 blockSize
  std::uint8_t ofdWriteBlockSize = 100;  // 0xFF32 blockSize

  MarkingAnswer marking;

  // V1: how long the device waits for the host's ACK of an answer before it
  // keeps the answer for the next ENQ.
  std::chrono::milliseconds ackWait{1000};
  // Inside a frame: the longest pause between two bytes before the frame is dropped.
  std::chrono::milliseconds byteTimeout{500};

  // A pseudo-terminal paced like a serial line at this many baud (ten bits a
  // byte, each direction on its own); 0: bytes pass as fast as the terminal
  // takes them. TCP connections are never paced.
  std::uint32_t lineBaud = 0;

  // A slow device: each output (an answer, a NAK, an answer sent again)
  // leaves no sooner than this after the one before it; what arrives
  // meanwhile is kept and answered in order. 0: outputs leave at once.
  std::chrono::milliseconds outputPace{0};
};

// Bytes the device took in and sent out over its connections.
struct LineTraffic {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

// One fiscal TLV item as the device received it (tag, raw value).
struct Tlv {
  std::uint16_t tag = 0;
  Bytes value;
};

struct Position {
  std::uint8_t operationType = 0;
  std::uint64_t quantity = 0;  // millionths
  std::uint64_t price = 0;
  std::uint64_t amount = 0;
  std::uint64_t taxAmount = 0;
  std::uint8_t tax = 0;
  std::uint8_t department = 0;
  std::uint8_t paymentMethod = 0;
  std::uint8_t paymentItem = 0;
  std::string text;                // UTF-8
  std::vector<Tlv> tlvs;           // 0xFF4D items sent after this position
  std::vector<std::string> marks;  // 0xFF67 texts assigned after this position
};

struct Receipt {
  std::uint8_t type = 0;      // 0 income, 1 expense, 2 income return, 3 expense return
  bool correction = false;    // opened with 0x80 added, or the one-command correction
  std::vector<Position> positions;
  std::vector<Tlv> documentTlvs;     // 0xFF0C
  std::vector<Tlv> pendingTlvs;      // 0xFF4D items sent before the first position
  std::vector<std::string> pendingMarks;
  std::vector<std::string> printedLines;
  std::array<std::uint64_t, 16> payments{};
  std::vector<std::uint64_t> taxSums;
  std::uint8_t taxSystem = 0;
  std::uint8_t correctionType = 0;  // old road only
  std::uint64_t total = 0;
  std::uint64_t change = 0;
  std::uint32_t documentNumber = 0;  // fiscal-storage document number, 0 until closed
  std::uint32_t fiscalSign = 0;
  bool cancelled = false;
  std::uint16_t closeCommand = 0;  // 0xFF45, 0xFF76, 0xFF4A or 0xFF77
};

// A document kept in the fiscal storage (searchable with 0xFF0A).
struct FiscalDocument {
  std::uint32_t number = 0;
  std::uint8_t type = 0;  // 1 registration, 2 shift opened, 3 receipt, 5 shift closed, 21 settlement report, 31 correction
  std::uint32_t fiscalSign = 0;
  std::array<std::uint8_t, 5> dateTime{};  // year-2000, month, day, hour, minute
  std::uint8_t operationType = 0;
  std::uint64_t amount = 0;
  std::uint16_t shiftNumber = 0;
  bool ofdAcknowledged = false;
};

struct DeviceState {
  std::uint8_t mode = 4;     // 2 shift open, 3 shift over 24 hours, 4 shift closed, 8 receipt open
  std::uint8_t submode = 0;  // 0 idle, 1/2 paper out, 3 waiting for 0xB0, 5 printing
  bool shiftOpen = false;
  std::uint16_t shiftNumber = 0;
  std::uint16_t receiptNumberInShift = 0;  // receipts closed in this shift
  std::uint16_t runningDocumentNumber = 0; // every printed document
  std::uint32_t fsDocumentNumber = 0;      // last fiscal-storage document
  std::uint64_t cashInDrawer = 0;          // register 241
  std::uint8_t fsDocumentOpen = 0;         // byte1 of 0xFF01
  bool paperOut = false;
  bool plainTransfer = false;
  std::uint8_t lastResult = 0;             // what 0x6B without a code describes
  std::optional<Receipt> openReceipt;      // also the old-road correction after 0xFF35
  std::vector<Receipt> closedReceipts;     // closed and cancelled, in order
  std::vector<FiscalDocument> fsDocuments;
  std::vector<std::string> printedLines;   // 0x17 outside receipts, UTF-8
  std::vector<std::uint64_t> printedBarcodes;
  std::size_t ofdQueue = 0;                // messages waiting for the OFD
  std::vector<Bytes> ofdReplies;           // OFD replies written back with 0xFF32/0xFF33
  std::vector<std::string> acceptedMarkingCodes;
  std::vector<std::string> checkedMarkingCodes;
  std::array<std::uint8_t, 6> dateTime{};  // the device clock: day, month, year-2000, hour, minute, second
};

// One command as the device received it.
struct CommandRecord {
  std::uint64_t sequence = 0;     // 1, 2, ... over the simulator's life
  std::size_t connection = 0;     // which connection (1-based) carried it
  std::uint16_t code = 0;
  std::optional<std::uint32_t> password;
  // Decoded request fields by name (the names of the command's fields, e.g.
  // "amount", "receiptType", "table"); texts are UTF-8, byte strings as hex.
  std::map<std::string, std::uint64_t> numbers;
  std::map<std::string, std::string> texts;
  Bytes body;                     // command code .. last parameter
  Bytes wire;                     // the frame as it arrived
  std::uint16_t packetNumber = 0; // V2 only
  bool executed = false;          // the device model ran it
  int result = -1;                // result byte answered, -1 when none was sent
  Bytes reply;                    // the answer body as built (before faults)
  std::vector<std::string> faults;  // names of the faults that fired
  unsigned repeats = 0;           // V2: how often the request came again (answered again, not run)

  std::optional<std::uint64_t> number(const std::string& name) const;
  std::optional<std::string> text(const std::string& name) const;
};

// A scripted misbehaviour. It fires on the n-th command with its code received
// after the fault was added (occurrence 1 = the next one; 0 = every one), and
// only once unless the occurrence is 0. A V2 request repeated with the same
// packet number, and a V1 answer re-sent after a NAK, are not new commands.
struct Fault {
  enum class Kind {
    Result,             // answer with result `value` without executing
    Delay,              // execute, then answer `delay` later (V1: the ACK too)
    SlowAnswer,         // V1: ACK at once, the answer frame `delay` later; V2: as Delay
    ShortReply,         // answer body cut to `value` bytes (a valid frame)
    CutFrame,           // only the first `value` bytes of the answer's wire form are sent
    BadChecksum,        // the answer's LRC (V1) or CRC (V2) is wrong
    NakInsteadOfAck,    // V1: NAK instead of ACK and answer; V2: no answer; not executed
    StrayBytes,         // `bytes` are sent before the answer
    WrongCode,          // the echoed command code is changed
    StaleAnswer,        // execute, but answer with the previous command's answer (its own when none)
    DropBeforeExecute,  // close the connection on receipt, not executed
    DropAfterExecute,   // execute, then close the connection without answering
    GoSilent,           // execute, then answer nothing and read on without closing (a dead peer,
                        // no FIN) until the host closes or `delay` passes (0: until the host closes)
    StuckSubmode,       // after executing, the submode stays `value` for `delay` (0: until cleared)
    PaperOut,           // after executing, the paper runs out (the document stays unprinted)
  };

  Kind kind = Kind::Result;
  std::optional<std::uint16_t> code;  // empty: any command
  unsigned occurrence = 1;
  int value = 0;
  std::chrono::milliseconds delay{0};
  Bytes bytes;

  static Fault result(std::uint16_t code, int result, unsigned occurrence = 1);
  static Fault late(std::uint16_t code, std::chrono::milliseconds delay, unsigned occurrence = 1);
  static Fault slowAnswer(std::uint16_t code, std::chrono::milliseconds delay, unsigned occurrence = 1);
  static Fault shortReply(std::uint16_t code, int keepBytes, unsigned occurrence = 1);
  static Fault cutFrame(std::uint16_t code, int keepWireBytes, unsigned occurrence = 1);
  static Fault badChecksum(std::uint16_t code, unsigned occurrence = 1);
  static Fault nakInsteadOfAck(std::uint16_t code, unsigned occurrence = 1);
  static Fault strayBytes(std::uint16_t code, Bytes bytes, unsigned occurrence = 1);
  static Fault wrongCode(std::uint16_t code, unsigned occurrence = 1);
  static Fault staleAnswer(std::uint16_t code, unsigned occurrence = 1);
  static Fault dropBeforeExecute(std::uint16_t code, unsigned occurrence = 1);
  static Fault dropAfterExecute(std::uint16_t code, unsigned occurrence = 1);
  static Fault goSilent(std::uint16_t code, std::chrono::milliseconds hold = {}, unsigned occurrence = 1);
  static Fault stuckSubmode(std::uint16_t code, std::uint8_t submode, std::chrono::milliseconds hold,
                            unsigned occurrence = 1);
  static Fault paperOut(std::uint16_t code, unsigned occurrence = 1);

  static const char* name(Kind kind);

  // One fault of every kind for `code`, with modest parameters (late answers
  // 200 ms, a 300 ms stuck printing submode, ...): the cases of a fail-matrix
  // loop that checks that no document is lost or doubled whatever goes wrong.
  static std::vector<Fault> everyKind(std::uint16_t code);
};

// The structure of a device-table field.
struct FieldDef {
  std::string name;         // UTF-8
  bool text = false;        // false: number of `size` bytes (1 to 8)
  std::uint8_t size = 1;
  std::uint64_t min = 0;
  std::uint64_t max = 255;
  // The type the structure query (0x2E) reports; -1: 0 for a number, 1 for a
  // text. Some firmware reports other codes for text fields.
  int reportedType = -1;
};

struct TableDef {
  std::uint8_t number = 0;
  std::string name;  // UTF-8
  std::uint16_t rows = 1;
  std::vector<FieldDef> fields;  // field 1 first
};

class Device;

class Simulator {
 public:
  explicit Simulator(DeviceConfig config = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Starts listening on `address`:`port` (0: an ephemeral port) and answers the
  // port. One connection is served at a time; after it closes the next is accepted.
  // Throws std::runtime_error when the address cannot be bound or it already runs.
  std::uint16_t startTcp(Protocol protocol, std::uint16_t port = 0, const std::string& address = "127.0.0.1");
  // Opens a pseudo-terminal in raw mode and answers the slave's path (for a
  // serial:// URI). Throws std::runtime_error where there are no pseudo-terminals.
  std::string startPty(Protocol protocol);
  // Stops the thread and closes the connection and the listener; safe to call twice.
  void stop();
  bool running() const;
  Protocol protocol() const;
  std::size_t connectionCount() const;  // connections accepted so far

  // Configuration; may change while running.
  void setModel(const ModelConfig& model);
  void setPasswords(std::uint32_t admin, std::uint32_t cashier);
  void setUnsupported(std::uint16_t code, bool unsupported = true);  // answer 55
  void setPrintDuration(std::chrono::milliseconds duration);
  void setPaperOut(bool out);  // paper back in while a document waits: submode 3
  void setStuckSubmode(std::optional<std::uint8_t> submode);
  void setMarkingAnswer(const MarkingAnswer& answer);
  // Whether the device can be reached by new connections. While false, a
  // connection is closed as soon as it is accepted (on a pseudo-terminal,
  // nothing is answered); the connection being served carries on, so that
  // with a drop fault the device can vanish right after a command. The
  // device keeps its state meanwhile.
  void setReachable(bool reachable);
  // See DeviceConfig::outputPace.
  void setOutputPace(std::chrono::milliseconds pace);
  // An open shift older than 24 hours: mode 3, receipts refused with 78.
  void setShiftExpired(bool expired);
  // Writes the format version code into every table field that holds it
  // (table 17 f17, table 10 f4 and f29), whatever the family.
  void setFormatVersion(std::uint8_t version);
  // Byte 0 (life phase, 0x03 fiscal mode) and byte 4 (warning bits) of 0xFF01.
  void setFsFlags(std::uint8_t phase, std::uint8_t warningFlags);
  // Byte 1 of 0xFF01: the kind of document open in the fiscal storage (0x04
  // receipt, 0x08 shift closing, 0x10 correction, ...); 0xFF08 clears it.
  void setFsDocumentOpen(std::uint8_t byte1);
  // A mode the status commands report instead of the device's own (e.g. 11,
  // 12 or 14 while a report prints); empty: the device's own again.
  void setModeOverride(std::optional<std::uint8_t> mode);
  // Puts a message of the caller's into the OFD buffer, behind the documents'
  // own; `documentNumber` 0 ties it to no document.
  void queueOfdMessage(const Bytes& message, std::uint32_t documentNumber = 0);
  void clearOfdQueue();
  void defineTable(const TableDef& table);  // replaces a table of the same number
  void setTableNumber(std::uint8_t table, std::uint16_t row, std::uint8_t field, std::uint64_t value);
  void setTableText(std::uint8_t table, std::uint16_t row, std::uint8_t field, const std::string& utf8);
  std::uint64_t tableNumber(std::uint8_t table, std::uint16_t row, std::uint8_t field) const;
  std::string tableText(std::uint8_t table, std::uint16_t row, std::uint8_t field) const;  // UTF-8

  void addFault(const Fault& fault);
  void clearFaults();

  // Inspection.
  DeviceState state() const;
  std::vector<CommandRecord> commands() const;
  std::vector<CommandRecord> commands(std::uint16_t code) const;
  void clearCommands();
  // Every byte of every connection so far, both ways.
  LineTraffic traffic() const;
  // Waits until at least `count` commands were received (bounded by `timeout`).
  bool waitForCommands(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until `predicate` holds for the state (checked every 10 ms, bounded).
  bool waitForState(const std::function<bool(const DeviceState&)>& predicate, std::chrono::milliseconds timeout) const;

  // Called from the simulator's thread with one line per received command and
  // connection event (the kkt-sim program prints them). Set before starting.
  void setTrace(std::function<void(const std::string&)> trace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kktsim
