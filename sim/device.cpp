/*
 * Simulates a fiscal cash register that answers a binary command protocol. execute() takes each
 * command body, decodes its one- or two-byte code, rejects unknown or disabled codes, checks the
 * operator password against table 2 and refuses work while the printer submode is busy. It then
 * hands the command to dispatch(), which reads the parameters, records them in the CommandRecord
 * and changes the shared state. That state covers the settings table cells, the shift and the open
 * receipt, the drawer cash, the list of storage documents with their OFD message queue, and the
 * marking codes. Setters such as setPaperOut, setStuckSubmode and setUnsupported change what later
 * commands see, and snapshot() copies the state out.
 */
#include "sim/device.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <random>

#include "sim/error_texts.hpp"
#include "sim/tables.hpp"

namespace kktsim {

namespace {

// Result bytes placed after the echoed command code in a reply; zero is success, so none of these
// constants may be zero.
constexpr std::uint8_t kBadParameters = 51;
constexpr std::uint8_t kNotSupported = 55;
constexpr std::uint8_t kShiftOpen = 60;
constexpr std::uint8_t kShiftClosed = 61;
constexpr std::uint8_t kPaymentsBelowTotal = 69;
constexpr std::uint8_t kNoCash = 70;
constexpr std::uint8_t kWrongReceiptType = 73;
constexpr std::uint8_t kReceiptOpen = 74;
constexpr std::uint8_t kCashlessAboveTotal = 77;
constexpr std::uint8_t kShiftOver24h = 78;
constexpr std::uint8_t kWrongPassword = 79;
constexpr std::uint8_t kPrinting = 80;
constexpr std::uint8_t kReceiptClosed = 85;
constexpr std::uint8_t kWaitingContinue = 88;
constexpr std::uint8_t kNoTable = 93;
constexpr std::uint8_t kNoPaper = 107;
constexpr std::uint8_t kWrongSubmode = 114;
constexpr std::uint8_t kDateMismatch = 124;
constexpr std::uint8_t kBadDate = 125;
constexpr std::uint8_t kZeroReceipt = 142;
// These three small values are returned by the storage and OFD exchange commands, and kFsState
// also by 0x8D when a storage document is already open.
constexpr std::uint8_t kFsState = 2;
constexpr std::uint8_t kFsNoData = 8;
constexpr std::uint8_t kOfdRejected = 32;
constexpr std::uint8_t kMarkSequence = 161;
constexpr std::uint8_t kMarkUnchecked = 174;

// FS document-type bits of 0xFF01 byte1.
constexpr std::uint8_t kFsReceipt = 0x04;
// kFsShiftClosing is set by 0xFF42 and is the only state besides an open receipt in which 0xFF0C
// accepts TLVs; kFsCorrection is set by 0xFF35; zero in fsDocumentOpen_ means no document is open.
constexpr std::uint8_t kFsShiftClosing = 0x08;
constexpr std::uint8_t kFsCorrection = 0x10;

// Only codes in this set reach the password check and dispatch; any other code gets kNotSupported
// first, so a case added to dispatch must also be listed here. Two-byte codes appear as 0xFF00
// or'ed with the second byte, as built by commandCode.
const std::set<std::uint16_t> kKnown = {
    0x10, 0x11, 0x17, 0x1A, 0x1E, 0x1F, 0x21, 0x22, 0x23, 0x26, 0x28, 0x2D, 0x2E, 0x40, 0x41,
    0x50, 0x51, 0x53, 0x6B, 0x88, 0x8D, 0xB0, 0xC2, 0xDD, 0xDE, 0xE0, 0xF7, 0xFC, 0xFE,
    0xFF01, 0xFF03, 0xFF08, 0xFF09, 0xFF0A, 0xFF0C, 0xFF30, 0xFF31, 0xFF32, 0xFF33, 0xFF35,
    0xFF38, 0xFF39, 0xFF40, 0xFF42, 0xFF45, 0xFF46, 0xFF4A, 0xFF4D, 0xFF61, 0xFF67, 0xFF69,
    0xFF76, 0xFF77};

// Commands that carry no operator password.
bool withoutPassword(std::uint16_t code) { return code == 0xFC || code == 0xF7 || code == 0x6B || code == 0xFE; }

// Commands a busy printer still answers.
bool answeredWhilePrinting(std::uint16_t code) {
  // These pass the submode 2, 3, 4 and 5 gates in execute; 0xB0 must stay here or a pending print
  // could never be continued.
  switch (code) {
    case 0x10: case 0x11: case 0x1A: case 0xFC: case 0xF7: case 0x6B: case 0xB0: case 0xFE: case 0x26:
    case 0xFF01: case 0xFF03: case 0xFF30: case 0xFF31: case 0xFF32: case 0xFF33: case 0xFF39: case 0xFF40:
      return true;
    default:
      return false;
  }
}

// Commands that put something on paper.
bool prints(std::uint16_t code) {
  // Consulted only in submode 1 (paper out, nothing pending) while printing is enabled, where
  // these codes get kNoPaper and the rest run.
  switch (code) {
    case 0x17: case 0x40: case 0x41: case 0x50: case 0x51: case 0x53: case 0x8D: case 0xC2: case 0xDE:
    case 0xE0: case 0xFF38: case 0xFF45: case 0xFF4A: case 0xFF76: case 0xFF77:
      return true;
    default:
      return false;
  }
}

// Cuts at the first zero byte and keeps everything when there is none, e.g. {'A','B',0,'C'} gives
// "AB"; table text cells and command texts are zero-padded this way.
std::string trimZeros(const Bytes& b) {
  std::string s(b.begin(), b.end());
  auto z = s.find('\0');
  if (z != std::string::npos) s.resize(z);
  return s;
}

// Counts days from 1970-01-01 for a Gregorian date; the year is moved to start in March so the
// leap day is the last day of a year, and eras are 400-year cycles of 146097 days with floored
// division for negative years. Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe
// 135080, and 584388 + 135080 - 719468 gives 0.
std::int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: March 1 gives (0 + 2) / 5 + 0 = 0, and January 1 uses month index
  // 10, giving 1532 / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return std::int64_t{era} * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil. Trace for z = 0: z becomes 719468, era 4, doe 135080, yoe (135080 - 92
// + 3 - 0) / 365 = 369, doy 306, mp 10, d 1, m 1 and y 369 + 1600 + 1 = 1970.
void civilFromDays(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Subtracting the four-year, century and 400-year leap corrections lets a plain division by 365
  // give the year of the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yoe + era * 400) + (m <= 2);
}

// Local wall-clock seconds since 1970 (the device keeps local time).
std::int64_t hostLocalSeconds() {
  // The broken-down local time is re-encoded as if it were UTC, so the result counts local
  // wall-clock seconds and clock() applies no time-zone conversion of its own.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#if defined(_WIN32)
  // Platform reentrant forms of localtime; the two take their arguments in opposite order.
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  return daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) * 86400 +
         tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// Used to store binary command payloads as text in CommandRecord::texts.
std::string hexOf(const Bytes& b) { return toHex(b); }

}  // namespace

// Flag bit 23 forces family 1 whatever the model; after that the model number chooses from the two
// lists, and any model in neither is family 2, e.g. 45 gives 1 and 100 gives 2. The family selects
// the print-mode and format-version fields, the default of table 19 field 3, and whether position
// TLVs and marks wait for the next position.
int ModelConfig::family() const {
  static const std::set<int> first = {16, 19, 20, 21, 27, 28, 29, 30, 32, 33, 34, 35, 36, 38, 39, 40, 41, 42, 45, 46};
  static const std::set<int> second = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,  11,  12,  14,  15,  17,  18,
                                       22, 23, 24, 25, 26, 31, 37, 43, 44, 47, 50,  51,  52,  53,  54,  55,  56,
                                       57, 150, 151, 200, 238, 239, 240, 243, 244, 248, 249, 250, 251, 252, 254, 255};
  if (flags & (1ULL << 23)) return 1;
  if (first.count(model)) return 1;
  if (second.count(model)) return 0;
  return 2;
}

ModelConfig ModelConfig::family0() { return ModelConfig{}; }
// Preset factories leave serialNumber as the type's default; the Device constructor replaces a
// zero serial with a generated one.
ModelConfig ModelConfig::family1() {
  ModelConfig m;
  m.model = 45;
  m.name = "KKT-SIM-45Ф";
  return m;
}
ModelConfig ModelConfig::family2() {
  ModelConfig m;
  m.model = 100;
  m.name = "KKT-SIM-100Ф";
  return m;
}

namespace {

// A factory number of 48 bits no other simulated device of this run has.
std::uint64_t uniqueSerialNumber() {
  // The base is drawn once from random_device, shifted left 16 and masked to bits 16..47, so its
  // low 16 bits are zero; each call then adds a counter starting at 1 and masks to 48 bits. E.g. a
  // draw of 0x12345678 gives base 0x123456780000 and a first serial of 0x123456780001. Static
  // initialisation runs once, and the atomic counter keeps concurrent constructions distinct.
  static const std::uint64_t base = [] {
    std::random_device random;
    return (std::uint64_t{random()} << 16) & 0xFFFFFFFF0000ULL;
  }();
  static std::atomic<std::uint32_t> next{1};
  return (base + next.fetch_add(1)) & 0xFFFFFFFFFFFFULL;
}

}  // namespace

// The default tables are copied in before any setTable* call, because cell sizes and text or
// number handling come from those field definitions.
Device::Device(DeviceConfig config) : config_(std::move(config)) {
  if (config_.model.serialNumber == 0) config_.model.serialNumber = uniqueSerialNumber();
  // A table number that repeats in defaultTables() keeps its last definition.
  for (auto& t : defaultTables()) tables_[t.number] = t;
  // Writes the admin password into row 30 and the cashier password into row 1 of table 2, field 1,
  // which operatorFor reads.
  setPasswords(config_.adminPassword, config_.cashierPassword);
  // Rows 2..29 get their own row number as password, so password 7 logs in as operator 7 unless it
  // also matches row 30 or row 1, which are checked first.
  for (std::uint16_t row = 2; row <= 29; ++row) setTableNumber(2, row, 1, row);
  for (std::uint16_t row = 1; row <= 28; ++row) setTableText(2, row, 2, "Кассир " + std::to_string(row));
  setTableText(2, 29, 2, "Старший кассир");
  setTableText(2, 30, 2, "Администратор");
  setTableNumber(1, 1, 6, 1);
  setTableNumber(1, 1, 14, 1);
  const char* payments[] = {"Наличными", "Электронными"};
  for (std::uint16_t row = 1; row <= 2; ++row) setTableText(5, row, 1, payments[row - 1]);
  // Field 1 holds the rate as its percentage times 100 (2000 for 20%), and field 2 holds the name.
  const std::pair<int, const char*> rates[] = {{2000, "НДС 20%"}, {1000, "НДС 10%"}, {0, "НДС 0%"},
                                               {0, "Без НДС"},   {2000, "НДС 20/120"}, {1000, "НДС 10/110"}};
  for (std::uint16_t row = 1; row <= 6; ++row) {
    setTableNumber(6, row, 1, static_cast<std::uint64_t>(rates[row - 1].first));
    setTableText(6, row, 2, rates[row - 1].second);
  }
  setTableNumber(8, 1, 1, 1);
  // The format version is written to all three fields that formatVersion() may read: table 10
  // field 4 for model 19, table 10 field 29 for family 1, and table 17 field 17 for the rest.
  setTableNumber(10, 1, 4, config_.formatVersion);
  setTableNumber(10, 1, 29, config_.formatVersion);
  setTableNumber(17, 1, 17, config_.formatVersion);
  // Table 18 is read back by 0xFF01 (field 4), 0xFF09 and 0xFF0A (fields 2, 3, 5, 6 and 12); field
  // 5 is also the mask of tax systems closeReceipt accepts, and 0x3F allows bits 0..5.
  setTableText(18, 1, 1, "0000000000123456");
  setTableText(18, 1, 2, "7701234567");
  setTableText(18, 1, 3, "0000000001012345");
  setTableText(18, 1, 4, "9999078900012345");
  setTableNumber(18, 1, 5, 0x3F);
  setTableText(18, 1, 7, "ООО \"Тест\"");
  setTableText(18, 1, 8, "г. Москва, ул. Тестовая, 1");
  setTableText(18, 1, 9, "г. Москва, ул. Тестовая, 1");
  setTableText(18, 1, 10, "ОФД-Тест");
  setTableText(18, 1, 12, "7709364346");
  setTableText(18, 1, 13, "www.nalog.gov.ru");
  setTableText(18, 1, 14, "Магазин");
  setTableText(19, 1, 1, "127.0.0.1");
  setTableNumber(19, 1, 2, 7779);
  setTableNumber(19, 1, 3, config_.model.family() == 1 ? 30 : 30000);
  setTableText(23, 1, 11, "00106302145");

  // The registration report is the storage's first document.
  addFsDocument(1, 0, 0);
  // It is marked acknowledged and the queue is emptied so that the exchange starts with nothing
  // unsent.
  fsDocuments_.back().ofdAcknowledged = true;
  ofdQueue_.clear();
}

// An empty body gives 0, and a lone 0xFF gives 0xFF; execute rejects both as unsupported. 0xFF
// followed by 0x45 gives 0xFF45.
std::uint16_t Device::commandCode(const Bytes& body) {
  if (body.empty()) return 0;
  if (body[0] == 0xFF && body.size() >= 2) return static_cast<std::uint16_t>(0xFF00 | body[1]);
  return body[0];
}

// The code is echoed high byte first for two-byte codes, then the result, e.g. 0xFF45 with result
// 0 gives FF 45 00.
Bytes Device::resultReply(std::uint16_t code, std::uint8_t result) {
  Bytes out;
  if (code > 0xFF) out.push_back(static_cast<std::uint8_t>(code >> 8));
  out.push_back(static_cast<std::uint8_t>(code));
  out.push_back(result);
  return out;
}

// ---- tables ---------------------------------------------------------------

const FieldDef* Device::field(std::uint8_t t, std::uint8_t f) const {
  // Field numbers are 1-based indexes into the table's field list; 0, numbers past the end and
  // unknown tables all give nullptr.
  auto it = tables_.find(t);
  if (it == tables_.end() || f == 0 || f > it->second.fields.size()) return nullptr;
  return &it->second.fields[f - 1];
}

// operator[] creates the cell on first use; a defined field is then sized to its declared size,
// zero-filling new bytes and cutting longer content, while an undefined field keeps its bytes as
// they are (empty when new).
Bytes& Device::cell(std::uint8_t t, std::uint16_t r, std::uint8_t f) {
  auto& c = cells_[Key{t, r, f}];
  if (const FieldDef* def = field(t, f)) c.resize(def->size, 0);
  return c;
}

// Unlike cell(), this never creates an entry; nullptr means the cell was never touched, so the
// readers return 0 or an empty string.
const Bytes* Device::cellIf(std::uint8_t t, std::uint16_t r, std::uint8_t f) const {
  auto it = cells_.find(Key{t, r, f});
  return it == cells_.end() ? nullptr : &it->second;
}

// Existing cells of the table are not resized here; cell() adjusts them on their next access.
void Device::defineTable(const TableDef& table) { tables_[table.number] = table; }

// A text field stores the decimal digits of v. Otherwise v is written little-endian across the
// cell's size, so high bytes beyond the cell are dropped (0x1234 into a 1-byte field leaves 0x34),
// and an undefined field gets 4 bytes.
void Device::setTableNumber(std::uint8_t t, std::uint16_t r, std::uint8_t f, std::uint64_t v) {
  const FieldDef* def = field(t, f);
  if (def && def->text) {
    setTableText(t, r, f, std::to_string(v));
    return;
  }
  Bytes& c = cell(t, r, f);
  if (c.empty()) c.resize(4, 0);
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void Device::setTableText(std::uint8_t t, std::uint16_t r, std::uint8_t f, const std::string& utf8) {
  // The text is converted with utf8ToCp1251 before storage, so table cells hold that single-byte
  // encoding rather than UTF-8.
  std::string cp = utf8ToCp1251(utf8);
  Bytes& c = cell(t, r, f);
  // A defined field keeps its declared size, zero-padding or cutting the text, e.g. 8 bytes into a
  // 21-byte field leave 13 zeros; an undefined field takes exactly the text's length.
  std::size_t size = field(t, f) ? c.size() : cp.size();
  c.assign(size, 0);
  std::copy_n(cp.begin(), std::min(size, cp.size()), c.begin());
}

// A text field is parsed as decimal up to its first zero byte (strtoull gives 0 when no digits
// lead); a number field is read little-endian from at most its first 8 bytes.
std::uint64_t Device::tableNumber(std::uint8_t t, std::uint16_t r, std::uint8_t f) const {
  const Bytes* c = cellIf(t, r, f);
  if (!c) return 0;
  const FieldDef* def = field(t, f);
  if (def && def->text) return std::strtoull(trimZeros(*c).c_str(), nullptr, 10);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < c->size() && i < 8; ++i) v |= std::uint64_t{(*c)[i]} << (8 * i);
  return v;
}

// A number field is rendered in decimal; text and undefined fields are decoded up to the first
// zero byte.
std::string Device::tableText(std::uint8_t t, std::uint16_t r, std::uint8_t f) const {
  const Bytes* c = cellIf(t, r, f);
  if (!c) return {};
  const FieldDef* def = field(t, f);
  if (def && !def->text) return std::to_string(tableNumber(t, r, f));
  return cp1251ToUtf8(trimZeros(*c));
}

// ---- configuration ----------------------------------------------------------

void Device::setModel(const ModelConfig& model) {
  // The same device with another model: it keeps its factory number.
  const std::uint64_t serial = config_.model.serialNumber;
  // A preset with a zero serial inherits the current factory number, while a preset with its own
  // serial replaces it.
  config_.model = model;
  if (config_.model.serialNumber == 0) config_.model.serialNumber = serial;
}

// operatorFor compares against the table cells, not config_, so the table decides who logs in;
// 0x1E writes to these cells copy the new values back into config_.
void Device::setPasswords(std::uint32_t admin, std::uint32_t cashier) {
  config_.adminPassword = admin;
  config_.cashierPassword = cashier;
  setTableNumber(2, 30, 1, admin);
  setTableNumber(2, 1, 1, cashier);
}

void Device::setUnsupported(std::uint16_t code, bool unsupported) {
  if (unsupported) unsupported_.insert(code);
  else unsupported_.erase(code);
}

void Device::setPaperOut(bool out) { paperOut_ = out; }

// When the current command started printing or the timed window is still running, the print
// becomes pending: submode 2 while the paper is out, then 3 after setPaperOut(false), until 0xB0
// continues it. Resetting printingUntil_ to the epoch ends submode 5 at once.
void Device::paperRunsOut() {
  paperOut_ = true;
  if (lastPrinted_ || Clock::now() < printingUntil_) {
    printPending_ = true;
    printingUntil_ = {};
  }
}

// A held submode expires after hold; a zero or negative hold keeps it until it is replaced or
// cleared by passing std::nullopt.
void Device::setStuckSubmode(std::optional<std::uint8_t> submode, std::chrono::milliseconds hold) {
  stuck_ = submode;
  stuckUntil_.reset();
  if (submode && hold.count() > 0) stuckUntil_ = Clock::now() + hold;
}

std::optional<std::uint8_t> Device::operatorFor(std::uint32_t password) const {
  if (tableNumber(2, 30, 1) == password) return 30;
  for (std::uint16_t row = 1; row <= 29; ++row)
    if (tableNumber(2, row, 1) == password) return static_cast<std::uint8_t>(row);
  return std::nullopt;
}

// ---- clock ----------------------------------------------------------------

std::array<std::uint8_t, 6> Device::clock() const {
  // Splits the shifted seconds into days and seconds of the day; the array is day, month, year
  // minus 2000, hour, minute, second.
  std::int64_t s = hostLocalSeconds() + clockOffset_;
  std::int64_t days = s / 86400;
  std::int64_t sec = s % 86400;
  int y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  return {static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(y - 2000),
          static_cast<std::uint8_t>(sec / 3600), static_cast<std::uint8_t>(sec / 60 % 60),
          static_cast<std::uint8_t>(sec % 60)};
}

void Device::setClock(const std::array<std::uint8_t, 6>& dt) {
  // Only the offset from host local time is stored, so the device clock keeps running; asking for
  // a time one hour ahead of the host stores 3600.
  std::int64_t want = daysFromCivil(2000 + dt[2], dt[1], dt[0]) * 86400 + dt[3] * 3600 + dt[4] * 60 + dt[5];
  clockOffset_ = want - hostLocalSeconds();
}

// Reordered to year, month, day, hour, minute, without seconds, as kept in storage documents.
std::array<std::uint8_t, 5> Device::fsDateTime() const {
  auto c = clock();
  return {c[2], c[1], c[0], c[3], c[4]};
}

// ---- state ------------------------------------------------------------------

std::uint8_t Device::printModeValue() const {
  // Family 1 reads the print mode from table 3 field 18 and other models from table 17 field 17's
  // sibling field 7; printing() treats value 2 as printing switched off.
  if (config_.model.family() == 1) return static_cast<std::uint8_t>(tableNumber(3, 1, 18));
  return static_cast<std::uint8_t>(tableNumber(17, 1, 7));
}

std::uint64_t Device::formatVersion() const {
  if (config_.model.model == 19) return tableNumber(10, 1, 4);
  if (config_.model.family() == 1) return tableNumber(10, 1, 29);
  return tableNumber(17, 1, 17);
}

bool Device::printing() const { return printModeValue() != 2; }

// With printing off nothing changes, so the submode stays idle. lastPrinted_ tells paperRunsOut
// that this command printed. With paper out the print waits (submode 2) instead of opening a timed
// window.
void Device::startPrinting() {
  if (!printing()) return;
  lastPrinted_ = true;
  if (paperOut_) {
    printPending_ = true;
    return;
  }
  printingUntil_ = Clock::now() + config_.printDuration;
}

// Precedence: an unexpired stuck submode, then a pending print (2 without paper, 3 waiting for
// 0xB0), the timed printing window (5), paper out while idle (1), else 0. Submode 4 can only come
// from a stuck override.
std::uint8_t Device::submode(Clock::time_point now) const {
  if (stuck_ && (!stuckUntil_ || now < *stuckUntil_)) return *stuck_;
  if (printPending_) return paperOut_ ? 2 : 3;
  if (now < printingUntil_) return 5;
  if (paperOut_) return 1;
  return 0;
}

// An override wins. A receipt opened by 0x8D reports 8; a correction begun by 0xFF35 has
// receiptInDevice_ false and does not. Otherwise 4 while the shift is closed, 3 when it is flagged
// expired and 2 while it is open.
std::uint8_t Device::mode() const {
  if (modeOverride_) return *modeOverride_;
  if (receipt_ && receiptInDevice_) return 8;
  if (!shiftOpen_) return 4;
  return shiftExpired_ ? 3 : 2;
}

// The number comes from the running storage counter, and the sign depends on the number alone, so
// a document number always maps to the same sign. The date and current shift number are captured
// at creation, so the shift-opening document carries the shift's new number.
std::uint32_t Device::addFsDocument(std::uint8_t type, std::uint8_t operationType, std::uint64_t amount) {
  FiscalDocument doc;
  doc.number = ++fsDocumentNumber_;
  doc.type = type;
  // A fiscal sign is a keyed digest in a real storage; any number that differs
  // between documents and is stable for a number serves the tests.
  doc.fiscalSign = static_cast<std::uint32_t>((doc.number * 2654435761ULL) ^ 0x5A17C3E1ULL);
  doc.dateTime = fsDateTime();
  doc.operationType = operationType;
  doc.amount = amount;
  doc.shiftNumber = shiftNumber_;
  fsDocuments_.push_back(doc);

  // The message for the OFD: a 30-byte header whose bytes 24..25 hold the
  // length of the body, then the document number, fiscal sign and type.
  Bytes body;
  // The body is 9 bytes: number, sign and type, so the whole message is 30 + 9 = 39 bytes.
  putLe(body, doc.number, 4);
  putLe(body, doc.fiscalSign, 4);
  body.push_back(type);
  Bytes msg;
  // Only the first 10 characters of the signature are copied, and bytes 10..23 are zero; 0xFF33
  // checks replies by the same rule, 30 plus the length at bytes 24..25.
  const char sig[] = "KKTSIM-OFD";
  for (int i = 0; i < 24; ++i) msg.push_back(i < 10 ? static_cast<std::uint8_t>(sig[i]) : 0);
  putLe(msg, body.size(), 2);
  putLe(msg, doc.number, 4);
  putBytes(msg, body);
  ofdQueue_.emplace_back(doc.number, std::move(msg));
  return doc.number;
}

// Returns a copy; the submode is evaluated at call time, and only the size of the OFD queue is
// exposed.
DeviceState Device::snapshot() const {
  DeviceState s;
  s.mode = mode();
  s.submode = submode(Clock::now());
  s.shiftOpen = shiftOpen_;
  s.shiftNumber = shiftNumber_;
  s.receiptNumberInShift = receiptsInShift_;
  s.runningDocumentNumber = runningDocumentNumber_;
  s.fsDocumentNumber = fsDocumentNumber_;
  s.cashInDrawer = cash_;
  s.fsDocumentOpen = fsDocumentOpen_;
  s.paperOut = paperOut_;
  s.plainTransfer = plainTransfer_;
  s.lastResult = lastResult_;
  s.openReceipt = receipt_;
  s.closedReceipts = closed_;
  s.fsDocuments = fsDocuments_;
  s.printedLines = printedLines_;
  s.printedBarcodes = printedBarcodes_;
  s.ofdQueue = ofdQueue_.size();
  s.ofdReplies = ofdReplies_;
  s.acceptedMarkingCodes = acceptedCodes_;
  s.checkedMarkingCodes = checkedCodes_;
  s.dateTime = clock();
  return s;
}

// ---- execution ----------------------------------------------------------------

Bytes Device::execute(const Bytes& body, CommandRecord& rec) {
  std::uint16_t code = commandCode(body);
  rec.code = code;
  // The reader starts after the one or two code bytes, so every case's reads begin at its
  // parameters.
  ByteReader in(body, code > 0xFF ? 2 : 1);
  // Cleared before each command, so lastPrinted_ later tells paperRunsOut whether the most recent
  // command started printing.
  lastPrinted_ = false;
  Answer a;
  // Empty bodies, a lone 0xFF, codes outside kKnown and codes switched off with setUnsupported are
  // refused before any parameter is read, so rec gets no password for them.
  if (body.empty() || (body[0] == 0xFF && body.size() < 2) || !kKnown.count(code) || unsupported_.count(code)) {
    a.result = kNotSupported;
  } else {
    try {
      std::uint8_t op = 0;
      bool ok = true;
      // All other commands begin with a 4-byte little-endian password; a body too short for it, or
      // for any later read, ends in the ShortCommand handler as kBadParameters.
      if (!withoutPassword(code)) {
        auto pw = static_cast<std::uint32_t>(in.le(4));
        rec.password = pw;
        auto who = operatorFor(pw);
        if (!who) {
          a.result = kWrongPassword;
          ok = false;
        } else {
          op = *who;
        }
      }
      if (ok) {
        // The gates run in order: busy printing (4 or 5) gives kPrinting, paper out with a pending
        // print gives kNoPaper, waiting for continuation gives kWaitingContinue. In idle paper-out
        // submode 1 only printing commands fail, and only while printing is enabled; e.g. 0x17
        // during the print window gets 80.
        std::uint8_t sub = submode(Clock::now());
        if (!answeredWhilePrinting(code) && (sub == 4 || sub == 5)) a.result = kPrinting;
        else if (!answeredWhilePrinting(code) && sub == 2) a.result = kNoPaper;
        else if (!answeredWhilePrinting(code) && sub == 3) a.result = kWaitingContinue;
        else if (sub == 1 && prints(code) && printing()) a.result = kNoPaper;
        else a = dispatch(code, in, op, rec);
      }
    } catch (const ShortCommand&) {
      a = Answer{kBadParameters, {}};
    }
  }
  // Only failures are remembered, so 0x6B without an argument describes the last nonzero result
  // even after later successes.
  if (a.result) lastResult_ = a.result;
  Bytes reply = resultReply(code, a.result);
  // Reply data is sent only on success; a failure reply is just the code and the result byte.
  if (a.result == 0) putBytes(reply, a.data);
  return reply;
}

// Each item is a 2-byte little-endian tag, a 2-byte little-endian length and the value, e.g. 39 08
// 01 00 05 is tag 0x0839 with one byte 05. A truncated header or value, or data with no items,
// gives kBadParameters and leaves out untouched; items are appended only when all of them parse.
Device::Answer Device::parseTlvs(const Bytes& data, std::vector<Tlv>& out) {
  std::vector<Tlv> items;
  std::size_t i = 0;
  while (i < data.size()) {
    if (data.size() - i < 4) return {kBadParameters, {}};
    Tlv t;
    t.tag = static_cast<std::uint16_t>(data[i] | (data[i + 1] << 8));
    std::size_t len = data[i + 2] | (data[i + 3] << 8);
    i += 4;
    if (data.size() - i < len) return {kBadParameters, {}};
    t.value.assign(data.begin() + static_cast<std::ptrdiff_t>(i), data.begin() + static_cast<std::ptrdiff_t>(i + len));
    i += len;
    items.push_back(std::move(t));
  }
  if (items.empty()) return {kBadParameters, {}};
  out.insert(out.end(), items.begin(), items.end());
  return {};
}

// Also used by 0x8D when shifts open automatically; the counter rises before addFsDocument so the
// shift-opening document records the new number. The return value is always true.
bool Device::openShiftNow() {
  shiftOpen_ = true;
  shiftExpired_ = false;
  ++shiftNumber_;
  receiptsInShift_ = 0;
  ++runningDocumentNumber_;
  addFsDocument(2, 0, 0);
  return true;
}

// The reply data is the operator number, as for most printing commands.
Device::Answer Device::openShift(std::uint8_t op) {
  if (receipt_) return {kReceiptOpen, {}};
  if (shiftOpen_) return {kShiftOpen, {}};
  openShiftNow();
  startPrinting();
  return {0, {op}};
}

// Reads 16 five-byte payment sums, one byte, taxCount five-byte tax sums, the tax system and a
// trailing text. All of them are recorded before any state check, so rec holds them even when the
// receipt is closed, and a short body fails as kBadParameters before the state is looked at.
Device::Answer Device::closeReceipt(std::uint16_t code, ByteReader& in, CommandRecord& rec, int taxCount) {
  std::array<std::uint64_t, 16> pay{};
  for (int i = 0; i < 16; ++i) {
    pay[i] = in.le(5);
    rec.numbers["sum" + std::to_string(i + 1)] = pay[i];
  }
  rec.numbers["byte80"] = in.u8();
  std::vector<std::uint64_t> taxes;
  for (int i = 0; i < taxCount; ++i) {
    taxes.push_back(in.le(5));
    rec.numbers["taxSum" + std::to_string(i + 1)] = taxes.back();
  }
  std::uint8_t taxSystem = in.u8();
  rec.numbers["taxSystem"] = taxSystem;
  Bytes text = in.rest();
  rec.texts["text"] = cp1251ToUtf8(trimZeros(text));
  if (!receipt_ || !receiptInDevice_) return {kReceiptClosed, {}};
  if (text.size() > 64) return {kBadParameters, {}};
  // The tax system must have exactly one bit set and that bit must be allowed by table 18 field 5:
  // with mask 0x3F, 0x01 passes, 0x03 has two bits and 0x40 lies outside the mask.
  if (taxSystem == 0 || (taxSystem & (taxSystem - 1)) != 0 || (taxSystem & ~tableNumber(18, 1, 5)) != 0)
    return {kBadParameters, {}};
  if (receipt_->positions.empty()) return {kZeroReceipt, {}};
  std::uint64_t total = 0;
  for (auto& p : receipt_->positions) total += p.amount;
  std::uint64_t paid = 0, cashless = 0;
  // pay[0] is cash and slots 1..15 are cashless. Since cashless cannot exceed total and paid
  // cannot be below it, the change is at most pay[0]. E.g. total 1000 with 1500 in cash gives
  // change 500 and 1000 into the drawer.
  for (int i = 0; i < 16; ++i) {
    paid += pay[i];
    if (i) cashless += pay[i];
  }
  if (paid < total) return {kPaymentsBelowTotal, {}};
  if (cashless > total) return {kCashlessAboveTotal, {}};
  std::uint64_t change = paid - total;
  std::uint64_t cashPart = pay[0] - change;
  // Types 0 and 3 add the cash part to the drawer; types 1 and 2 take it out and need enough cash
  // in the drawer.
  bool incoming = receipt_->type == 0 || receipt_->type == 3;  // income, expense return
  if (!incoming && cash_ < cashPart) return {kNoCash, {}};
  cash_ = incoming ? cash_ + cashPart : cash_ - cashPart;

  // The receipt leaves the device before the storage document is added, so mode() stops reporting
  // 8 and 0x10 counts no positions.
  Receipt r = std::move(*receipt_);
  receipt_.reset();
  receiptInDevice_ = false;
  fsDocumentOpen_ = 0;
  r.payments = pay;
  r.taxSums = taxes;
  r.taxSystem = taxSystem;
  r.total = total;
  r.change = change;
  r.closeCommand = code;
  // Maps the receipt type 0..3 to the storage operation type 1, 3, 2, 4; receipts opened with bit
  // 7 of the 0x8D type become type 31 documents, the rest type 3.
  static const std::uint8_t kOperation[] = {1, 3, 2, 4};
  r.documentNumber = addFsDocument(r.correction ? 31 : 3, kOperation[r.type & 3], total);
  r.fiscalSign = fsDocuments_.back().fiscalSign;
  ++receiptsInShift_;
  ++runningDocumentNumber_;
  Bytes out;
  putLe(out, change, 5);
  putLe(out, r.documentNumber, 4);
  putLe(out, r.fiscalSign, 4);
  closed_.push_back(std::move(r));
  startPrinting();
  return {0, out};
}

// Closes a correction begun by 0xFF35 using six sums: a total that must equal the sum of the five
// parts, which go to payment slots 0, 1, 13, 14 and 15. The reply carries the receipt count of the
// shift where closeReceipt puts the change.
Device::Answer Device::correctionOld(std::uint16_t code, ByteReader& in, CommandRecord& rec, int taxCount) {
  std::uint8_t correctionType = in.u8();
  std::uint8_t operationType = in.u8();
  rec.numbers["correctionType"] = correctionType;
  rec.numbers["operationType"] = operationType;
  static const char* kNames[] = {"total", "cash", "electronic", "prepayment", "postpayment", "barter"};
  std::array<std::uint64_t, 6> sums{};
  for (int i = 0; i < 6; ++i) {
    sums[i] = in.le(5);
    rec.numbers[kNames[i]] = sums[i];
  }
  std::vector<std::uint64_t> taxes;
  for (int i = 0; i < taxCount; ++i) {
    taxes.push_back(in.le(5));
    rec.numbers["taxSum" + std::to_string(i + 1)] = taxes.back();
  }
  std::uint8_t taxSystem = in.u8();
  rec.numbers["taxSystem"] = taxSystem;
  // A correction opened by 0x8D with bit 7 has receiptInDevice_ set and is refused here; it is
  // closed by 0xFF45 or 0xFF76 instead.
  if (!receipt_ || receiptInDevice_ || !receipt_->correction) return {kFsState, {}};
  if (correctionType > 1 || operationType < 1 || operationType > 4) return {kBadParameters, {}};
  // E.g. total 1000 with cash 600 and electronic 400 passes; any other split fails.
  if (sums[1] + sums[2] + sums[3] + sums[4] + sums[5] != sums[0]) return {kBadParameters, {}};
  if (taxSystem == 0 || (taxSystem & (taxSystem - 1)) != 0) return {kBadParameters, {}};

  // Operation types 1..4 become receipt types 0, 2, 1, 3; index 0 is never used because of the
  // range check above.
  static const std::uint8_t kType[] = {0, 0, 2, 1, 3};
  Receipt r = std::move(*receipt_);
  receipt_.reset();
  fsDocumentOpen_ = 0;
  r.type = kType[operationType];
  r.correctionType = correctionType;
  r.payments[0] = sums[1];
  r.payments[1] = sums[2];
  r.payments[13] = sums[3];
  r.payments[14] = sums[4];
  r.payments[15] = sums[5];
  r.taxSums = taxes;
  r.taxSystem = taxSystem;
  r.total = sums[0];
  r.closeCommand = code;
  r.documentNumber = addFsDocument(31, operationType, sums[0]);
  r.fiscalSign = fsDocuments_.back().fiscalSign;
  ++receiptsInShift_;
  ++runningDocumentNumber_;
  Bytes out;
  putLe(out, receiptsInShift_, 2);
  putLe(out, r.documentNumber, 4);
  putLe(out, r.fiscalSign, 4);
  closed_.push_back(std::move(r));
  startPrinting();
  return {0, out};
}

// op is the operator number found by execute, or 0 for commands without a password. Cases
// generally record their parameters in rec before checking state, so the record shows what was
// sent even when the command fails.
Device::Answer Device::dispatch(std::uint16_t code, ByteReader& in, std::uint8_t op, CommandRecord& rec) {
  const ModelConfig& m = config_.model;
  auto now = Clock::now();
  switch (code) {
    case 0x10: {  // short status
      Bytes out{op};
      // Two flag bytes that are 0x0003 with paper and zero without it.
      putLe(out, paperOut_ ? 0x0000 : 0x0003, 2);
      out.push_back(mode());
      out.push_back(submode(now));
      out.push_back(static_cast<std::uint8_t>(receipt_ ? receipt_->positions.size() : 0));
      out.push_back(0xF0);  // battery
      out.push_back(0xBE);  // power
      out.push_back(0);
      out.push_back(0);
      // High byte of the position count; the low byte is sent earlier, after the submode.
      out.push_back(static_cast<std::uint8_t>((receipt_ ? receipt_->positions.size() : 0) >> 8));
      out.insert(out.end(), {0, 0, 0});
      out.push_back(0);
      return {0, out};
    }
    case 0x11: {  // long status
      // Padding with two spaces keeps fw[0] and fw[1] readable when firmwareVersion is shorter
      // than two characters.
      if (!m.longStatusSupported) return {kNotSupported, {}};
      Bytes out{op};
      std::string fw = m.firmwareVersion + "  ";
      out.push_back(static_cast<std::uint8_t>(fw[0]));
      out.push_back(static_cast<std::uint8_t>(fw[1]));
      putLe(out, m.firmwareBuild, 2);
      out.insert(out.end(), m.firmwareDate.begin(), m.firmwareDate.end());
      out.push_back(1);  // number in the hall
      putLe(out, runningDocumentNumber_, 2);
      putLe(out, paperOut_ ? 0x0000 : 0x0003, 2);
      out.push_back(mode());
      out.push_back(submode(now));
      out.push_back(0);  // port
      out.push_back(static_cast<std::uint8_t>(fw[0]));
      out.push_back(static_cast<std::uint8_t>(fw[1]));
      putLe(out, m.firmwareBuild, 2);
      out.insert(out.end(), m.firmwareDate.begin(), m.firmwareDate.end());
      auto c = clock();
      out.insert(out.end(), c.begin(), c.end());
      out.push_back(0);
      // The low 32 bits of the factory number go here and bits 32..47 go at the end of the reply.
      putLe(out, m.serialNumber & 0xFFFFFFFFULL, 4);
      // While a shift is open the last closed shift is the one before it.
      putLe(out, shiftOpen_ ? shiftNumber_ - 1 : shiftNumber_, 2);  // last closed shift
      putLe(out, 2000, 2);
      out.push_back(1);
      out.push_back(11);
      putLe(out, m.inn, 6);
      out.push_back(0);
      out.push_back(0);
      putLe(out, (m.serialNumber >> 32) & 0xFFFF, 2);
      return {0, out};
    }
    case 0x17: {  // print a line
      std::uint8_t flags = in.u8();
      Bytes text = in.rest();
      rec.numbers["flags"] = flags;
      std::string line = cp1251ToUtf8(trimZeros(text));
      rec.texts["text"] = line;
      // The text must be at least 40 bytes; the upper limit is maxCmdLength when that exceeds 255
      // and 254 otherwise, but never below 64. E.g. 200 gives 254 and 512 gives 512.
      if (text.size() < 40 || text.size() > std::max<std::size_t>(64, m.maxCmdLength > 255 ? m.maxCmdLength : 254))
        return {kBadParameters, {}};
      // Lines sent while a receipt is open belong to that receipt and do not start printing.
      if (receipt_) receipt_->printedLines.push_back(line);
      else printedLines_.push_back(line);
      if (!receipt_) startPrinting();
      return {0, {op}};
    }
    case 0x1A: {  // cash register
      // Takes 2 bytes when at least 2 remain and 1 otherwise; only register 241 reports the drawer
      // cash, and every other register reads 0.
      std::uint16_t reg = in.left() >= 2 ? static_cast<std::uint16_t>(in.le(2)) : in.u8();
      rec.numbers["registerNumber"] = reg;
      Bytes out{op};
      putLe(out, reg == 241 ? cash_ : 0, 6);
      return {0, out};
    }
    case 0x1E: {  // write a table field
      std::uint8_t t = in.u8();
      std::uint16_t r = static_cast<std::uint16_t>(in.le(2));
      std::uint8_t f = in.u8();
      Bytes value = in.rest();
      rec.numbers["table"] = t;
      rec.numbers["row"] = r;
      rec.numbers["field"] = f;
      if (!tables_.count(t)) return {kNoTable, {}};
      const FieldDef* def = field(t, f);
      // Rows run from 1 to the table's row count; parameter errors are reported before the admin
      // check below.
      if (!def || r == 0 || r > tables_[t].rows) return {kBadParameters, {}};
      // Only operator 30, the row 30 password of table 2, may write tables.
      if (op != 30) return {kWrongPassword, {}};
      if (def->text) {
        rec.texts["value"] = cp1251ToUtf8(trimZeros(value));
        // Text may be shorter than the field and is zero-padded; a number must be exactly the
        // field's size and within min..max, e.g. value 300 in a field with max 255 is refused.
        if (value.size() > def->size) return {kBadParameters, {}};
        value.resize(def->size, 0);
      } else {
        if (value.size() != def->size) return {kBadParameters, {}};
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < value.size(); ++i) v |= std::uint64_t{value[i]} << (8 * i);
        rec.numbers["value"] = v;
        if (v < def->min || v > def->max) return {kBadParameters, {}};
      }
      cell(t, r, f) = value;
      // Password writes are copied back into config_, and the next command's operatorFor already
      // sees the new cell value.
      if (t == 2 && f == 1) {
        if (r == 30) config_.adminPassword = static_cast<std::uint32_t>(tableNumber(2, 30, 1));
        if (r == 1) config_.cashierPassword = static_cast<std::uint32_t>(tableNumber(2, 1, 1));
      }
      return {};
    }
    case 0x1F: {  // read a table field
      std::uint8_t t = in.u8();
      std::uint16_t r = static_cast<std::uint16_t>(in.le(2));
      std::uint8_t f = in.u8();
      rec.numbers["table"] = t;
      rec.numbers["row"] = r;
      rec.numbers["field"] = f;
      if (!tables_.count(t)) return {kNoTable, {}};
      const FieldDef* def = field(t, f);
      if (!def || r == 0 || r > tables_[t].rows) return {kBadParameters, {}};
      // cell() creates a missing cell zero-filled at the field's size, so a field never written
      // reads as zeros.
      return {0, cell(t, r, f)};
    }
    case 0x21: {  // time
      std::uint8_t h = in.u8(), mi = in.u8(), s = in.u8();
      rec.numbers["hour"] = h;
      rec.numbers["minute"] = mi;
      rec.numbers["second"] = s;
      if (h > 23 || mi > 59 || s > 59) return {kBadParameters, {}};
      auto c = clock();
      // Only the time changes; the current date is read first and written back with it.
      setClock({c[0], c[1], c[2], h, mi, s});
      return {};
    }
    case 0x22:
    case 0x23: {  // date, date confirmation
      std::array<std::uint8_t, 3> d{in.u8(), in.u8(), in.u8()};
      rec.numbers["day"] = d[0];
      rec.numbers["month"] = d[1];
      rec.numbers["year"] = d[2];
      // The check is by ranges only: days 1..31, months 1..12 and years 0..99.
      if (d[0] < 1 || d[0] > 31 || d[1] < 1 || d[1] > 12 || d[2] > 99) return {kBadDate, {}};
      // 0x22 only stores the date; 0x23 must repeat it exactly. The pending date is cleared only
      // on a match, so after a mismatch the same 0x23 can still be retried.
      if (code == 0x22) {
        pendingDate_ = d;
        return {};
      }
      if (!pendingDate_ || *pendingDate_ != d) return {kDateMismatch, {}};
      pendingDate_.reset();
      auto c = clock();
      setClock({d[0], d[1], d[2], c[3], c[4], c[5]});
      return {};
    }
    case 0x26: {  // font parameters
      if (!m.fontsSupported) return {kNotSupported, {}};
      std::uint8_t font = in.u8();
      rec.numbers["fontNumber"] = font;
      // Fonts are numbered from 1 to fontCount; font 1 uses font1Width and a height byte of 24,
      // every other font font2Width and 32.
      if (font < 1 || font > m.fontCount) return {kBadParameters, {}};
      Bytes out;
      putLe(out, m.printWidth, 2);
      out.push_back(font == 1 ? m.font1Width : m.font2Width);
      out.push_back(font == 1 ? 24 : 32);
      out.push_back(m.fontCount);
      return {0, out};
    }
    case 0x28: {
      std::uint8_t drawer = in.u8();
      rec.numbers["drawerNumber"] = drawer;
      // Drawers 0 and 1 are accepted; no state changes.
      if (drawer > 1) return {kBadParameters, {}};
      return {0, {op}};
    }
    case 0x2D: {
      std::uint8_t t = in.u8();
      rec.numbers["table"] = t;
      auto it = tables_.find(t);
      if (it == tables_.end()) return {kNoTable, {}};
      Bytes out;
      // The name is padded to 40 bytes, followed by the row count and the number of fields.
      putText(out, utf8ToCp1251(it->second.name), 40);
      putLe(out, it->second.rows, 2);
      out.push_back(static_cast<std::uint8_t>(it->second.fields.size()));
      return {0, out};
    }
    case 0x2E: {
      std::uint8_t t = in.u8();
      std::uint8_t f = in.u8();
      rec.numbers["table"] = t;
      rec.numbers["field"] = f;
      if (!tables_.count(t)) return {kNoTable, {}};
      const FieldDef* def = field(t, f);
      if (!def) return {kBadParameters, {}};
      Bytes out;
      putText(out, utf8ToCp1251(def->name), 40);
      // A nonnegative reportedType is sent as it is; otherwise 1 stands for text and 0 for number.
      // Min and max follow only for numbers, each in the field's size.
      out.push_back(def->reportedType >= 0 ? static_cast<std::uint8_t>(def->reportedType) : (def->text ? 1 : 0));
      out.push_back(def->size);
      if (!def->text) {
        putLe(out, def->min, def->size);
        putLe(out, def->max, def->size);
      }
      return {0, out};
    }
    case 0x40:  // X report
      if (receipt_) return {kReceiptOpen, {}};
      // The X report prints and counts a document but adds nothing to storage.
      ++runningDocumentNumber_;
      startPrinting();
      return {0, {op}};
    case 0x41:  // Z report: closes the shift
      if (receipt_) return {kReceiptOpen, {}};
      if (!shiftOpen_) return {kShiftClosed, {}};
      shiftOpen_ = false;
      // Closing the shift also clears an open storage document, such as the shift closing begun
      // with 0xFF42.
      fsDocumentOpen_ = 0;
      ++runningDocumentNumber_;
      addFsDocument(5, 0, 0);
      startPrinting();
      return {0, {op}};
    case 0x50:
    case 0x51: {  // cash in, cash out
      std::uint64_t amount = in.le(5);
      rec.numbers["amount"] = amount;
      if (receipt_) return {kReceiptOpen, {}};
      // Cash out may not exceed the drawer; the reply holds the running document number after the
      // increment.
      if (code == 0x51 && amount > cash_) return {kNoCash, {}};
      cash_ = code == 0x50 ? cash_ + amount : cash_ - amount;
      ++runningDocumentNumber_;
      startPrinting();
      Bytes out{op};
      putLe(out, runningDocumentNumber_, 2);
      return {0, out};
    }
    case 0x53: {  // finish a text document
      rec.numbers["parameter"] = in.u8();
      if (receipt_) return {kReceiptOpen, {}};
      ++runningDocumentNumber_;
      startPrinting();
      return {0, {op}};
    }
    case 0x6B: {  // describe a result
      // Without an argument the last failure is described. The reader starts at 1, so pos() above
      // 1 means a code byte was read.
      int asked = in.left() ? in.u8() : lastResult_;
      if (in.pos() > 1) rec.numbers["errorCode"] = static_cast<std::uint64_t>(asked);
      // Flag bit 36 is checked after recording, so rec still holds the asked code when the command
      // is refused.
      if (!(m.flags & (1ULL << 36))) return {kNotSupported, {}};
      Bytes out;
      // When codes repeat the last matching entry wins; a code with no entry gets the generic text
      // below.
      for (const auto& e : errorTexts())
        if (e.code == asked) {
          std::string cp = utf8ToCp1251(e.text);
          out.assign(cp.begin(), cp.end());
        }
      if (out.empty()) {
        std::string cp = utf8ToCp1251("Неизвестная ошибка");
        out.assign(cp.begin(), cp.end());
      }
      return {0, out};
    }
    // The cancelled receipt is kept in closed_ but adds no storage document and no counter.
    case 0x88:  // cancel the receipt
      if (!receipt_ || !receiptInDevice_) return {kReceiptClosed, {}};
      receipt_->cancelled = true;
      closed_.push_back(std::move(*receipt_));
      receipt_.reset();
      receiptInDevice_ = false;
      fsDocumentOpen_ = 0;
      return {0, {op}};
    case 0x8D: {  // open a receipt
      std::uint8_t type = in.u8();
      rec.numbers["receiptType"] = type;
      if (receipt_) return {kReceiptOpen, {}};
      // E.g. 0xFF42 was sent before, or 0xFF35 left a correction open.
      if (fsDocumentOpen_) return {kFsState, {}};  // e.g. the shift closing was begun
      // Bit 7 marks a correction and the low 7 bits give type 0..3, e.g. 0x81 is a correction of
      // type 1; corrections need a format version above 2.
      bool correction = type & 0x80;
      if ((type & 0x7F) > 3) return {kBadParameters, {}};
      if (correction && formatVersion() <= 2) return {kBadParameters, {}};
      if (shiftOpen_ && shiftExpired_) return {kShiftOver24h, {}};
      // A closed shift is opened here only when autoOpenShiftOnReceipt is set, and that adds the
      // shift-opening document first.
      if (!shiftOpen_) {
        if (!config_.autoOpenShiftOnReceipt) return {kShiftClosed, {}};
        openShiftNow();
      }
      receipt_ = Receipt{};
      receipt_->type = type & 0x7F;
      receipt_->correction = correction;
      receiptInDevice_ = true;
      fsDocumentOpen_ = kFsReceipt;
      return {0, {op}};
    }
    case 0xB0:  // continue printing
      // Only a pending print can be continued; with the paper still out it stays pending.
      if (!printPending_) return {kWrongSubmode, {}};
      if (paperOut_) return {kNoPaper, {}};
      printPending_ = false;
      printingUntil_ = now + config_.printDuration;
      return {0, {op}};
    case 0xC2: {
      std::uint64_t barcode = in.le(5);
      rec.numbers["barcode"] = barcode;
      // At most 12 decimal digits.
      if (barcode > 999999999999ULL) return {kBadParameters, {}};
      printedBarcodes_.push_back(barcode);
      if (!receipt_) startPrinting();
      return {0, {op}};
    }
    case 0xDD: {
      std::uint8_t type = in.u8();
      std::uint8_t block = in.u8();
      Bytes data = in.rest();
      rec.numbers["dataType"] = type;
      rec.numbers["blockNumber"] = block;
      rec.texts["data"] = hexOf(data);
      if (type != 0 || block > 0x7F || data.size() > 64) return {kBadParameters, {}};
      // Block 0 starts a new upload and drops earlier blocks; other blocks replace any block with
      // the same number.
      if (block == 0) upload_.clear();
      upload_[block] = data;
      return {0, {op}};
    }
    case 0xDE: {
      std::uint8_t type = in.u8();
      std::uint16_t len = static_cast<std::uint16_t>(in.le(2));
      Bytes params = in.take(7);
      rec.numbers["barcodeType"] = type;
      rec.numbers["dataLength"] = len;
      rec.texts["parameters"] = hexOf(params);
      std::size_t have = 0;
      for (auto& [n, b] : upload_) have += b.size();
      // The requested length must be between 1 and the total bytes uploaded through 0xDD.
      if (len == 0 || len > have) return {kBadParameters, {}};
      if (!receipt_) startPrinting();
      return {0, {op}};
    }
    case 0xE0:
      return openShift(op);
    case 0xF7: {
      std::uint8_t type = in.u8();
      rec.numbers["requestType"] = type;
      if (!m.wideModelSupported) return {kNotSupported, {}};
      if (type != 1) return {kBadParameters, {}};
      Bytes out;
      putLe(out, m.flags, 8);
      out.insert(out.end(), {m.font1Width, m.font2Width, m.firstDrawLine, m.innDigitCount, m.rnmDigitCount,
                             m.longRnmDigitCount, m.longSerialDigitCount});
      putLe(out, m.defaultTaxPassword, 4);
      putLe(out, m.defaultAdminPassword, 4);
      out.push_back(m.bluetoothTableNumber);
      out.push_back(m.taxFieldNumber);
      putLe(out, m.maxCmdLength, 2);
      out.push_back(m.maxDrawLineWidth);
      out.push_back(m.maxDrawLineWidth512);
      putLe(out, m.maxDrawLineCount512, 2);
      const std::uint8_t optional[] = {m.fsTable, m.ofdTable, m.embeddedTable, m.ffdVersionTable, m.ffdVersionField};
      // optionalTableBytes picks how many of the five trailing bytes are sent, clamped to 0..5.
      for (int i = 0; i < std::clamp(m.optionalTableBytes, 0, 5); ++i) out.push_back(optional[i]);
      return {0, out};
    }
    case 0xFC: {
      if (!m.modelSupported) return {kNotSupported, {}};
      Bytes out{m.deviceType, m.deviceSubtype, m.protocolVersion, m.protocolSubversion, m.model, m.language};
      std::string name = utf8ToCp1251(m.name);
      out.insert(out.end(), name.begin(), name.end());
      return {0, out};
    }
    case 0xFE: {  // plain transfer on
      Bytes params = in.rest();
      rec.texts["parameters"] = hexOf(params);
      if (params.empty() || params[0] != 0x05) return {kBadParameters, {}};
      // Plain transfer stays on; no command shown here switches it off.
      plainTransfer_ = true;
      return {};
    }
    case 0xFF01: {
      // Byte 2 is 1 when the open receipt holds document TLVs from 0xFF0C; the date is that of the
      // newest storage document, or the current time when there is none.
      Bytes out{fsPhase_, fsDocumentOpen_, static_cast<std::uint8_t>(receipt_ && !receipt_->documentTlvs.empty()),
                static_cast<std::uint8_t>(shiftOpen_), fsWarnings_};
      auto dt = fsDocuments_.empty() ? fsDateTime() : fsDocuments_.back().dateTime;
      out.insert(out.end(), dt.begin(), dt.end());
      putText(out, utf8ToCp1251(tableText(18, 1, 4)), 16);
      putLe(out, fsDocumentNumber_, 4);
      return {0, out};
    }
    case 0xFF03: {
      auto c = clock();
      // Year plus one, the same month and the day capped at 28, which keeps the date valid in any
      // month, e.g. 31 March becomes 28 March of the next year.
      Bytes out{static_cast<std::uint8_t>(c[2] + 1), c[1], std::min<std::uint8_t>(c[0], 28), 29, 1};
      return {0, out};
    }
    case 0xFF08:  // cancel the document open in the storage
      // A receipt is cancelled into closed_ as with 0x88, and any other open storage document is
      // simply dropped.
      if (!receipt_ && fsDocumentOpen_ == 0) return {kFsState, {}};
      if (receipt_) {
        receipt_->cancelled = true;
        closed_.push_back(std::move(*receipt_));
        receipt_.reset();
        receiptInDevice_ = false;
      }
      fsDocumentOpen_ = 0;
      return {};
    case 0xFF09: {
      // The front document is the registration added by the constructor, so the list is never
      // empty here.
      const FiscalDocument& reg = fsDocuments_.front();
      Bytes out(reg.dateTime.begin(), reg.dateTime.end());
      putText(out, utf8ToCp1251(tableText(18, 1, 2)), 12);
      putText(out, utf8ToCp1251(tableText(18, 1, 3)), 20);
      out.push_back(static_cast<std::uint8_t>(tableNumber(18, 1, 5)));
      out.push_back(static_cast<std::uint8_t>(tableNumber(18, 1, 6)));
      // Format version 2 and above send the longer form with table 18 field 12.
      bool longForm = formatVersion() >= 2;
      if (longForm) {
        out.push_back(0);
        putText(out, utf8ToCp1251(tableText(18, 1, 12)), 12);
        putLe(out, 0, 4);
      } else {
        out.push_back(0);
      }
      putLe(out, reg.number, 4);
      putLe(out, reg.fiscalSign, 4);
      return {0, out};
    }
    // The common part is type, acknowledgement, date, number and sign; the type then adds
    // registration data (1), the shift number (2, 5), operation and amount (3, 31) or the unsent
    // count and first date (21).
    case 0xFF0A: {
      auto number = static_cast<std::uint32_t>(in.le(4));
      rec.numbers["documentNumber"] = number;
      auto it = std::find_if(fsDocuments_.begin(), fsDocuments_.end(), [&](auto& d) { return d.number == number; });
      if (it == fsDocuments_.end()) return {kFsNoData, {}};
      Bytes out{it->type, static_cast<std::uint8_t>(it->ofdAcknowledged)};
      out.insert(out.end(), it->dateTime.begin(), it->dateTime.end());
      putLe(out, it->number, 4);
      putLe(out, it->fiscalSign, 4);
      switch (it->type) {
        case 1:
          putText(out, utf8ToCp1251(tableText(18, 1, 2)), 12);
          putText(out, utf8ToCp1251(tableText(18, 1, 3)), 20);
          out.push_back(static_cast<std::uint8_t>(tableNumber(18, 1, 5)));
          out.push_back(static_cast<std::uint8_t>(tableNumber(18, 1, 6)));
          out.push_back(0);
          putText(out, utf8ToCp1251(tableText(18, 1, 12)), 12);
          break;
        case 2:
        case 5:
          putLe(out, it->shiftNumber, 2);
          break;
        case 3:
        case 31:
          out.push_back(it->operationType);
          putLe(out, it->amount, 5);
          break;
        case 21:
          putLe(out, static_cast<std::uint32_t>(it->amount), 4);
          out.insert(out.end(), {it->dateTime[0], it->dateTime[1], it->dateTime[2]});
          break;
        default:
          break;
      }
      return {0, out};
    }
    case 0xFF0C: {
      Bytes data = in.rest();
      rec.texts["tlvData"] = hexOf(data);
      // TLVs are accepted with a receipt open or while the shift closing is begun; in the latter
      // case they are parsed but kept nowhere.
      if (!receipt_ && fsDocumentOpen_ != kFsShiftClosing) return {kFsState, {}};
      std::vector<Tlv> items;
      Answer a = parseTlvs(data, items);
      if (a.result) return a;
      if (receipt_) receipt_->documentTlvs.insert(receipt_->documentTlvs.end(), items.begin(), items.end());
      return {};
    }
    case 0xFF30: {
      Bytes out;
      // The size of the oldest queued message, 0 with an empty queue, followed by the read block
      // size.
      putLe(out, ofdQueue_.empty() ? 0 : ofdQueue_.front().second.size(), 2);
      out.push_back(config_.ofdReadBlockSize);
      return {0, out};
    }
    case 0xFF31: {
      std::uint16_t offset = static_cast<std::uint16_t>(in.le(2));
      std::uint8_t size = in.u8();
      rec.numbers["offset"] = offset;
      rec.numbers["size"] = size;
      if (ofdQueue_.empty()) return {kFsNoData, {}};
      const Bytes& msg = ofdQueue_.front().second;
      // Blocks must fit inside the message; e.g. a 39-byte message with block size 32 is read as
      // offset 0 size 32, then offset 32 size 7.
      if (size == 0 || size > config_.ofdReadBlockSize || offset + size > msg.size()) return {kBadParameters, {}};
      return {0, Bytes(msg.begin() + offset, msg.begin() + offset + size)};
    }
    case 0xFF32: {
      std::uint16_t size = static_cast<std::uint16_t>(in.le(2));
      rec.numbers["size"] = size;
      if (size == 0) return {kBadParameters, {}};
      // Starting a new reply discards any partial reply written before.
      ofdReply_.assign(size, 0);
      ofdReplyWritten_.assign(size, false);
      ofdWriting_ = true;
      return {0, {config_.ofdWriteBlockSize}};
    }
    case 0xFF33: {
      std::uint16_t offset = static_cast<std::uint16_t>(in.le(2));
      std::uint8_t size = in.u8();
      Bytes data = in.rest();
      rec.numbers["offset"] = offset;
      rec.numbers["size"] = size;
      rec.texts["data"] = hexOf(data);
      if (!ofdWriting_) return {kFsState, {}};
      // Blocks may arrive in any order and may overlap; each must match its declared size and fit
      // inside the announced length.
      if (data.size() != size || size == 0 || size > config_.ofdWriteBlockSize || offset + size > ofdReply_.size())
        return {kBadParameters, {}};
      std::copy(data.begin(), data.end(), ofdReply_.begin() + offset);
      std::fill(ofdReplyWritten_.begin() + offset, ofdReplyWritten_.begin() + offset + size, true);
      // When every byte has been written the reply is checked: 30 plus the little-endian length in
      // bytes 24..25 must equal its size, e.g. a 30-byte reply with length 0. A valid reply
      // acknowledges and dequeues the oldest message; an invalid one ends writing without
      // dequeuing, so a new 0xFF32 is needed.
      if (std::all_of(ofdReplyWritten_.begin(), ofdReplyWritten_.end(), [](bool b) { return b; })) {
        ofdWriting_ = false;
        bool wellFormed = ofdReply_.size() >= 30 && 30u + (ofdReply_[24] | (ofdReply_[25] << 8)) == ofdReply_.size();
        if (!wellFormed || ofdQueue_.empty()) return {kOfdRejected, {}};
        std::uint32_t number = ofdQueue_.front().first;
        ofdQueue_.pop_front();
        for (auto& d : fsDocuments_)
          if (d.number == number) d.ofdAcknowledged = true;
        ofdReplies_.push_back(ofdReply_);
      }
      return {};
    }
    // The correction stays outside the device (receiptInDevice_ false), so positions, 0x88 and
    // closeReceipt refuse it; it is finished by 0xFF4A or 0xFF77, or dropped by 0xFF08.
    case 0xFF35:  // begin a correction receipt (old road)
      if (receipt_) return {kReceiptOpen, {}};
      if (fsDocumentOpen_) return {kFsState, {}};
      if (!shiftOpen_) return {kShiftClosed, {}};
      receipt_ = Receipt{};
      receipt_->correction = true;
      receiptInDevice_ = false;
      fsDocumentOpen_ = kFsCorrection;
      return {};
    case 0xFF38: {  // report on the state of settlements
      if (receipt_) return {kReceiptOpen, {}};
      // Counted before this report's own document is queued, so the report does not count itself.
      std::uint32_t unsent = static_cast<std::uint32_t>(ofdQueue_.size());
      std::array<std::uint8_t, 5> first = fsDateTime();
      // The first date is that of the oldest unsent document, or the current time when nothing is
      // queued.
      if (!ofdQueue_.empty())
        for (auto& d : fsDocuments_)
          if (d.number == ofdQueue_.front().first) first = d.dateTime;
      std::uint32_t number = addFsDocument(21, 0, unsent);
      ++runningDocumentNumber_;
      Bytes out;
      putLe(out, number, 4);
      putLe(out, fsDocuments_.back().fiscalSign, 4);
      putLe(out, unsent, 4);
      out.insert(out.end(), {first[0], first[1], first[2]});
      startPrinting();
      return {0, out};
    }
    case 0xFF39: {
      // The status byte is 0x02 while messages wait; the date stays all zeros with an empty queue
      // because no document has number 0.
      Bytes out{static_cast<std::uint8_t>(ofdQueue_.empty() ? 0 : 0x02), static_cast<std::uint8_t>(ofdWriting_)};
      putLe(out, ofdQueue_.size(), 2);
      std::uint32_t firstNumber = ofdQueue_.empty() ? 0 : ofdQueue_.front().first;
      putLe(out, firstNumber, 4);
      std::array<std::uint8_t, 5> dt{};
      for (auto& d : fsDocuments_)
        if (d.number == firstNumber) dt = d.dateTime;
      out.insert(out.end(), dt.begin(), dt.end());
      return {0, out};
    }
    case 0xFF40: {
      Bytes out{static_cast<std::uint8_t>(shiftOpen_)};
      putLe(out, shiftNumber_, 2);
      // The number the next receipt of this shift will take.
      putLe(out, receiptsInShift_ + 1, 2);
      return {0, out};
    }
    case 0xFF42:  // begin closing the shift
      if (receipt_) return {kReceiptOpen, {}};
      if (!shiftOpen_) return {kShiftClosed, {}};
      // Only marks the closing as begun; 0x41 completes it and clears the mark.
      fsDocumentOpen_ = kFsShiftClosing;
      return {};
    // The two close commands differ only in the number of tax sums, 6 or 10; 0xFF4A and 0xFF77
    // below work the same way.
    case 0xFF45:
      return closeReceipt(code, in, rec, 6);
    case 0xFF76:
      return closeReceipt(code, in, rec, 10);
    case 0xFF46: {  // one position
      Position p;
      p.operationType = in.u8();
      // Quantity is 6 bytes, price, amount and tax amount 5 bytes each, then four single bytes and
      // the text.
      p.quantity = in.le(6);
      p.price = in.le(5);
      p.amount = in.le(5);
      p.taxAmount = in.le(5);
      p.tax = in.u8();
      p.department = in.u8();
      p.paymentMethod = in.u8();
      p.paymentItem = in.u8();
      Bytes text = in.rest();
      p.text = cp1251ToUtf8(trimZeros(text));
      rec.numbers["operationType"] = p.operationType;
      rec.numbers["quantity"] = p.quantity;
      rec.numbers["price"] = p.price;
      rec.numbers["amount"] = p.amount;
      rec.numbers["taxAmount"] = p.taxAmount;
      rec.numbers["tax"] = p.tax;
      rec.numbers["department"] = p.department;
      rec.numbers["paymentMethod"] = p.paymentMethod;
      rec.numbers["paymentItem"] = p.paymentItem;
      rec.texts["text"] = p.text;
      if (!receipt_ || !receiptInDevice_) return {kReceiptClosed, {}};
      static const std::uint8_t kTypeOf[] = {0xFF, 0, 2, 1, 3};
      if (p.operationType < 1 || p.operationType > 4) return {kBadParameters, {}};
      // Operation types 1..4 must belong to the receipt's type 0, 2, 1, 3 respectively, e.g.
      // operation 2 needs a receipt of type 2.
      if (kTypeOf[p.operationType] != receipt_->type) return {kWrongReceiptType, {}};
      static const std::set<std::uint8_t> kTaxes = {0, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x81, 0x82, 0x84, 0x88};
      if (!kTaxes.count(p.tax) || text.size() > 128 || p.paymentMethod < 1 || p.paymentMethod > 7)
        return {kBadParameters, {}};
      // An amount of all ones means the device computes it, rounding half up: price 12345 with
      // quantity 2500000 gives (30862500000 + 500000) / 1000000 = 30863.
      if (p.amount == 0xFFFFFFFFFFULL) p.amount = (p.price * p.quantity + 500000) / 1000000;
      // TLVs and marks that arrived before this position now belong to it; the vectors are cleared
      // because a moved-from vector is in an unspecified state.
      p.tlvs = std::move(receipt_->pendingTlvs);
      p.marks = std::move(receipt_->pendingMarks);
      receipt_->pendingTlvs.clear();
      receipt_->pendingMarks.clear();
      receipt_->positions.push_back(std::move(p));
      return {};
    }
    case 0xFF4A:
      return correctionOld(code, in, rec, 6);
    case 0xFF77:
      return correctionOld(code, in, rec, 10);
    case 0xFF4D: {  // TLV of a position
      Bytes data = in.rest();
      rec.texts["tlvData"] = hexOf(data);
      if (!receipt_ || !receiptInDevice_) return {kReceiptClosed, {}};
      // Sent after its position by most models and before it by the first
      // family: items go to the last position, or wait for the next one
      // while none has been registered.
      bool before = config_.model.family() == 1 || receipt_->positions.empty();
      // When nothing parses the target list is left unchanged.
      return parseTlvs(data, before ? receipt_->pendingTlvs : receipt_->positions.back().tlvs);
    }
    case 0xFF61: {  // check a marking code
      std::uint8_t planned = in.u8();
      std::uint8_t mode = in.u8();
      std::uint8_t codeLength = in.u8();
      std::uint8_t tlvLength = in.u8();
      Bytes mark = in.take(codeLength);
      Bytes tlv = in.take(tlvLength);
      rec.numbers["plannedStatus"] = planned;
      rec.numbers["checkMode"] = mode;
      rec.texts["markingCode"] = std::string(mark.begin(), mark.end());
      rec.texts["tlvData"] = hexOf(tlv);
      // Leftover bytes after the code and TLV, or an empty code, are refused; otherwise the code
      // becomes the one the next 0xFF69 decides on, replacing any code not yet decided.
      if (in.left() || mark.empty()) return {kBadParameters, {}};
      checkedCode_ = std::string(mark.begin(), mark.end());
      checkedCodes_.push_back(*checkedCode_);
      const MarkingAnswer& ma = config_.marking;
      // The local result and two configured bytes come first, then the server answer, or a zero
      // length when the server did not answer.
      Bytes out{ma.localCheckResult, ma.byte1, ma.byte2};
      if (!ma.serverAnswered) {
        out.push_back(0);
      } else {
        Bytes answer{ma.answerCode, ma.answerFlags};
        // Only a zero answer code adds the two one-byte TLVs in the same tag-length-value layout
        // parseTlvs reads.
        if (ma.answerCode == 0) {
          answer.insert(answer.end(), {0x39, 0x08, 0x01, 0x00, ma.handleCode});   // 2105
          answer.insert(answer.end(), {0x3D, 0x08, 0x01, 0x00, ma.statusInfo});   // 2109
        }
        out.push_back(static_cast<std::uint8_t>(answer.size()));
        putBytes(out, answer);
      }
      return {0, out};
    }
    case 0xFF67: {  // attach a marking code to the position
      std::uint8_t length = in.u8();
      Bytes text = in.take(length);
      bool flag = false;
      // An optional trailing byte sets the flag only when it is 0xFF; any byte left after it is
      // refused.
      if (in.left()) flag = in.u8() == 0xFF;
      std::string mark(text.begin(), text.end());
      rec.texts["text"] = mark;
      rec.numbers["flag"] = flag;
      if (in.left() || mark.empty()) return {kBadParameters, {}};
      if (!receipt_ || !receiptInDevice_) return {kReceiptClosed, {}};
      // From format version 4 the code must have been accepted through 0xFF61 and 0xFF69 before;
      // acceptedCodes_ is never emptied by the commands here.
      if (formatVersion() >= 4 &&
          std::find(acceptedCodes_.begin(), acceptedCodes_.end(), mark) == acceptedCodes_.end())
        return {kMarkUnchecked, {}};
      // Marks go to the same place as position TLVs: pending for family 1 or before any position,
      // otherwise onto the last position.
      bool before = config_.model.family() == 1 || receipt_->positions.empty();
      (before ? receipt_->pendingMarks : receipt_->positions.back().marks).push_back(mark);
      Bytes out;
      putLe(out, 0, 2);
      out.push_back(0);
      return {0, out};
    }
    case 0xFF69: {  // accept or decline the last checked code
      std::uint8_t accept = in.u8();
      rec.numbers["accept"] = accept;
      // Needs a preceding 0xFF61; the checked code is consumed whether it is accepted or declined,
      // and the reply is the number of codes accepted so far.
      if (!checkedCode_) return {kMarkSequence, {}};
      if (accept) acceptedCodes_.push_back(*checkedCode_);
      checkedCode_.reset();
      return {0, {static_cast<std::uint8_t>(acceptedCodes_.size())}};
    }
    default:
      return {kNotSupported, {}};
  }
}

}  // namespace kktsim
