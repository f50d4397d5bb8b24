/*
 * Drives the simulated cash register's command handler directly, with no transport. Each test
 * builds a raw command body with Cmd and passes it to Device::execute through the fixture. It then
 * checks three things: the reply bytes, the CommandRecord left in `last`, and the state returned
 * by snapshot(). A reply echoes the one- or two-byte command code, then a result byte, then the
 * fields; result() and fields() split a reply at that boundary. State carries over from one
 * command to the next within a test, so order matters: for example, 0xE0 must open a shift before
 * receipts can be used. Setters such as setModel, setTableNumber and setPaperOut put the device
 * into a chosen condition without sending commands.
 */
#include <gtest/gtest.h>

#include <thread>

#include "sim/device.hpp"

namespace kktsim {
namespace {

using namespace std::chrono_literals;

// Parses a spaced hex string, so "10 4F" becomes the two bytes 0x10 and 0x4F.
Bytes hex(const char* text) { return fromHex(text); }

// Builds a command body: code bytes, password, then the fields.
struct Cmd {
  // The raw command exactly as Device::execute receives it, with no framing around it.
  Bytes body;
  // Codes above 0xFF go out as 0xFF followed by the low byte, so 0xFF46 becomes FF 46. The
  // password, 30 by default, follows as four little-endian bytes. std::nullopt leaves it out; the
  // tests do this for 0xFC, 0xF7, 0x6B and 0xFE.
  explicit Cmd(std::uint16_t code, std::optional<std::uint32_t> password = 30) {
    if (code > 0xFF) body.push_back(0xFF);
    body.push_back(static_cast<std::uint8_t>(code));
    if (password) putLe(body, *password, 4);
  }
  // Appends v as `width` little-endian bytes and returns *this, so calls chain in wire order.
  Cmd& le(std::uint64_t v, std::size_t width) {
    putLe(body, v, width);
    return *this;
  }
  Cmd& bytes(const Bytes& b) {
    putBytes(body, b);
    return *this;
  }
  // Converts to CP1251 and appends it as is, with no terminator or padding; commands that need
  // fixed widths must pad the text themselves.
  Cmd& text(const std::string& utf8) {
    std::string cp = utf8ToCp1251(utf8);
    body.insert(body.end(), cp.begin(), cp.end());
    return *this;
  }
};

// Holds one Device built from a default DeviceConfig per test, so the shift, the counters and the
// tables start fresh in every test.
class SimDevice : public ::testing::Test {
 protected:
  // Resets `last` before each call so that values recorded for an earlier command cannot show
  // through; execute then fills it with what it parsed from this body.
  Bytes run(const Cmd& c) {
    CommandRecord rec;
    last = rec;
    Bytes reply = device.execute(c.body, last);
    return reply;
  }
  // The result byte of a reply.
  int result(const Cmd& c) {
    Bytes r = run(c);
    // The result sits at index 1 after a one-byte code and at index 2 after the FF prefix; for
    // example, "10 4F" gives 0x4F, which is 79.
    return r.at(c.body[0] == 0xFF ? 2 : 1);
  }
  // Reply fields after the result byte.
  Bytes fields(const Cmd& c) {
    Bytes r = run(c);
    std::size_t at = c.body[0] == 0xFF ? 3 : 2;
    // A nonzero result is recorded as a test failure, but the tail is still returned, so the test
    // carries on; for example, "E0 00 1E" gives the single byte 0x1E.
    EXPECT_EQ(r.at(at - 1), 0) << "command " << toHex(c.body);
    return Bytes(r.begin() + static_cast<std::ptrdiff_t>(at), r.end());
  }
  // Builds 0xFF46 as: op, a 6-byte quantity, a 5-byte price, a 5-byte amount, a zero 5-byte field,
  // four single bytes, then the name. The values used keep amount = quantity × price / 1000000, so
  // 1500000 and 10000 give 15000.
  static Cmd position(std::uint8_t op, std::uint64_t qty, std::uint64_t price, std::uint64_t amount,
                      const std::string& name = "Товар") {
    Cmd c(0xFF46);
    c.le(op, 1).le(qty, 6).le(price, 5).le(amount, 5).le(0, 5).le(0x08, 1).le(0, 1).le(4, 1).le(1, 1).text(name);
    return c;
  }
  // Cash and card are the first two of sixteen 5-byte sums. Then come one zero byte, six more zero
  // sums for 0xFF45 (ten for any other code), and a final 0x01.
  static Cmd close(std::uint64_t cash, std::uint64_t card = 0, std::uint16_t code = 0xFF45) {
    Cmd c(code);
    c.le(cash, 5).le(card, 5);
    for (int i = 2; i < 16; ++i) c.le(0, 5);
    c.le(0, 1);
    for (int i = 0; i < (code == 0xFF45 ? 6 : 10); ++i) c.le(0, 5);
    c.le(0x01, 1);
    return c;
  }

  // Tests change it through setters rather than only through commands.
  Device device{DeviceConfig{}};
  // The record of the most recent run(), reset at each call.
  CommandRecord last;
};

// A refusal comes back as the echoed code plus one result byte and no fields.
TEST_F(SimDevice, RefusalsAsADeviceGivesThem) {
  EXPECT_EQ(run(Cmd(0x10, 31)), hex("10 4F"));          // wrong password: 79
  EXPECT_EQ(last.password, 31u);
  EXPECT_EQ(run(Cmd(0x99)), hex("99 37"));              // unknown code: 55
  EXPECT_EQ(run(Cmd(0xFF99)), hex("FF 99 37"));
  EXPECT_EQ(run(Cmd(0x50).le(1, 2)), hex("50 33"));     // too short: 51
  // Makes a command the device normally answers get the same 55 as an unknown code.
  device.setUnsupported(0xFC, true);
  EXPECT_EQ(run(Cmd(0xFC, std::nullopt)), hex("FC 37"));
  // Password 1 is accepted, and the first field gives the operator it maps to: 1 here, and 30 for
  // the default password.
  EXPECT_EQ(result(Cmd(0x10, 1)), 0);                   // the cashier
  EXPECT_EQ(fields(Cmd(0x10, 1)).at(0), 1);             // answers operator 1
  EXPECT_EQ(fields(Cmd(0x10, 30)).at(0), 30);
}

TEST_F(SimDevice, ModelAnswers) {
  // 0xFC takes no password; the model name starts at field offset 6 and runs to the end of the
  // reply.
  Bytes fc = fields(Cmd(0xFC, std::nullopt));
  EXPECT_EQ(fc.at(4), 0);  // model code
  EXPECT_EQ(cp1251ToUtf8(std::string(fc.begin() + 6, fc.end())), "KKT-SIM-01Ф");

  Bytes f7 = fields(Cmd(0xF7, std::nullopt).le(1, 1));
  ASSERT_EQ(f7.size(), 36u);
  std::uint64_t flags = 0;
  // The first eight bytes of the 0xF7 answer form a little-endian 64-bit flag word; the default
  // model has bit 36 set and bit 23 clear.
  for (int i = 0; i < 8; ++i) flags |= std::uint64_t{f7[i]} << (8 * i);
  EXPECT_TRUE(flags & (1ULL << 36));
  EXPECT_FALSE(flags & (1ULL << 23));
  EXPECT_EQ(f7[31], 18);  // fiscal-storage table
  EXPECT_EQ(f7[32], 19);  // OFD table

  // With family1 and optionalTableBytes set to 3, the same request answers 34 bytes instead of 36.
  ModelConfig m = ModelConfig::family1();
  m.optionalTableBytes = 3;
  device.setModel(m);
  EXPECT_EQ(fields(Cmd(0xF7, std::nullopt).le(1, 1)).size(), 34u);
  EXPECT_EQ(ModelConfig::family0().family(), 0);
  EXPECT_EQ(ModelConfig::family1().family(), 1);
  EXPECT_EQ(ModelConfig::family2().family(), 2);
  // Adding only bit 23 to a default ModelConfig is enough for family() to report 1.
  ModelConfig bit23;
  bit23.flags |= 1ULL << 23;
  EXPECT_EQ(bit23.family(), 1);

  // 0x11 uses the default password; its byte 13 carries the same mode that 0x10 reports at byte 3.
  Bytes ls = fields(Cmd(0x11));
  ASSERT_EQ(ls.size(), 50u);  // 46 fixed bytes and a 4-byte tail with the serial's high part
  EXPECT_EQ(ls[1], 'C');
  EXPECT_EQ(ls[2], '1');
  EXPECT_EQ(ls[13], 4);  // shift closed
}

TEST_F(SimDevice, ShiftReceiptAndDocumentCounter) {
  // Byte 3 of the 0x10 fields is the mode: 4 with the shift closed, 2 once it is open, 8 while a
  // receipt is open.
  EXPECT_EQ(fields(Cmd(0x10)).at(3), 4);
  EXPECT_EQ(result(Cmd(0x8D).le(0, 1)), 61);  // shift closed
  // A successful 0xE0 answers the operator number, 0x1E = 30 for the default password.
  EXPECT_EQ(run(Cmd(0xE0)), hex("E0 00 1E"));
  EXPECT_EQ(result(Cmd(0xE0)), 60);           // already open
  EXPECT_EQ(fields(Cmd(0x10)).at(3), 2);
  auto before = device.snapshot();
  EXPECT_EQ(before.fsDocumentNumber, 2u);     // registration, shift opening
  EXPECT_EQ(before.shiftNumber, 1);

  // Type byte 0 opens an income receipt; while it is open, both 0x8D and 0xE0 get 74.
  EXPECT_EQ(result(Cmd(0x8D).le(0, 1)), 0);
  EXPECT_EQ(fields(Cmd(0x10)).at(3), 8);
  EXPECT_EQ(result(Cmd(0x8D).le(0, 1)), 74);  // already open
  EXPECT_EQ(result(Cmd(0xE0)), 74);
  EXPECT_EQ(result(position(3, 1000000, 10000, 10000)), 73);  // expense in an income receipt
  // 1500000 × 10000 / 1000000 gives the 15000 amount, which becomes the receipt total checked
  // below.
  EXPECT_EQ(result(position(1, 1500000, 10000, 15000)), 0);
  EXPECT_EQ(last.number("quantity"), 1500000u);
  EXPECT_EQ(last.text("text"), "Товар");
  EXPECT_EQ(result(close(14999)), 69);        // payments below the total
  EXPECT_EQ(result(close(0, 20000)), 77);     // cashless above the total
  // Pays 20000 cash against the 15000 total. The 13 reply bytes are the change (5 bytes), the
  // document number (4) and the fiscal sign (4).
  Bytes closed = fields(close(20000));
  ASSERT_EQ(closed.size(), 13u);
  std::uint64_t change = 0;
  for (int i = 0; i < 5; ++i) change |= std::uint64_t{closed[i]} << (8 * i);
  EXPECT_EQ(change, 5000u);
  // Bytes 5 to 8, read little-endian, are the document number and must equal the new
  // fsDocumentNumber.
  std::uint32_t number = closed[5] | closed[6] << 8 | closed[7] << 16 | std::uint32_t{closed[8]} << 24;

  auto after = device.snapshot();
  EXPECT_EQ(after.fsDocumentNumber, before.fsDocumentNumber + 1);
  EXPECT_EQ(number, after.fsDocumentNumber);
  EXPECT_EQ(after.mode, 2);
  // The drawer gains the 20000 cash minus the 5000 change.
  EXPECT_EQ(after.cashInDrawer, 15000u);
  ASSERT_EQ(after.closedReceipts.size(), 1u);
  EXPECT_EQ(after.closedReceipts[0].total, 15000u);
  EXPECT_EQ(after.closedReceipts[0].positions.size(), 1u);

  // The document can be found by its number, with the same fiscal sign.
  Bytes doc = fields(Cmd(0xFF0A).le(number, 4));
  // Bytes 11 to 14 of the 0xFF0A answer repeat the fiscal sign from the close reply; an unknown
  // number such as 999 gets 8.
  EXPECT_EQ(doc.at(0), 3);
  EXPECT_EQ(Bytes(doc.begin() + 11, doc.begin() + 15), Bytes(closed.begin() + 9, closed.end()));
  EXPECT_EQ(doc.at(15), 1);  // income
  EXPECT_EQ(result(Cmd(0xFF0A).le(999, 4)), 8);

  // Cash out beyond the drawer is refused; the Z report closes the shift.
  EXPECT_EQ(result(Cmd(0x51).le(15001, 5)), 70);
  // 15001 exceeds the 15000 in the drawer and gets 70; 5000 passes, answers 3 bytes and leaves
  // 10000.
  EXPECT_EQ(fields(Cmd(0x51).le(5000, 5)).size(), 3u);
  EXPECT_EQ(device.snapshot().cashInDrawer, 10000u);
  // 0xFF42 begins the closing. From then until 0x41, byte 1 of 0xFF01 reads 0x08, and 0x8D and
  // 0xFF35 get 2, while 0xFF0C tags are still accepted.
  EXPECT_EQ(result(Cmd(0xFF42)), 0);
  EXPECT_EQ(fields(Cmd(0xFF01)).at(1), 0x08);
  EXPECT_EQ(result(Cmd(0x8D).le(0, 1)), 2);  // the storage holds the shift closing
  EXPECT_EQ(result(Cmd(0xFF35)), 2);
  EXPECT_EQ(result(Cmd(0xFF0C).bytes(hex("B3 04 02 00 31 32"))), 0);  // cashier INN during closing
  // 0x41 completes the closing and takes exactly one more storage document.
  EXPECT_EQ(result(Cmd(0x41)), 0);
  EXPECT_FALSE(device.snapshot().shiftOpen);
  EXPECT_EQ(device.snapshot().fsDocumentNumber, number + 1);
}

TEST_F(SimDevice, CancelAndFiscalStorageDocument) {
  // The shift is opened first; 0x88 with no receipt open then gets 85.
  fields(Cmd(0xE0));
  EXPECT_EQ(result(Cmd(0x88)), 85);
  // Type 2 opens a receipt that 0xFF01 reports as 0x04 in byte 1.
  fields(Cmd(0x8D).le(2, 1));
  EXPECT_EQ(fields(Cmd(0xFF01)).at(1), 0x04);
  // Tag 0x04BE declares a 2-byte length of 1 but carries no value byte, so it is refused with 51
  // and the receipt stays open for 0x88.
  EXPECT_EQ(result(Cmd(0xFF4D).bytes(hex("BE 04 01"))), 51);  // malformed TLV
  // Cancelling closes the receipt as cancelled without taking a storage document, so the counter
  // stays at 2: registration plus the shift opening.
  EXPECT_EQ(result(Cmd(0x88)), 0);
  auto s = device.snapshot();
  EXPECT_FALSE(s.openReceipt);
  ASSERT_EQ(s.closedReceipts.size(), 1u);
  EXPECT_TRUE(s.closedReceipts[0].cancelled);
  EXPECT_EQ(s.fsDocumentNumber, 2u);
  EXPECT_EQ(result(Cmd(0xFF08)), 2);  // nothing open
}

TEST_F(SimDevice, PositionTlvsFollowTheFamilyOrder) {
  fields(Cmd(0xE0));
  fields(Cmd(0x8D).le(0, 1));
  EXPECT_EQ(result(position(1, 1000000, 100, 100)), 0);
  // The tag is little-endian: BE 04 is 0x04BE = 1214, then length 1 and value 01. Sent after a
  // position, 0xFF4D attaches it to that position, while 0xFF0C tags go to the receipt as a whole.
  EXPECT_EQ(result(Cmd(0xFF4D).bytes(hex("BE 04 01 00 01"))), 0);  // tag 1214 after the position
  EXPECT_EQ(result(Cmd(0xFF0C).bytes(hex("F3 04 02 00 31 32"))), 0);
  auto r = *device.snapshot().openReceipt;
  ASSERT_EQ(r.positions.at(0).tlvs.size(), 1u);
  EXPECT_EQ(r.positions[0].tlvs[0].tag, 1214);
  ASSERT_EQ(r.documentTlvs.size(), 1u);
  EXPECT_EQ(r.documentTlvs[0].value, hex("31 32"));
}

TEST_F(SimDevice, CorrectionRoads) {
  fields(Cmd(0xE0));
  // New road: a receipt opened with 0x80 added.
  EXPECT_EQ(result(Cmd(0x8D).le(0x80, 1)), 0);
  EXPECT_TRUE(device.snapshot().openReceipt->correction);
  // Cancels the receipt so the next step starts with none open.
  fields(Cmd(0x88));

  // Old road: 0xFF35, document tags, one 0xFF4A whose payments add up to the total.
  device.setTableNumber(17, 1, 17, 2);
  // With table 17 row 1 field 17 set to 2, the 0x80 flag is refused with 51, and a correction
  // begins with 0xFF35 instead.
  EXPECT_EQ(result(Cmd(0x8D).le(0x80, 1)), 51);
  EXPECT_EQ(result(Cmd(0xFF35)), 0);
  // Masks out bit 0x04, so only the 0x10 part of byte 1 is compared.
  EXPECT_EQ(fields(Cmd(0xFF01)).at(1) & 0xFB, 0x10);
  EXPECT_EQ(result(Cmd(0xFF0C).bytes(hex("9B 04 01 00 41"))), 0);
  // Builds 0xFF4A: two single bytes, the total and the cash as 5-byte sums, ten zero sums, then 1.
  // Cash of 999 against a total of 1000 is refused with 51.
  auto old = [](std::uint64_t total, std::uint64_t cash) {
    Cmd c(0xFF4A);
    c.le(0, 1).le(1, 1).le(total, 5).le(cash, 5);
    for (int i = 0; i < 4 + 6; ++i) c.le(0, 5);
    c.le(1, 1);
    return c;
  };
  EXPECT_EQ(result(old(1000, 999)), 51);
  // Matching sums close the correction as storage document type 31, which keeps the one tag sent
  // with 0xFF0C.
  Bytes r = fields(old(1000, 1000));
  ASSERT_EQ(r.size(), 10u);
  auto s = device.snapshot();
  EXPECT_EQ(s.fsDocuments.back().type, 31);
  EXPECT_EQ(s.closedReceipts.back().closeCommand, 0xFF4A);
  EXPECT_EQ(s.closedReceipts.back().documentTlvs.size(), 1u);
  EXPECT_EQ(result(old(1000, 1000)), 2);  // no correction begun
}

TEST_F(SimDevice, TablesStructureReadWrite) {
  // The table 2 structure is 43 bytes: bytes 40 and 41 hold the row count 30 (little-endian) and
  // byte 42 the field count 2.
  Bytes t = fields(Cmd(0x2D).le(2, 1));
  ASSERT_EQ(t.size(), 43u);
  EXPECT_EQ(t[40] | t[41] << 8, 30);
  EXPECT_EQ(t[42], 2);
  // Field 1 is type 0 and size 4. A text field has no 4-byte min and max, so it answers 42 bytes
  // instead of 50.
  Bytes f = fields(Cmd(0x2E).le(2, 1).le(1, 1));
  ASSERT_EQ(f.size(), 50u);  // name 40, type, size, min 4, max 4
  EXPECT_EQ(f[40], 0);
  EXPECT_EQ(f[41], 4);
  EXPECT_EQ(fields(Cmd(0x2E).le(2, 1).le(2, 1)).size(), 42u);  // text field: no range
  EXPECT_EQ(result(Cmd(0x2D).le(99, 1)), 93);

  // Table 2 row 30 field 1 holds the administrator password, 30, as four little-endian bytes.
  EXPECT_EQ(fields(Cmd(0x1F).le(2, 1).le(30, 2).le(1, 1)), hex("1E 00 00 00"));
  Bytes name = fields(Cmd(0x1F).le(2, 1).le(30, 2).le(2, 1));
  // The name field is 21 bytes: 13 CP1251 letters followed by zero padding.
  ASSERT_EQ(name.size(), 21u);
  EXPECT_EQ(cp1251ToUtf8(std::string(name.begin(), name.begin() + 13)), "Администратор");
  EXPECT_EQ(name[13], 0);
  // Writes: exact sizes, ranges, and only the administrator.
  EXPECT_EQ(result(Cmd(0x1E).le(17, 1).le(1, 2).le(7, 1).le(2, 1)), 0);
  EXPECT_EQ(device.tableNumber(17, 1, 7), 2u);
  // Table 17 row 1 field 7 takes exactly one byte with a maximum below 3: writing 2 passes, while
  // 3 or a 2-byte value gets 51.
  EXPECT_EQ(result(Cmd(0x1E).le(17, 1).le(1, 2).le(7, 1).le(3, 1)), 51);   // above max
  EXPECT_EQ(result(Cmd(0x1E).le(17, 1).le(1, 2).le(7, 1).le(1, 2)), 51);   // wrong width
  // Operator password 1 may read but not write tables, so it gets 79.
  EXPECT_EQ(result(Cmd(0x1E, 1).le(17, 1).le(1, 2).le(7, 1).le(0, 1)), 79);
  EXPECT_EQ(result(Cmd(0x1E).le(2, 1).le(1, 2).le(2, 1).text("Иванов")), 0);
  EXPECT_EQ(device.tableText(2, 1, 2), "Иванов");
  // Table 2 has 30 rows, so row 31 gets 51.
  EXPECT_EQ(result(Cmd(0x1E).le(2, 1).le(31, 2).le(2, 1).text("X")), 51);  // no such row
  // A new administrator password takes effect at once.
  EXPECT_EQ(result(Cmd(0x1E).le(2, 1).le(30, 2).le(1, 1).le(1234, 4)), 0);
  // The old password 30 now gets 79, and 1234 maps to operator 30.
  EXPECT_EQ(result(Cmd(0x10, 30)), 79);
  EXPECT_EQ(fields(Cmd(0x10, 1234)).at(0), 30);
}

TEST_F(SimDevice, PrintingSubmodesAndPaper) {
  // Polls the submode until it is `want` (bounded).
  auto submodeBecomes = [&](std::uint8_t want) {
    // Makes 300 polls 10 ms apart, about three seconds, well beyond the 1000 ms print time.
    for (int i = 0; i < 300; ++i) {
      if (fields(Cmd(0x10)).at(4) == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // With a 1000 ms print, the shift opening holds submode 5 (field byte 4 of 0x10), and a table
  // read gets 80 until printing ends.
  device.setPrintDuration(1000ms);
  fields(Cmd(0xE0));
  EXPECT_EQ(fields(Cmd(0x10)).at(4), 5);
  EXPECT_EQ(result(Cmd(0x1F).le(17, 1).le(1, 2).le(7, 1)), 80);  // busy printing
  EXPECT_TRUE(submodeBecomes(0));

  // Electronic documents do not print.
  device.setTableNumber(17, 1, 7, 2);
  fields(Cmd(0x40));
  EXPECT_EQ(fields(Cmd(0x10)).at(4), 0);
  // Setting the field back to 0 makes later documents print again.
  device.setTableNumber(17, 1, 7, 0);

  device.setPaperOut(true);
  // With no paper, the submode reads 1 and printing commands get 107.
  EXPECT_EQ(fields(Cmd(0x10)).at(4), 1);
  EXPECT_EQ(result(Cmd(0x40)), 107);
  device.setPaperOut(false);

  // The paper runs out while a document prints: 2, then 3 once paper is back, then 0xB0.
  device.setPrintDuration(0ms);
  // Runs without run(), so `last` keeps the previous record. paperRunsOut then puts the device in
  // submode 2, as if paper ended during this document.
  CommandRecord rec;
  device.execute(Cmd(0x40).body, rec);
  device.paperRunsOut();
  EXPECT_EQ(fields(Cmd(0x10)).at(4), 2);
  EXPECT_EQ(result(Cmd(0x17).le(3, 1).text(std::string(40, 'a'))), 107);
  // In submode 2, printing a line and 0xB0 both get 107.
  EXPECT_EQ(result(Cmd(0xB0)), 107);
  device.setPaperOut(false);
  EXPECT_EQ(fields(Cmd(0x10)).at(4), 3);
  // In submode 3 a new document gets 88 until 0xB0 resumes the interrupted one; a second 0xB0,
  // with nothing left to resume, gets 114.
  EXPECT_EQ(result(Cmd(0x40)), 88);
  EXPECT_EQ(result(Cmd(0xB0)), 0);
  EXPECT_EQ(fields(Cmd(0x10)).at(4), 0);
  EXPECT_EQ(result(Cmd(0xB0)), 114);

  // Forces submode 4 for 1000 ms; after that, polling sees 0 again.
  device.setStuckSubmode(4, 1000ms);
  EXPECT_EQ(fields(Cmd(0x10)).at(4), 4);
  EXPECT_TRUE(submodeBecomes(0));
}

TEST_F(SimDevice, PrintedLinesAndCodes) {
  // 0x17 takes a font byte and exactly 40 line bytes.
  EXPECT_EQ(result(Cmd(0x17).le(3, 1).text("short")), 51);  // under 40 bytes
  std::string line = "Привет";
  // Six CP1251 letters plus 34 zeros make the 40 bytes; printedLines keeps the text as UTF-8
  // without the zero padding.
  std::string padded = utf8ToCp1251(line) + std::string(40 - 6, '\0');
  Cmd c(0x17);
  c.le(3, 1).bytes(Bytes(padded.begin(), padded.end()));
  EXPECT_EQ(result(c), 0);
  EXPECT_EQ(device.snapshot().printedLines.back(), line);
  // 0xC2 takes a 5-byte number: the 12-digit value passes, and 10^12, which has 13 digits, gets
  // 51.
  EXPECT_EQ(result(Cmd(0xC2).le(460123456789ULL, 5)), 0);
  EXPECT_EQ(result(Cmd(0xC2).le(1000000000000ULL, 5)), 51);
  // 0xDD accepts a 64-byte block and refuses a 65-byte block with 51.
  EXPECT_EQ(result(Cmd(0xDD).le(0, 1).le(0, 1).bytes(Bytes(64, 'x'))), 0);
  EXPECT_EQ(result(Cmd(0xDD).le(0, 1).le(1, 1).bytes(Bytes(10, 'x'))), 0);
  // 0xDE accepts 74 in its 2-byte field but refuses 75 with 51.
  EXPECT_EQ(result(Cmd(0xDE).le(3, 1).le(74, 2).bytes(hex("00 00 00 05 00 00 01"))), 0);
  EXPECT_EQ(result(Cmd(0xDE).le(3, 1).le(75, 2).bytes(hex("00 00 00 05 00 00 01"))), 51);
  EXPECT_EQ(result(Cmd(0xDD).le(0, 1).le(0, 1).bytes(Bytes(65, 'x'))), 51);
}

TEST_F(SimDevice, ClockCommands) {
  // 0x22 sets 31.12.26 and 0x23 must confirm the same date. A confirmation with another date gets
  // 124, and the date must be set again before a matching confirmation passes.
  EXPECT_EQ(result(Cmd(0x22).le(31, 1).le(12, 1).le(26, 1)), 0);
  EXPECT_EQ(result(Cmd(0x23).le(30, 1).le(12, 1).le(26, 1)), 124);
  EXPECT_EQ(result(Cmd(0x22).le(31, 1).le(12, 1).le(26, 1)), 0);
  EXPECT_EQ(result(Cmd(0x23).le(31, 1).le(12, 1).le(26, 1)), 0);
  // 0x21 sets 23:59:00; snapshot().dateTime holds day, month, year and hour in that order.
  EXPECT_EQ(result(Cmd(0x21).le(23, 1).le(59, 1).le(0, 1)), 0);
  auto dt = device.snapshot().dateTime;
  EXPECT_EQ(dt[0], 31);
  EXPECT_EQ(dt[1], 12);
  EXPECT_EQ(dt[2], 26);
  EXPECT_EQ(dt[3], 23);
  // Month 13 gets 125, and hour 24 gets 51.
  EXPECT_EQ(result(Cmd(0x22).le(1, 1).le(13, 1).le(26, 1)), 125);
  EXPECT_EQ(result(Cmd(0x21).le(24, 1).le(0, 1).le(0, 1)), 51);
}

TEST_F(SimDevice, OfdBufferExchange) {
  fields(Cmd(0xE0));
  // 0xFF30 answers the message size in bytes 0 and 1 and the block size, 100, in byte 2.
  Bytes st = fields(Cmd(0xFF30));
  std::size_t size = st[0] | st[1] << 8;
  ASSERT_GT(size, 30u);
  EXPECT_EQ(st[2], 100);
  Bytes msg;
  // Each read sends a 2-byte offset and a 1-byte count, in blocks of 100 with a shorter last
  // block.
  for (std::size_t off = 0; off < size; off += 100) {
    auto n = std::min<std::size_t>(100, size - off);
    putBytes(msg, fields(Cmd(0xFF31).le(off, 2).le(n, 1)));
  }
  EXPECT_EQ(msg.size(), size);
  // The message has a 30-byte header whose bytes 24 and 25 hold the body length, so size = 30 +
  // that length.
  EXPECT_EQ(30u + (msg[24] | msg[25] << 8), size);
  // Two bytes starting at size − 1 run past the end, so the read gets 51.
  EXPECT_EQ(result(Cmd(0xFF31).le(size - 1, 2).le(2, 1)), 51);
  EXPECT_EQ(fields(Cmd(0xFF39)).at(2), 1);  // one document waits

  // A 32-byte reply: a 30-byte header declaring a body length of 2, then AA BB.
  Bytes reply(30, 0);
  reply[24] = 2;
  putBytes(reply, hex("AA BB"));
  // 0xFF32 announces the reply length and answers 0x64, the block size; 0xFF33 then sends an
  // offset, a count and the data.
  EXPECT_EQ(fields(Cmd(0xFF32).le(reply.size(), 2)), hex("64"));
  EXPECT_EQ(result(Cmd(0xFF33).le(0, 2).le(20, 1).bytes(Bytes(reply.begin(), reply.begin() + 20))), 0);
  // After 20 of the 32 bytes the document still waits. The last 12 bytes complete the reply, empty
  // the queue and mark the document acknowledged.
  EXPECT_EQ(device.snapshot().ofdQueue, 1u);
  EXPECT_EQ(result(Cmd(0xFF33).le(20, 2).le(12, 1).bytes(Bytes(reply.begin() + 20, reply.end()))), 0);
  auto s = device.snapshot();
  EXPECT_EQ(s.ofdQueue, 0u);
  EXPECT_EQ(s.ofdReplies.at(0), reply);
  EXPECT_TRUE(s.fsDocuments.back().ofdAcknowledged);
  EXPECT_EQ(fields(Cmd(0xFF30)), hex("00 00 64"));

  // A reply whose header disagrees with its length is refused.
  fields(Cmd(0x40));
  fields(Cmd(0xFF41 - 1));  // 0xFF40 shift parameters, harmless
  fields(Cmd(0xFF32).le(31, 2));
  // Thirty-one zero bytes declare a body length of 0, so the header implies 30 bytes against 31
  // sent, and the write gets 32.
  EXPECT_EQ(result(Cmd(0xFF33).le(0, 2).le(31, 1).bytes(Bytes(31, 0))), 32);
}

TEST_F(SimDevice, ExpiredShiftAndStorageFlags) {
  fields(Cmd(0xE0));
  // An expired shift reports mode 3. Receipts get 78, but 0x41 still closes the shift and a new
  // one can open.
  device.setShiftExpired(true);
  EXPECT_EQ(fields(Cmd(0x10)).at(3), 3);
  EXPECT_EQ(result(Cmd(0x8D).le(0, 1)), 78);
  EXPECT_EQ(result(Cmd(0x41)), 0);
  EXPECT_EQ(fields(Cmd(0x10)).at(3), 4);
  fields(Cmd(0xE0));
  EXPECT_EQ(fields(Cmd(0x10)).at(3), 2);

  // setFsFlags puts its two values in bytes 0 and 4 of 0xFF01.
  device.setFsFlags(0x07, 0x05);
  Bytes fs = fields(Cmd(0xFF01));
  EXPECT_EQ(fs.at(0), 0x07);
  EXPECT_EQ(fs.at(4), 0x05);
}

TEST_F(SimDevice, QueuedOfdMessageIsReadInBlocks) {
  // Starts from an empty queue: size 0 and block size 100.
  device.clearOfdQueue();
  EXPECT_EQ(fields(Cmd(0xFF30)), hex("00 00 64"));
  Bytes msg(250);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i);
  // The 250 bytes show as FA 00 and are read back in blocks of 100, 100 and 50.
  device.queueOfdMessage(msg, 0);
  EXPECT_EQ(fields(Cmd(0xFF30)), hex("FA 00 64"));
  Bytes got;
  for (std::size_t off = 0; off < 250; off += 100)
    putBytes(got, fields(Cmd(0xFF31).le(off, 2).le(std::min<std::size_t>(100, 250 - off), 1)));
  EXPECT_EQ(got, msg);
  EXPECT_EQ(result(Cmd(0xFF31).le(0, 2).le(101, 1)), 51);  // above the block size
}

TEST_F(SimDevice, MarkingCodes) {
  fields(Cmd(0xE0));
  std::string code = "010460406000600021N4N57RSCBUZTQ";
  Cmd check(0xFF61);
  // 0xFF61 carries two single bytes, the code length, one more byte, and then the code.
  check.le(1, 1).le(0, 1).le(code.size(), 1).le(0, 1).bytes(Bytes(code.begin(), code.end()));
  Bytes a = fields(check);
  // This is the full answer when the marking server responds; once setMarkingAnswer marks it
  // silent, only the first four bytes come back.
  EXPECT_EQ(a, hex("03 00 00 0C 00 0F 39 08 01 00 00 3D 08 01 00 01"));
  EXPECT_EQ(last.text("markingCode"), code);

  fields(Cmd(0x8D).le(0, 1));
  fields(position(1, 1000000, 100, 100));
  Cmd assign(0xFF67);
  assign.le(code.size(), 1).bytes(Bytes(code.begin(), code.end()));
  EXPECT_EQ(result(assign), 174);  // checked but not accepted yet
  // 0xFF69 with 1 accepts the checked code. A second acceptance finds nothing checked and gets
  // 161, yet the code already accepted can still be assigned.
  EXPECT_EQ(result(Cmd(0xFF69).le(1, 1)), 0);
  EXPECT_EQ(result(Cmd(0xFF69).le(1, 1)), 161);  // nothing checked
  EXPECT_EQ(fields(assign).size(), 3u);
  EXPECT_EQ(device.snapshot().openReceipt->positions[0].marks.at(0), code);

  MarkingAnswer quiet;
  quiet.serverAnswered = false;
  device.setMarkingAnswer(quiet);
  EXPECT_EQ(fields(check), hex("03 00 00 00"));
}

TEST_F(SimDevice, ErrorDescriptions) {
  // 0x6B with code 55 returns that code's CP1251 description.
  Bytes d = fields(Cmd(0x6B, std::nullopt).le(55, 1));
  EXPECT_EQ(cp1251ToUtf8(std::string(d.begin(), d.end())), "Команда не поддерживается в данной реализации ККТ");
  result(Cmd(0x10, 7777));  // leaves 79 as the last result
  // Without a code, 0x6B describes the last result, here the 79 from the failed password.
  d = fields(Cmd(0x6B, std::nullopt));
  EXPECT_EQ(cp1251ToUtf8(std::string(d.begin(), d.end())), "Неверный пароль");
  ModelConfig m;
  // Clearing bit 36 in the model flags makes 0x6B itself unsupported, so it gets 55.
  m.flags &= ~(1ULL << 36);
  device.setModel(m);
  EXPECT_EQ(result(Cmd(0x6B, std::nullopt).le(55, 1)), 55);
}

TEST_F(SimDevice, StatusAndRegistrationQueries) {
  // 0xFF01 is 30 bytes; bytes 10 to 25 are a 16-character ASCII number.
  Bytes fs = fields(Cmd(0xFF01));
  ASSERT_EQ(fs.size(), 30u);
  EXPECT_EQ(fs[3], 0);  // shift closed
  EXPECT_EQ(std::string(fs.begin() + 10, fs.begin() + 26), "9999078900012345");
  EXPECT_EQ(fields(Cmd(0xFF09)).size(), 64u);  // long form for format 1.05 and later
  // Setting table 17 row 1 field 17 to 1 shortens 0xFF09 from 64 to 48 bytes.
  device.setTableNumber(17, 1, 17, 1);
  EXPECT_EQ(fields(Cmd(0xFF09)).size(), 48u);
  EXPECT_EQ(fields(Cmd(0xFF03)).size(), 5u);
  fields(Cmd(0xE0));
  // Once the shift is open, 0xFF40 answers five bytes. In 0xFF38, byte 8 counts the shift opening
  // still waiting for the OFD.
  EXPECT_EQ(fields(Cmd(0xFF40)), hex("01 01 00 01 00"));
  Bytes report = fields(Cmd(0xFF38));
  ASSERT_EQ(report.size(), 15u);
  EXPECT_EQ(report[8], 1);  // the shift opening waits for the OFD
  // Font 1 answers five bytes; font 3 gets 51.
  Bytes font = fields(Cmd(0x26).le(1, 1));
  EXPECT_EQ(font, hex("40 02 0C 18 02"));
  EXPECT_EQ(result(Cmd(0x26).le(3, 1)), 51);
  EXPECT_EQ(fields(Cmd(0x1A).le(241, 1)), hex("1E 00 00 00 00 00 00"));
  // 0xFE takes no password; five bytes starting with 05 switch plainTransfer on.
  EXPECT_EQ(result(Cmd(0xFE, std::nullopt).bytes(hex("05 00 00 00 00"))), 0);
  EXPECT_TRUE(device.plainTransfer());
}

}  // namespace
}  // namespace kktsim
