#pragma once

// The device model: state and the execution of one command body. No I/O and no
// locking: the simulator calls it under its own lock.

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "sim/simulator.hpp"

namespace kktsim {

class Device {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Device(DeviceConfig config);

  // Executes one command body (code first) and answers the reply body (echoed
  // code, result byte, fields). Fills the record's code, password and fields.
  Bytes execute(const Bytes& body, CommandRecord& record);
  // A reply carrying only the code and a result, for scripted results.
  static Bytes resultReply(std::uint16_t code, std::uint8_t result);
  // Reads the command code of a body (0 for an empty body).
  static std::uint16_t commandCode(const Bytes& body);

  DeviceState snapshot() const;

  void setModel(const ModelConfig& model);
  void setPasswords(std::uint32_t admin, std::uint32_t cashier);
  void setUnsupported(std::uint16_t code, bool unsupported);
  void setPrintDuration(std::chrono::milliseconds d) { config_.printDuration = d; }
  void setPaperOut(bool out);
  void setStuckSubmode(std::optional<std::uint8_t> submode, std::chrono::milliseconds hold = {});
  void setMarkingAnswer(const MarkingAnswer& a) { config_.marking = a; }
  void setShiftExpired(bool expired) { shiftExpired_ = expired; }
  void setFsFlags(std::uint8_t phase, std::uint8_t warnings) {
    fsPhase_ = phase;
    fsWarnings_ = warnings;
  }
  void setFsDocumentOpen(std::uint8_t byte1) { fsDocumentOpen_ = byte1; }
  void setModeOverride(std::optional<std::uint8_t> mode) { modeOverride_ = mode; }
  void queueOfdMessage(const Bytes& message, std::uint32_t documentNumber) {
    ofdQueue_.emplace_back(documentNumber, message);
  }
  void clearOfdQueue() { ofdQueue_.clear(); }
  void defineTable(const TableDef& table);
  void setTableNumber(std::uint8_t t, std::uint16_t r, std::uint8_t f, std::uint64_t v);
  void setTableText(std::uint8_t t, std::uint16_t r, std::uint8_t f, const std::string& utf8);
  std::uint64_t tableNumber(std::uint8_t t, std::uint16_t r, std::uint8_t f) const;
  std::string tableText(std::uint8_t t, std::uint16_t r, std::uint8_t f) const;

  // A new connection: plain transfer ends with the connection that switched it on.
  void connectionClosed() { plainTransfer_ = false; }
  bool plainTransfer() const { return plainTransfer_; }
  // The paper runs out now; a document that the last command started to
  // print waits for paper.
  void paperRunsOut();
  void setLastResult(std::uint8_t result) {
    if (result) lastResult_ = result;
  }

 private:
  struct Answer {
    std::uint8_t result = 0;
    Bytes data;
  };
  using Key = std::tuple<std::uint8_t, std::uint16_t, std::uint8_t>;

  Answer dispatch(std::uint16_t code, ByteReader& in, std::uint8_t op, CommandRecord& rec);
  std::uint8_t submode(Clock::time_point now) const;
  std::uint8_t mode() const;
  std::optional<std::uint8_t> operatorFor(std::uint32_t password) const;
  bool printing() const;          // the print-mode field does not say "do not print"
  void startPrinting();
  std::uint32_t addFsDocument(std::uint8_t type, std::uint8_t operationType, std::uint64_t amount);
  std::array<std::uint8_t, 5> fsDateTime() const;
  std::array<std::uint8_t, 6> clock() const;
  void setClock(const std::array<std::uint8_t, 6>& dt);
  const FieldDef* field(std::uint8_t t, std::uint8_t f) const;
  Bytes& cell(std::uint8_t t, std::uint16_t r, std::uint8_t f);
  const Bytes* cellIf(std::uint8_t t, std::uint16_t r, std::uint8_t f) const;
  std::uint8_t printModeValue() const;
  std::uint64_t formatVersion() const;
  bool openShiftNow();
  Answer openShift(std::uint8_t op);
  Answer closeReceipt(std::uint16_t code, ByteReader& in, CommandRecord& rec, int taxCount);
  Answer correctionOld(std::uint16_t code, ByteReader& in, CommandRecord& rec, int taxCount);
  Answer parseTlvs(const Bytes& data, std::vector<Tlv>& out);

  DeviceConfig config_;
  std::set<std::uint16_t> unsupported_;
  std::map<std::uint8_t, TableDef> tables_;
  std::map<Key, Bytes> cells_;

  bool shiftOpen_ = false;
  bool shiftExpired_ = false;
  std::optional<std::uint8_t> modeOverride_;
  std::uint8_t fsPhase_ = 0x03;
  std::uint8_t fsWarnings_ = 0;
  std::uint16_t shiftNumber_ = 0;
  std::uint16_t receiptsInShift_ = 0;
  std::uint16_t runningDocumentNumber_ = 0;
  std::uint32_t fsDocumentNumber_ = 0;
  std::uint64_t cash_ = 0;
  std::uint8_t fsDocumentOpen_ = 0;
  std::optional<Receipt> receipt_;
  bool receiptInDevice_ = false;  // opened with 0x8D (mode 8); false for the old correction road
  std::vector<Receipt> closed_;
  std::vector<FiscalDocument> fsDocuments_;
  std::vector<std::string> printedLines_;
  std::vector<std::uint64_t> printedBarcodes_;
  bool plainTransfer_ = false;
  std::uint8_t lastResult_ = 0;

  // Printing.
  bool paperOut_ = false;
  bool printPending_ = false;
  bool lastPrinted_ = false;  // the command being executed started a print job  // a document waits for paper (2) or for 0xB0 (3)
  Clock::time_point printingUntil_{};
  std::optional<std::uint8_t> stuck_;
  std::optional<Clock::time_point> stuckUntil_;

  // Clock: seconds added to the host's clock.
  std::int64_t clockOffset_ = 0;
  std::optional<std::array<std::uint8_t, 3>> pendingDate_;

  // OFD buffer.
  std::deque<std::pair<std::uint32_t, Bytes>> ofdQueue_;
  Bytes ofdReply_;
  std::vector<bool> ofdReplyWritten_;
  bool ofdWriting_ = false;
  std::vector<Bytes> ofdReplies_;

  // Two-dimensional code upload.
  std::map<std::uint8_t, Bytes> upload_;

  // Marking codes.
  std::optional<std::string> checkedCode_;
  std::vector<std::string> checkedCodes_;
  std::vector<std::string> acceptedCodes_;
};

}  // namespace kktsim
