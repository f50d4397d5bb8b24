// Request bodies and reply parsing of the device commands, byte for byte.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/commands/fs_commands.hpp"
#include "core/commands/marking_commands.hpp"
#include "core/commands/receipt_commands.hpp"
#include "core/commands/status_commands.hpp"
#include "core/commands/table_commands.hpp"
#include "core/errors/exception.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace quenor;

// The password is written low byte first, so 0x04030201 appears on the wire as 01 02 03 04;
// pwBytes is that sequence, and a byte-order slip in any request below would show as a reversed
// run.
constexpr uint32_t pw = 0x04030201;
const Bytes pwBytes{0x01, 0x02, 0x03, 0x04};

// Joins the parts in the order given, so expected bodies and replies can be built from readable
// pieces such as a code, pwBytes and a padded field.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// fill gives n copies of one byte, zero by default, for padding and cut windows; text copies the
// characters with no terminator, so a C string's closing zero never appears in an expected body.
Bytes fill(std::size_t n, uint8_t value = 0) { return Bytes(n, value); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Serializes into a fresh stream with a null second argument, the same way for every request case.
// The copy stops at endPosition, so only the bytes serialize wrote are compared, whatever else the
// storage holds.
Bytes serialized(const BaseCommand& command)
{
    ByteStream s(0);
    s.reset(false);
    command.serialize(s, nullptr);
    return Bytes(s.storage().begin(), s.storage().begin() + static_cast<std::ptrdiff_t>(s.endPosition()));
}

// The command's parser over `answer`, with a result exception turned into the
// preset record the way the executor does it.
template <typename Command>
typename Command::Response parsed(const Command& command, const Bytes& answer)
{
    // The answer is written into the stream first, and parseResponse then reads it from that same
    // stream.
    ByteStream s(0);
    s.reset(false);
    s.write(answer.data(), answer.size());
    try {
        return command.parseResponse(s);
    } catch (const BadCommandResultException& e) {
        typename Command::Response preset;
        preset.code = command.code;
        preset.result = e.code;
        return preset;
    }
}

TEST(DeviceCommandRequests, BodiesOnTheWire)
{
    // These seven bytes are expected verbatim in the 0xDE body, after the one-byte and two-byte
    // arguments.
    const std::array<uint8_t, 7> qr{0, 0, 0, 5, 0, 0, 1};
    std::array<uint64_t, 16> sums{};
    // 0x0102030405 is written as five little-endian bytes, 05 04 03 02 01, the first slot of
    // closeSums.
    sums[0] = 0x0102030405ULL;
    // 0xFF0000000001 keeps only 01 00 00 00 00 in the last five-byte slot; the 0xFF above bit 40
    // is dropped without an error.
    sums[15] = 0xFF0000000001ULL; // only the low 40 bits travel
    // Six tax slots of five bytes make 30 bytes; taxes6[1] = 100 is the sixth byte, hence
    // 0,0,0,0,0,100 followed by 24 zeros.
    std::array<uint64_t, 6> taxes6{};
    taxes6[1] = 100;
    // Ten slots make 50 bytes; taxes10[9] = 7 is the last slot, hence 45 zeros, then 7,0,0,0,0.
    std::array<uint64_t, 10> taxes10{};
    taxes10[9] = 7;
    // Twelve correction slots make 60 bytes: 5 in the first slot, then 59 zeros in the 0xFF4A
    // body.
    std::array<uint64_t, 12> corr12{};
    corr12[0] = 5;
    // Sixteen correction slots make 80 bytes: 75 zeros, then 9,0,0,0,0 in the 0xFF77 body.
    std::array<uint64_t, 16> corr16{};
    corr16[15] = 9;

    // Sixteen five-byte sums, 80 bytes: sums[0], fourteen zero slots, then sums[15] cut to its low
    // 40 bits.
    Bytes closeSums = cat({{0x05, 0x04, 0x03, 0x02, 0x01}, fill(14 * 5), {0x01, 0, 0, 0, 0}});
    // name labels a failure, bytes is what the command serialized, and expected is built by hand.
    // WriteTable numbers take exactly the size given, little-endian, with the row as two bytes;
    // text is zero-padded or cut to that size. PrintBasicLine pads short text to 40 bytes, cuts
    // long text at 64, or at the room given as the last argument (248). CashRegisterRequest uses
    // one byte below 256 and two little-endian bytes for 0x0102. ReadTable sends only table,
    // two-byte row and field, not its last two arguments.
    struct Case {
        const char* name;
        Bytes bytes;
        Bytes expected;
    } cases[] = {
        {"0x10", serialized(ReadShortStatusCommand(pw)), cat({{0x10}, pwBytes})},
        {"0x11", serialized(ReadLongStatusCommand(pw)), cat({{0x11}, pwBytes})},
        {"0x17 short text padded to 40", serialized(PrintBasicLineCommand(pw, 3, "0123456789")),
         cat({{0x17}, pwBytes, {3}, text("0123456789"), fill(30)})},
        {"0x17 long text cut at 64", serialized(PrintBasicLineCommand(pw, 3, std::string(80, 'x'))),
         cat({{0x17}, pwBytes, {3}, fill(64, 'x')})},
        {"0x17 long text cut at the room", serialized(PrintBasicLineCommand(pw, 2, std::string(300, 'y'), 248)),
         cat({{0x17}, pwBytes, {2}, fill(248, 'y')})},
        {"0x1A one byte", serialized(CashRegisterRequestCommand(pw, 241)), cat({{0x1A}, pwBytes, {241}})},
        {"0x1A two bytes", serialized(CashRegisterRequestCommand(pw, 0x0102)), cat({{0x1A}, pwBytes, {2, 1}})},
        {"0x1E number", serialized(WriteTableCommand(pw, 17, 1, 7, uint64_t{0x0304}, 2)),
         cat({{0x1E}, pwBytes, {17, 1, 0, 7, 0x04, 0x03}})},
        {"0x1E number of 8 bytes", serialized(WriteTableCommand(pw, 1, 0x0201, 2, uint64_t{0x0807060504030201}, 8)),
         cat({{0x1E}, pwBytes, {1, 0x01, 0x02, 2, 1, 2, 3, 4, 5, 6, 7, 8}})},
        {"0x1E number of 5 bytes", serialized(WriteTableCommand(pw, 1, 1, 1, uint64_t{0xFF00000001}, 5)),
         cat({{0x1E}, pwBytes, {1, 1, 0, 1, 1, 0, 0, 0, 0xFF}})},
        {"0x1E text padded", serialized(WriteTableCommand(pw, 2, 30, 2, std::string("AB"), 4)),
         cat({{0x1E}, pwBytes, {2, 30, 0, 2, 'A', 'B', 0, 0}})},
        {"0x1E text cut", serialized(WriteTableCommand(pw, 2, 30, 2, std::string("ABCDEF"), 3)),
         cat({{0x1E}, pwBytes, {2, 30, 0, 2, 'A', 'B', 'C'}})},
        {"0x1F", serialized(ReadTableCommand(pw, 18, 1, 5, 1, 1)), cat({{0x1F}, pwBytes, {18, 1, 0, 5}})},
        {"0x21", serialized(TimeProgrammCommand(pw, {12, 34, 56})), cat({{0x21}, pwBytes, {12, 34, 56}})},
        {"0x22", serialized(DateProgrammCommand(pw, {31, 12, 26})), cat({{0x22}, pwBytes, {31, 12, 26}})},
        {"0x23", serialized(DateConfirmationCommand(pw, {1, 2, 27})), cat({{0x23}, pwBytes, {1, 2, 27}})},
        {"0x26", serialized(ReadFontParametrsCommand(pw, 2)), cat({{0x26}, pwBytes, {2}})},
        {"0x28", serialized(OpenCashDrawerCommand(pw, 0)), cat({{0x28}, pwBytes, {0}})},
        {"0x2D", serialized(TableStructureCommand(pw, 18)), cat({{0x2D}, pwBytes, {18}})},
        {"0x2E", serialized(TableFieldStructureCommand(pw, 18, 5)), cat({{0x2E}, pwBytes, {18, 5}})},
        {"0x6B with a code", serialized(GetErrorDescriptionCommand(0x50)), {0x6B, 0x50}},
        {"0x6B last error", serialized(GetLastErrorDescriptionCommand()), {0x6B}},
        {"0xB0", serialized(ContinuePrintCommand(pw)), cat({{0xB0}, pwBytes})},
        {"0xC2", serialized(PrintBarcodeCommand(pw, 0x0504030201)), cat({{0xC2}, pwBytes, {1, 2, 3, 4, 5}})},
        {"0xDD", serialized(UploadDataCommand(pw, 0, 1, {0xAA, 0xBB})), cat({{0xDD}, pwBytes, {0, 1, 0xAA, 0xBB}})},
        {"0xDE", serialized(Print2DBarcodeCommand(pw, 3, 0x0102, qr)),
         cat({{0xDE}, pwBytes, {3, 0x02, 0x01, 0, 0, 0, 5, 0, 0, 1}})},
        {"0xF7", serialized(GetDeviceModelWideCommand()), {0xF7, 0x01}},
        {"0xFC", serialized(GetDeviceModelCommand()), {0xFC}},
        {"0x40", serialized(ReportWithoutCleaningCommand(pw)), cat({{0x40}, pwBytes})},
        {"0x41", serialized(ReportWithCleaningCommand(pw)), cat({{0x41}, pwBytes})},
        {"0x50", serialized(CashInCommand(pw, 1234567)), cat({{0x50}, pwBytes, {0x87, 0xD6, 0x12, 0, 0}})},
        {"0x51", serialized(CashOutCommand(pw, 0x10000000001)), cat({{0x51}, pwBytes, {1, 0, 0, 0, 0}})},
        {"0x53", serialized(FinishDocumentCommand(pw, 0)), cat({{0x53}, pwBytes, {0}})},
        {"0x88", serialized(CancelCheckCommand(pw)), cat({{0x88}, pwBytes})},
        {"0x8D", serialized(OpenCheckCommand(pw, 0x82)), cat({{0x8D}, pwBytes, {0x82}})},
        {"0xE0", serialized(OpenShiftCommand(pw)), cat({{0xE0}, pwBytes})},
        {"0xFF01", serialized(GetFsStatusCommand(pw)), cat({{0xFF, 0x01}, pwBytes})},
        {"0xFF03", serialized(GetFsDurationCommand(pw)), cat({{0xFF, 0x03}, pwBytes})},
        {"0xFF08", serialized(CancelFsDocumentCommand(pw)), cat({{0xFF, 0x08}, pwBytes})},
        {"0xFF09", serialized(GetFsFiscalResultsCommand(pw)), cat({{0xFF, 0x09}, pwBytes})},
        {"0xFF0A", serialized(FindFiscalDocOnNumberCommand(pw, 0x01020304)),
         cat({{0xFF, 0x0A}, pwBytes, {4, 3, 2, 1}})},
        {"0xFF0C", serialized(FsDocTLVWriteCommand(pw, {0xE4, 0x03, 0x01, 0x00, 0x31})),
         cat({{0xFF, 0x0C}, pwBytes, {0xE4, 0x03, 0x01, 0x00, 0x31}})},
        {"0xFF30", serialized(GetFsBufferDataCommand(pw)), cat({{0xFF, 0x30}, pwBytes})},
        {"0xFF31", serialized(GetFsBufferBlockCommand(pw, 0x0102, 0x40)), cat({{0xFF, 0x31}, pwBytes, {2, 1, 0x40}})},
        {"0xFF32", serialized(StartWriteFsDataCommand(pw, 0x0304)), cat({{0xFF, 0x32}, pwBytes, {4, 3}})},
        {"0xFF33", serialized(WriteFsDataCommand(pw, 0x10, 2, {7, 8})), cat({{0xFF, 0x33}, pwBytes, {0x10, 0, 2, 7, 8}})},
        {"0xFF35", serialized(StartCorrectionReceiptCommand(pw)), cat({{0xFF, 0x35}, pwBytes})},
        {"0xFF38", serialized(GenerateFsCalculationReportCommand(pw)), cat({{0xFF, 0x38}, pwBytes})},
        {"0xFF39", serialized(GetInfoExchangeStatusCommand(pw)), cat({{0xFF, 0x39}, pwBytes})},
        {"0xFF40", serialized(GetSessionParametrsCommand(pw)), cat({{0xFF, 0x40}, pwBytes})},
        {"0xFF42", serialized(StartShiftClosingCommand(pw)), cat({{0xFF, 0x42}, pwBytes})},
        {"0xFF45", serialized(CloseFsCheckExCommand(pw, sums, 0, taxes6, 2, "ok")),
         cat({{0xFF, 0x45}, pwBytes, closeSums, {0}, {0, 0, 0, 0, 0, 100, 0, 0, 0, 0}, fill(20), {2}, text("ok")})},
        {"0xFF45 text cut at 64", serialized(CloseFsCheckExCommand(pw, {}, 0, {}, 1, std::string(70, 't'))),
         cat({{0xFF, 0x45}, pwBytes, fill(80), {0}, fill(30), {1}, fill(64, 't')})},
        {"0xFF76", serialized(CloseFsCheckEx3Command(pw, sums, 1, taxes10, 4, "")),
         cat({{0xFF, 0x76}, pwBytes, closeSums, {1}, fill(45), {7, 0, 0, 0, 0}, {4}})},
        {"0xFF46", serialized(OperateV2Command(pw, 1, 1500000, 10000, 15000, 1364, 2, 0, 4, 1, std::string(200, 'n'))),
         cat({{0xFF, 0x46},
              pwBytes,
              {1, 0x60, 0xE3, 0x16, 0, 0, 0},
              {0x10, 0x27, 0, 0, 0},
              {0x98, 0x3A, 0, 0, 0},
              {0x54, 0x05, 0, 0, 0},
              {2, 0, 4, 1},
              fill(128, 'n')})},
        {"0xFF4A", serialized(GenerateFsCorrectionReceipt2Command(pw, 1, 2, corr12, 1)),
         cat({{0xFF, 0x4A}, pwBytes, {1, 2, 5}, fill(59), {1}})},
        {"0xFF77", serialized(GenerateFsCorrectionReceipt3Command(pw, 0, 1, corr16, 8)),
         cat({{0xFF, 0x77}, pwBytes, {0, 1}, fill(75), {9, 0, 0, 0, 0}, {8}})},
        {"0xFF4D", serialized(FsOperationTLVWriteCommand(pw, {1, 2})), cat({{0xFF, 0x4D}, pwBytes, {1, 2}})},
        {"0xFF61", serialized(CheckMarkingItemCommand(pw, 1, 0, {'a', 'b', 'c'}, {0x11, 0x22})),
         cat({{0xFF, 0x61}, pwBytes, {1, 0, 3, 2, 'a', 'b', 'c', 0x11, 0x22}})},
        {"0xFF67 with flag", serialized(AssignMarkCommand(pw, "xyz", 1)),
         cat({{0xFF, 0x67}, pwBytes, {3, 'x', 'y', 'z', 0xFF}})},
        {"0xFF67 raw bytes unchanged", serialized(AssignMarkCommand(pw, std::string("\x1D\xD0\x90", 3), 0)),
         cat({{0xFF, 0x67}, pwBytes, {3, 0x1D, 0xD0, 0x90}})},
        {"0xFF69", serialized(AcceptOrDeclineMarkingCodeCommand(pw, 1)), cat({{0xFF, 0x69}, pwBytes, {1}})},
    };
    // Each body is compared whole, so a missing or extra trailing byte fails as surely as a wrong
    // one. Other rules pinned here: money goes as five little-endian bytes (1234567 is 87 D6 12 00
    // 00), and bits from 40 up are dropped; OperateV2 writes 1500000 in six bytes and cuts its
    // 200-character text to 128; AssignMark puts the length before the code and adds 0xFF only
    // when the flag is nonzero, copying the code bytes unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(c.bytes, c.expected) << c.name;
    }
}

TEST(DeviceCommandRequests, CommandsThatRefuseThemselves)
{
    // UploadData accepts a second argument up to 0x7F and at most 64 data bytes; 0x80, or 65
    // bytes, makes isValid false.
    EXPECT_TRUE(UploadDataCommand(pw, 0, 0x7F, Bytes(64)).isValid(nullptr));
    EXPECT_FALSE(UploadDataCommand(pw, 0, 0x80, Bytes(1)).isValid(nullptr));
    EXPECT_FALSE(UploadDataCommand(pw, 0, 0, Bytes(65)).isValid(nullptr));

    // A length byte cannot describe more than 255 bytes: never a wrapped length.
    EXPECT_TRUE(CheckMarkingItemCommand(pw, 1, 0, Bytes(255), Bytes(255)).isValid(nullptr));
    // The limit holds for each length separately: a 256-byte code or a 300-byte data block alone
    // is enough to be refused.
    EXPECT_FALSE(CheckMarkingItemCommand(pw, 1, 0, Bytes(256), {}).isValid(nullptr));
    EXPECT_FALSE(CheckMarkingItemCommand(pw, 1, 0, {}, Bytes(300)).isValid(nullptr));
    // Same one-byte length rule for the transferred code: 255 characters pass, 256 do not.
    EXPECT_TRUE(AssignMarkCommand(pw, std::string(255, 'k'), 0).isValid(nullptr));
    EXPECT_FALSE(AssignMarkCommand(pw, std::string(256, 'k'), 0).isValid(nullptr));

    // Table number fields: sizes 1 to 8, values that fit; nothing else is written.
    struct Case {
        // value is written into a number field of size bytes; ok says whether serialization must
        // succeed.
        uint64_t value;
        int size;
        bool ok;
    } cases[] = {{0xFF, 1, true},          {0x100, 1, false}, {0xFFFF, 2, true}, {0x10000, 2, false},
                 {0xFFFFFFFFFF, 5, true},  {1ULL << 40, 5, false}, {~0ULL, 8, true}, {0, 0, false},
                 {0, 9, false},            {0, -1, false}};
    // Accepted cases must serialize without throwing. Refused ones must throw OutOfRangeException
    // with code -9, and one that writes anyway is reported with its value and size. A different
    // exception type leaves the loop and fails the test. Sizes 0, 9 and -1 are refused even for
    // the value 0, and 1ULL << 40 does not fit five bytes while 0xFFFFFFFFFF does.
    for (const auto& c : cases) {
        const WriteTableCommand command(pw, 1, 1, 1, c.value, c.size);
        if (c.ok) {
            EXPECT_NO_THROW(serialized(command)) << c.value << "/" << c.size;
        } else {
            try {
                serialized(command);
                ADD_FAILURE() << "written: " << c.value << "/" << c.size;
            } catch (const OutOfRangeException& e) {
                EXPECT_EQ(e.code, -9);
            }
        }
    }
    // With the number flag set, ReadTable sizes outside 1 to 8 throw at serialization, as
    // WriteTable does.
    EXPECT_THROW(serialized(ReadTableCommand(pw, 1, 1, 1, 1, 9)), OutOfRangeException);
    EXPECT_THROW(serialized(ReadTableCommand(pw, 1, 1, 1, 1, 0)), OutOfRangeException);
    // With the flag zero, the field is text, and a size of 64 serializes.
    EXPECT_NO_THROW(serialized(ReadTableCommand(pw, 1, 1, 1, 0, 64)));
}

// What a wire protocol must carry of the marking commands: code (2) and
// password (4), then for the check the planned status, the mode and the two
// length bytes before the code and its data (10 + code + data), for the
// transfer the length byte before the code and the flag byte after it when
// set (7 + code, or 8 + code). A command fits a protocol's bodies only when it
// also does not refuse itself.
TEST(DeviceCommandRequests, RoomOfTheMarkingCommands)
{
    // The two body limits passed to fitsRequestBody below.
    constexpr std::size_t v1Body = 254;
    constexpr std::size_t v2Body = 65533;
    // Both builders return the base type, so checks and transfers share one table and reach
    // requestBodyLength and fitsRequestBody through BaseCommand.
    const auto check = [](std::size_t code, std::size_t data) -> std::shared_ptr<const BaseCommand> {
        return std::make_shared<CheckMarkingItemCommand>(pw, 1, 0, Bytes(code, 'c'), Bytes(data, 't'));
    };
    const auto transfer = [](std::size_t code, uint8_t flag) -> std::shared_ptr<const BaseCommand> {
        return std::make_shared<AssignMarkCommand>(pw, std::string(code, 'c'), flag);
    };
    // body is the expected request length from the rule above, for example check(231, 13) gives 10
    // + 231 + 13 = 254 and a flagged transfer(246, 1) gives 8 + 246 = 254; fits is the expected
    // verdict for maxBody.
    struct Case {
        const char* name;
        std::shared_ptr<const BaseCommand> command;
        std::size_t body;
        std::size_t maxBody;
        bool fits;
    };
    // The 256-byte codes stay within 65533 bytes yet must not fit, because isValid refuses them;
    // check(255, 255) at 520 bytes and transfer(255, 1) at 263 are the largest accepted.
    const Case cases[] = {
        {"check, longest code for V1", check(244, 0), 254, v1Body, true},
        {"check, one byte too many for V1", check(245, 0), 255, v1Body, false},
        {"check with data, longest code for V1", check(231, 13), 254, v1Body, true},
        {"check with data, one byte too many for V1", check(232, 13), 255, v1Body, false},
        {"transfer, longest code for V1", transfer(247, 0), 254, v1Body, true},
        {"transfer, one byte too many for V1", transfer(248, 0), 255, v1Body, false},
        {"flagged transfer, longest code for V1", transfer(246, 1), 254, v1Body, true},
        {"flagged transfer, one byte too many for V1", transfer(247, 1), 255, v1Body, false},
        {"check, longest code its length byte tells", check(255, 255), 520, v2Body, true},
        {"check, code beyond its length byte", check(256, 0), 266, v2Body, false},
        {"transfer, longest code its length byte tells", transfer(255, 1), 263, v2Body, true},
        {"transfer, code beyond its length byte", transfer(256, 0), 263, v2Body, false},
    };
    // The second check ties requestBodyLength to the real serialized size, even for commands that
    // refuse themselves, so check(256, 0) still serializes to 266 bytes.
    for (const Case& c : cases) {
        EXPECT_EQ(requestBodyLength(*c.command, nullptr), c.body) << c.name;
        EXPECT_EQ(requestBodyLength(*c.command, nullptr), serialized(*c.command).size()) << c.name;
        EXPECT_EQ(fitsRequestBody(*c.command, c.maxBody, nullptr), c.fits) << c.name;
    }
}

// A long-status answer: the 46 fixed bytes after the result byte, then `tail`.
Bytes longStatus(const Bytes& tail)
{
    // Two header bytes plus 46 make 48. Among them, 'C','1' and 'B','3' read as "C.1" and "B.3",
    // 0x7A,0x04 as build 1146, 35 1F 2A 4D as the serial's low part 0x4D2A1F35, and the last six
    // bytes as INN 1234567.
    return cat({{0x11, 0x00, 30, 'C', '1', 0x7A, 0x04, 15, 6, 24, 0, 0x34, 0x12, 0x02, 0x00, 8, 0, 0, 'B', '3',
                 1, 0, 1, 1, 25, 12, 12, 26, 10, 20, 30, 0},
                {0x35, 0x1F, 0x2A, 0x4D},
                fill(6),
                {0x87, 0xD6, 0x12, 0, 0, 0},
                tail});
}

TEST(DeviceCommandReplies, Status)
{
    // The short-status body is 14 bytes; the operation counter's bytes sit apart, 0x34 at body
    // offset 5 and 0x12 at offset 10, giving 0x1234.
    const ReadShortStatusCommand shortCmd(pw);
    const Bytes shortBody{30, 0x02, 0x00, 4, 0, 0x34, 0xFF, 216, 8, 9, 0x12, 1, 2, 3};
    {
        // A single byte after the 14-byte body is taken as byte14.
        auto r = parsed(shortCmd, cat({{0x10, 0}, shortBody, {0xEE}}));
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.operatorNumber, 30);
        EXPECT_EQ(r.flags, 2);
        EXPECT_EQ(r.mode, 4);
        EXPECT_EQ(r.operationCounter, 0x1234);
        EXPECT_FLOAT_EQ(r.batteryVoltage, 5.0f);
        EXPECT_FLOAT_EQ(r.powerVoltage, 24.0f);
        EXPECT_EQ(r.bytes11, (std::array<uint8_t, 3>{1, 2, 3}));
        EXPECT_EQ(r.byte14, 0xEE);
    }
    // No fifteenth byte, or two extra bytes, both leave byte14 at zero rather than taking the
    // first extra byte.
    EXPECT_EQ(parsed(shortCmd, cat({{0x10, 0}, shortBody})).byte14, 0);
    EXPECT_EQ(parsed(shortCmd, cat({{0x10, 0}, shortBody, {1, 2}})).byte14, 0);
    {
        // One byte short fails the whole reply with -9, and the preset record keeps no field, so
        // mode reads 0.
        auto r = parsed(shortCmd, cat({{0x10, 0}, Bytes(shortBody.begin(), shortBody.end() - 1)}));
        EXPECT_EQ(r.result, -9);
        EXPECT_EQ(r.mode, 0);
    }

    const ReadLongStatusCommand longCmd(pw);
    // Each tail goes after the fixed 46 bytes; the fixed fields must come out the same whichever
    // tail is used.
    struct Case {
        const char* name;
        Bytes tail;
        int result;
        uint64_t serial;
        uint8_t byte46;
        uint8_t byte47;
    } cases[] = {
        {"no tail", {}, 0, 0x4D2A1F35, 0, 0},
        {"one byte", {0x46}, 0, 0x4D2A1F35, 0x46, 0},
        {"two bytes", {0x46, 0x47}, 0, 0x4D2A1F35, 0x46, 0x47},
        // Three bytes: the fields already read stay; the high part is absent.
        {"three bytes", {0x46, 0x47, 0x01}, 0, 0x4D2A1F35, 0x46, 0x47},
        {"four bytes", {0x46, 0x47, 0x01, 0x02}, 0, 0x02014D2A1F35, 0x46, 0x47},
        {"five bytes", {0x46, 0x47, 0x01, 0x02, 0x03}, 0, 0x02014D2A1F35, 0x46, 0x47},
        {"seven bytes", fill(7, 1), 0, 0, 0, 0},
    };
    // As the cases show, one or two tail bytes fill byte46 and byte47, four add 0x0201 as the
    // serial's high part, a fifth is ignored, and seven leave the serial and both tail bytes at
    // zero while the result stays 0.
    for (const auto& c : cases) {
        auto r = parsed(longCmd, longStatus(c.tail));
        EXPECT_EQ(r.result, c.result) << c.name;
        EXPECT_EQ(r.serialNumber, c.serial) << c.name;
        EXPECT_EQ(r.byte46, c.byte46) << c.name;
        EXPECT_EQ(r.byte47, c.byte47) << c.name;
        EXPECT_EQ(r.firmwareVersion, "C.1") << c.name;
        EXPECT_EQ(r.secondFirmwareVersion, "B.3") << c.name;
        EXPECT_EQ(r.firmwareBuild, 1146) << c.name;
        EXPECT_EQ(r.documentNumber, 0x1234) << c.name;
        EXPECT_EQ(r.mode, 8) << c.name;
        EXPECT_EQ(r.date, (DeviceDate{12, 12, 26})) << c.name;
        EXPECT_EQ(r.time, (DeviceDate{10, 20, 30})) << c.name;
        EXPECT_EQ(r.inn, 1234567u) << c.name;
    }

    // Header rules shared by every record.
    EXPECT_EQ(parsed(longCmd, {0x10, 0x00}).result, -11);
    // A nonzero result byte ends parsing: 0x50 gives result 80, and nothing after it is read, so
    // operatorNumber stays 0.
    auto refused = parsed(longCmd, {0x11, 0x50});
    EXPECT_EQ(refused.result, 80);
    EXPECT_EQ(refused.operatorNumber, 0);
    // Two-byte codes must match in full: FF 02 for FF 01, or a one-byte 0x10, are both rejected
    // with -11.
    EXPECT_EQ(parsed(GetFsStatusCommand(pw), {0xFF, 0x02, 0x00}).result, -11);
    EXPECT_EQ(parsed(GetFsStatusCommand(pw), {0x10, 0x00}).result, -11);
}

TEST(DeviceCommandReplies, ModelFontsAndPrinting)
{
    // The fixed part of the wide model reply; the 0xF7 parser reads the flags from eight
    // little-endian bytes, 30 from four bytes, 512 from 00 02 and 950 from B6 03.
    Bytes wide = cat({{0xF7, 0}, {0x5A, 0xA0, 0x40, 0x07, 0x20, 0x6C, 0, 0}, {12, 24, 1, 12, 16, 0, 0},
                      {0, 0, 0, 0}, {30, 0, 0, 0}, {0, 6}, {0x00, 0x02}, {64, 64}, {0xB6, 0x03}});
    {
        // Without the optional tail, all five table and field numbers stay zero, and their sum
        // checks that in one line.
        auto r = parsed(GetDeviceModelWideCommand(), wide);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.flags, 0x6C200740A05AULL);
        EXPECT_EQ(r.defaultAdminPassword, 30u);
        EXPECT_EQ(r.maxCmdLength, 512);
        EXPECT_EQ(r.maxDrawLineCount512, 950);
        EXPECT_EQ(r.FsTableNmb + r.OfdTableNmb + r.embeddedTableNmb + r.FFDVersionTableNumber +
                      r.FFDVersionFieldNumber,
                  0);
    }
    {
        // Three extra bytes fill only the three table numbers; the version table and field stay
        // zero until both of their bytes are present.
        auto r = parsed(GetDeviceModelWideCommand(), cat({wide, {18, 19, 24}}));
        EXPECT_EQ(r.FsTableNmb, 18);
        EXPECT_EQ(r.OfdTableNmb, 19);
        EXPECT_EQ(r.embeddedTableNmb, 24);
        EXPECT_EQ(r.FFDVersionTableNumber, 0);
    }
    {
        // Extra bytes past the five optional ones (99 here) are ignored.
        auto r = parsed(GetDeviceModelWideCommand(), cat({wide, {18, 19, 24, 17, 16, 99}}));
        EXPECT_EQ(r.FFDVersionTableNumber, 17);
        EXPECT_EQ(r.FFDVersionFieldNumber, 16);
    }
    // One byte short of the fixed part gives -9.
    EXPECT_EQ(parsed(GetDeviceModelWideCommand(), Bytes(wide.begin(), wide.end() - 1)).result, -9);

    {
        // The name is the rest of the reply after the fixed bytes, taken as raw bytes without
        // conversion.
        auto r = parsed(GetDeviceModelCommand(), cat({{0xFC, 0, 1, 2, 3, 4, 45, 0}, text("KKT \xD4")}));
        EXPECT_EQ(r.model, 45);
        EXPECT_EQ(r.byte3, 4);
        EXPECT_EQ(r.name, "KKT \xD4");
    }
    // No bytes after the fixed part yield an empty name rather than an error; the error
    // description parsers behave the same way.
    EXPECT_EQ(parsed(GetDeviceModelCommand(), {0xFC, 0, 1, 2, 3, 4, 45, 0}).name, "");
    EXPECT_EQ(parsed(GetErrorDescriptionCommand(2), cat({{0x6B, 0}, text("abc")})).description, "abc");
    EXPECT_EQ(parsed(GetLastErrorDescriptionCommand(), {0x6B, 0}).description, "");

    {
        // The print width is little-endian, F8 01 giving 504.
        auto r = parsed(ReadFontParametrsCommand(pw, 1), {0x26, 0, 0xF8, 0x01, 12, 16, 2});
        EXPECT_EQ(r.printWidth, 504);
        EXPECT_EQ(r.charWidth, 12);
        EXPECT_EQ(r.charHeight, 16);
        EXPECT_EQ(r.fontCount, 2);
    }
    EXPECT_EQ(parsed(ReadFontParametrsCommand(pw, 1), {0x26, 55}).result, 55);
    // After the operator byte, six little-endian bytes form the value.
    EXPECT_EQ(parsed(CashRegisterRequestCommand(pw, 241), {0x1A, 0, 30, 1, 2, 3, 4, 5, 6}).value, 0x060504030201u);
    EXPECT_EQ(parsed(PrintBasicLineCommand(pw, 3, "x"), {0x17, 0, 30}).operatorNumber, 30);
    {
        // Only the operator byte is required in the 0xDE reply; the later fields stay zero when
        // absent, and when present, word6 and word8 are two-byte little-endian.
        auto only = parsed(Print2DBarcodeCommand(pw, 3, 1, {}), {0xDE, 0, 30});
        EXPECT_EQ(only.result, 0);
        EXPECT_EQ(only.byte1, 0);
        auto full = parsed(Print2DBarcodeCommand(pw, 3, 1, {}), {0xDE, 0, 30, 1, 2, 3, 4, 5, 6, 0, 8, 0});
        EXPECT_EQ(full.byte5, 5);
        EXPECT_EQ(full.word6, 6);
        EXPECT_EQ(full.word8, 8);
    }
}

TEST(DeviceCommandReplies, Tables)
{
    // isNumber and size go to ReadTableCommand and decide how the reply is read; text and number
    // are the expected results.
    struct Case {
        const char* name;
        uint8_t isNumber;
        int size;
        Bytes answer;
        int result;
        std::string text;
        uint64_t number;
    } cases[] = {
        {"text to the zero byte", 0, 5, {0x1F, 0, 'A', 'B', 0, 'C'}, 0, "AB", 0},
        {"text to its size", 0, 2, {0x1F, 0, 'A', 'B', 'C'}, 0, "AB", 0},
        {"text to the reply's end", 0, 10, {0x1F, 0, 'A'}, 0, "A", 0},
        {"number of 1 byte", 1, 1, {0x1F, 0, 0x3F}, 0, "", 0x3F},
        {"number of 2 bytes", 1, 2, {0x1F, 0, 0x34, 0x12}, 0, "", 0x1234},
        {"number of 3 bytes", 1, 3, {0x1F, 0, 1, 2, 3}, 0, "", 0x030201},
        {"number of 8 bytes", 1, 8, {0x1F, 0, 1, 2, 3, 4, 5, 6, 7, 0x80}, 0, "", 0x8007060504030201},
        {"number cut short", 1, 4, {0x1F, 0, 1, 2}, -9, "", 0},
        {"refused", 1, 4, {0x1F, 0x50}, 80, "", 0},
    };
    // Text stops at the first zero byte, at the field size, or at the reply's end, whichever comes
    // first; a number takes exactly size little-endian bytes, and fewer give -9. isString and size
    // are checked only on success, since the preset record of a failed reply carries neither.
    for (const auto& c : cases) {
        auto r = parsed(ReadTableCommand(pw, 1, 1, 1, c.isNumber, c.size), c.answer);
        EXPECT_EQ(r.result, c.result) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
        EXPECT_EQ(r.number, c.number) << c.name;
        if (c.result >= 0) {
            EXPECT_EQ(r.isString(), c.isNumber == 0) << c.name;
            EXPECT_EQ(r.size, c.size) << c.name;
        }
    }

    // A 40-byte name window: 14 characters, then 26 zeros; the parser stops at the first zero.
    Bytes name = cat({text("Fiscal storage"), fill(26)});
    {
        // After the name, the row count is two little-endian bytes and the field count one byte.
        auto r = parsed(TableStructureCommand(pw, 18), cat({{0x2D, 0}, name, {1, 0}, {14}}));
        EXPECT_EQ(r.name, "Fiscal storage");
        EXPECT_EQ(r.rowCount, 1);
        EXPECT_EQ(r.fieldCount, 14);
    }
    // A name window cut by the reply's end is a position error, not a short reply.
    try {
        // Only six of the forty window bytes are present, and the parser throws an Exception, not
        // a -9 record.
        parsed(TableStructureCommand(pw, 18), cat({{0x2D, 0}, text("Fiscal")}));
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.code, -11);
    }
    {
        // After the name come type, size, then minimum and maximum of size bytes each, here {1,0}
        // and {FF,FF}.
        auto r = parsed(TableFieldStructureCommand(pw, 18, 5), cat({{0x2E, 0}, name, {0, 2}, {1, 0}, {0xFF, 0xFF}}));
        EXPECT_EQ(r.type, 0);
        EXPECT_EQ(r.size, 2);
        EXPECT_EQ(r.minValue, 1u);
        EXPECT_EQ(r.maxValue, 0xFFFFu);
    }
    {
        // A text field (type 1) carries no bounds, and maxValue stays 0.
        auto r = parsed(TableFieldStructureCommand(pw, 18, 1), cat({{0x2E, 0}, name, {1, 16}}));
        EXPECT_EQ(r.type, 1);
        EXPECT_EQ(r.maxValue, 0u);
        // A number field of size 3 with no bound bytes still parses with result 0 and zero bounds.
        auto odd = parsed(TableFieldStructureCommand(pw, 18, 1), cat({{0x2E, 0}, name, {0, 3}}));
        EXPECT_EQ(odd.result, 0);
        EXPECT_EQ(odd.maxValue, 0u);
    }
}

TEST(DeviceCommandReplies, ReceiptsAndReports)
{
    {
        // The document number takes two little-endian bytes after the operator.
        auto r = parsed(CashInCommand(pw, 1), {0x50, 0, 0x1E, 0x05, 0x00});
        EXPECT_EQ(r.operatorNumber, 30);
        EXPECT_EQ(r.documentNumber, 5);
    }
    // With only one of those two bytes, the reply is short and gives -9.
    EXPECT_EQ(parsed(CashOutCommand(pw, 1), {0x51, 0, 0x1E, 0x05}).result, -9);
    EXPECT_EQ(parsed(OpenShiftCommand(pw), {0xE0, 0, 1}).operatorNumber, 1);
    EXPECT_EQ(parsed(OpenShiftCommand(pw), {0xE0, 0x3C}).result, 60);
    {
        // After the result, the amount takes five bytes (D6 01 00 00 00 is 470), then four for the
        // document number and four for the fiscal sign.
        auto r = parsed(CloseFsCheckExCommand(pw, {}, 0, {}, 1, ""),
                        {0xFF, 0x45, 0, 0xD6, 0x01, 0, 0, 0, 3, 0, 0, 0, 0x78, 0x56, 0x34, 0x12});
        EXPECT_EQ(r.amount, 470u);
        EXPECT_EQ(r.documentNumber, 3u);
        EXPECT_EQ(r.fiscalSign, 0x12345678u);
    }
    EXPECT_EQ(parsed(CloseFsCheckEx3Command(pw, {}, 0, {}, 1, ""), {0xFF, 0x76, 0, 1, 2}).result, -9);
    {
        // This reply has no operator byte: it starts with a two-byte word, then the four-byte
        // document number and fiscal sign, 04 03 02 01 being 0x01020304.
        auto r = parsed(GenerateFsCorrectionReceipt3Command(pw, 0, 1, {}, 1),
                        {0xFF, 0x77, 0, 7, 0, 9, 0, 0, 0, 4, 3, 2, 1});
        EXPECT_EQ(r.operatorNumber, 0);
        EXPECT_EQ(r.word0, 7);
        EXPECT_EQ(r.documentNumber, 9u);
        EXPECT_EQ(r.fiscalSign, 0x01020304u);
    }
    EXPECT_EQ(parsed(GenerateFsCorrectionReceipt2Command(pw, 0, 1, {}, 1), {0xFF, 0x4A, 0x0F}).result, 15);
    // A bare success result with no further bytes is accepted as complete.
    EXPECT_EQ(parsed(OperateV2Command(pw, 1, 1, 1, 1, 0, 0, 0, 4, 1, ""), {0xFF, 0x46, 0}).result, 0);
}

// A fiscal-storage status answer with a 16-byte serial window.
Bytes fsStatus(const std::string& serial)
{
    // The serial window is always 16 bytes; the shorter serial is padded with zeros, and in the
    // second call the trailing spaces are also dropped from the result.
    Bytes window = text(serial);
    window.resize(16, 0);
    return cat({{0xFF, 0x01, 0, 3, 0, 0, 1, 4}, {26, 12, 12, 10, 20}, window, {7, 0, 0, 0}});
}

// 5 + 12 + 20 + 2 = 39 bytes before reasonsAndTail; the INN and registration number windows end in
// spaces, which the results parser drops.
Bytes registration(std::size_t reasonsAndTail)
{
    Bytes inn = text("7701234567  ");
    Bytes rn = text("0000000001001234    ");
    return cat({{26, 1, 2, 3, 4}, inn, rn, {1, 0}, fill(reasonsAndTail)});
}

TEST(DeviceCommandReplies, FiscalStorage)
{
    {
        auto r = parsed(GetFsStatusCommand(pw), fsStatus("9999078900001234"));
        EXPECT_EQ(r.phase, 3);
        EXPECT_EQ(r.shiftState, 1);
        EXPECT_EQ(r.warningFlags, 4);
        EXPECT_EQ(r.dateTime, (FsDateTime{26, 12, 12, 10, 20}));
        EXPECT_EQ(r.serialNumber, "9999078900001234");
        EXPECT_EQ(r.documentNumber, 7u);
        EXPECT_EQ(parsed(GetFsStatusCommand(pw), fsStatus("99990789  ")).serialNumber, "99990789");
    }
    {
        auto r = parsed(GetFsDurationCommand(pw), {0xFF, 0x03, 0, 28, 6, 30, 1, 2});
        EXPECT_EQ(r.validUntil, (DeviceDate{28, 6, 30}));
        EXPECT_EQ(r.byte4, 2);
    }

    // Registration results: 48 bytes short form, 64 long form.
    {
        // registration(1) makes 40 bytes, and two four-byte fields bring the body to 48, the short
        // form.
        Bytes shortForm = cat({{0xFF, 0x09, 0}, registration(1), {5, 0, 0, 0}, {0x44, 0x33, 0x22, 0x11}});
        shortForm[3 + 39] = 2; // registrationReason
        ASSERT_EQ(shortForm.size() - 3, 48u);
        auto r = parsed(GetFsFiscalResultsCommand(pw), shortForm);
        EXPECT_EQ(r.result, 0);
        EXPECT_FALSE(r.isLongForm);
        EXPECT_EQ(r.inn, "7701234567");
        EXPECT_EQ(r.registrationNumber, "0000000001001234");
        EXPECT_EQ(r.registrationReason, 2);
        EXPECT_EQ(r.documentNumber, 5u);
        EXPECT_EQ(r.fiscalSign, 0x11223344u);

        // 39 + 1 + 12 + 4 + 4 + 4 = 64 bytes, the long form; its reasons field, 01 01 00 00, reads
        // as 0x0101, and the single reason byte reads 0.
        Bytes ofdInn = text("7704211201  ");
        Bytes longForm = cat({{0xFF, 0x09, 0}, registration(0), {9}, ofdInn, {0x01, 0x01, 0, 0}, {6, 0, 0, 0},
                              {1, 0, 0, 0}});
        ASSERT_EQ(longForm.size() - 3, 64u);
        auto l = parsed(GetFsFiscalResultsCommand(pw), longForm);
        EXPECT_TRUE(l.isLongForm);
        EXPECT_EQ(l.workModeEx, 9);
        EXPECT_EQ(l.ofdInn, "7704211201");
        EXPECT_EQ(l.registrationReasons, 0x0101u);
        EXPECT_EQ(l.registrationReason, 0);
        EXPECT_EQ(l.documentNumber, 6u);
        // 49 bytes are read in the long form, whose OFD INN window runs past them.
        try {
            // A 49-byte body is already read as the long form, so one byte more than the short
            // form ends in a thrown -11.
            parsed(GetFsFiscalResultsCommand(pw), cat({shortForm, {0}}));
            ADD_FAILURE() << "49 bytes parsed";
        } catch (const Exception& e) {
            EXPECT_EQ(e.code, -11);
        }
    }

    // Documents by number.
    const Bytes head{0xFF, 0x0A, 0};
    // Every document starts with type, acknowledgement flag, five date-time bytes, a four-byte
    // number and a four-byte fiscal sign (DD CC BB AA reads 0xAABBCCDD); the rest varies by type.
    auto doc = [&](uint8_t type, const Bytes& rest) {
        return parsed(FindFiscalDocOnNumberCommand(pw, 1),
                      cat({head, {type, 1, 26, 12, 12, 10, 20, 4, 0, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA}, rest}));
    };
    // In document replies the INN keeps its trailing spaces, unlike in the fiscal results parser.
    Bytes inn = text("7701234567  ");
    Bytes rn = text("00000000010012340000");
    {
        // Type 3 continues with the operation type and a five-byte amount, 10 27 00 00 00 being
        // 10000.
        auto r = doc(3, {1, 0x10, 0x27, 0, 0, 0});
        EXPECT_EQ(r.documentType, 3);
        EXPECT_EQ(r.ofdAcknowledged, 1);
        EXPECT_EQ(r.documentNumber, 4u);
        EXPECT_EQ(r.fiscalSign, 0xAABBCCDDu);
        EXPECT_EQ(r.operationType, 1);
        EXPECT_EQ(r.amount, 10000u);
    }
    // Type 5 carries a two-byte shift number.
    EXPECT_EQ(doc(5, {7, 0}).shiftNumber, 7);
    {
        // The mode byte and 12-byte OFD INN are read only as a 13-byte block; 12 bytes alone are
        // skipped without error and leave both empty.
        auto with = doc(1, cat({inn, rn, {1, 2}, {5}, text("7704211201AB")}));
        EXPECT_EQ(with.inn, "7701234567  ");
        EXPECT_EQ(with.workModeEx, 5);
        EXPECT_EQ(with.ofdInn, "7704211201AB");
        auto without = doc(1, cat({inn, rn, {1, 2}, fill(12, 'x')}));
        EXPECT_EQ(without.result, 0);
        EXPECT_EQ(without.ofdInn, "");
        EXPECT_EQ(without.workModeEx, 0);
    }
    {
        // Type 11 carries either one reason byte or the longer form of mode, OFD INN and a
        // four-byte reasons field, where the single reason reads 0.
        auto reason = doc(11, cat({inn, rn, {1, 2}, {4}}));
        EXPECT_EQ(reason.registrationReason, 4);
        auto reasons = doc(11, cat({inn, rn, {1, 2}, {5}, text("770421120100"), {8, 0, 0, 0}}));
        EXPECT_EQ(reasons.registrationReason, 0);
        EXPECT_EQ(reasons.workModeEx, 5);
        EXPECT_EQ(reasons.registrationReasons, 8u);
    }
    EXPECT_EQ(doc(6, cat({inn, rn})).registrationNumber, "00000000010012340000");
    {
        // Type 21 has a four-byte unsent count and a three-byte date; the two trailing bytes are
        // read together or not at all, so byte22 alone reads 0.
        auto report = doc(21, {3, 0, 0, 0, 26, 12, 1, 0x22, 0x23});
        EXPECT_EQ(report.unsentCount, 3u);
        EXPECT_EQ(report.firstUnsentDate, (DeviceDate{26, 12, 1}));
        EXPECT_EQ(report.byte23, 0x23);
        EXPECT_EQ(doc(21, {3, 0, 0, 0, 26, 12, 1, 0x22}).byte22, 0);
    }
    // An unknown type keeps only the common header and succeeds, while a known type cut short
    // gives -9.
    EXPECT_EQ(doc(99, {1, 2, 3}).result, 0);
    EXPECT_EQ(doc(3, {1}).result, -9);

    {
        // The data size 00 02 is little-endian, 512; this reply has no operator byte.
        auto r = parsed(GetFsBufferDataCommand(pw), {0xFF, 0x30, 0, 0x00, 0x02, 100});
        EXPECT_EQ(r.dataSize, 512);
        EXPECT_EQ(r.blockSize, 100);
        EXPECT_EQ(r.operatorNumber, 0);
    }
    {
        // Exactly the requested three bytes are taken and extra bytes are ignored; fewer give -9
        // and an empty block.
        auto r = parsed(GetFsBufferBlockCommand(pw, 0, 3), {0xFF, 0x31, 0, 7, 8, 9, 10});
        EXPECT_EQ(r.data, (Bytes{7, 8, 9}));
        auto cut = parsed(GetFsBufferBlockCommand(pw, 0, 3), {0xFF, 0x31, 0, 7, 8});
        EXPECT_EQ(cut.result, -9);
        EXPECT_TRUE(cut.data.empty());
    }
    EXPECT_EQ(parsed(StartWriteFsDataCommand(pw, 10), {0xFF, 0x32, 0, 64}).blockSize, 64);
    {
        // Document number, fiscal sign (01 02 03 04 giving 0x04030201), unsent count, each four
        // bytes, then a three-byte date.
        auto r = parsed(GenerateFsCalculationReportCommand(pw),
                        {0xFF, 0x38, 0, 9, 0, 0, 0, 1, 2, 3, 4, 2, 0, 0, 0, 26, 12, 1});
        EXPECT_EQ(r.documentNumber, 9u);
        EXPECT_EQ(r.fiscalSign, 0x04030201u);
        EXPECT_EQ(r.unsentCount, 2u);
        EXPECT_EQ(r.firstUnsentDate, (DeviceDate{26, 12, 1}));
    }
    {
        // The unsent count is two bytes (03 00) and the first unsent number four, after two
        // leading single bytes.
        auto r = parsed(GetInfoExchangeStatusCommand(pw), {0xFF, 0x39, 0, 1, 2, 3, 0, 4, 0, 0, 0, 26, 12, 1, 9, 5});
        EXPECT_EQ(r.unsentCount, 3);
        EXPECT_EQ(r.firstUnsentNumber, 4u);
        EXPECT_EQ(r.firstUnsentDateTime, (FsDateTime{26, 12, 1, 9, 5}));
    }
    // The shift number is the two little-endian bytes after the first byte, 0C 00 giving 12.
    EXPECT_EQ(parsed(GetSessionParametrsCommand(pw), {0xFF, 0x40, 0, 1, 0x0C, 0x00, 5, 0}).shiftNumber, 12);
}

TEST(DeviceCommandReplies, MarkingCodes)
{
    // One command serves every reply below, since its request bytes do not affect parsing.
    const CheckMarkingItemCommand check(pw, 1, 0, {'a'}, {});
    {
        // With a zero length byte the answer fields stay empty and the trailing 0xEE is ignored.
        auto r = parsed(check, {0xFF, 0x61, 0, 3, 1, 2, 0, 0xEE});
        EXPECT_EQ(r.localCheckResult, 3);
        EXPECT_EQ(r.answerLength, 0);
        EXPECT_EQ(r.answerCode, 0);
        EXPECT_TRUE(r.answerTlv.empty());
    }
    {
        // With a zero answer code, the flags byte and the TLV bytes after it are filled.
        auto r = parsed(check, {0xFF, 0x61, 0, 3, 0, 0, 3, 0, 0x0F, 0x39, 0x08, 0x01, 0x00, 0x01});
        EXPECT_EQ(r.answerCode, 0);
        EXPECT_EQ(r.answerFlags, 0x0F);
        EXPECT_EQ(r.answerTlv, (Bytes{0x39, 0x08, 0x01, 0x00, 0x01}));
    }
    {
        // A nonzero answer code keeps the flags but leaves the TLV empty, though a byte follows.
        auto r = parsed(check, {0xFF, 0x61, 0, 3, 0, 0, 3, 0x20, 0x0F, 0x39});
        EXPECT_EQ(r.answerCode, 0x20);
        EXPECT_EQ(r.answerFlags, 0x0F);
        EXPECT_TRUE(r.answerTlv.empty());
    }
    {
        auto r = parsed(check, {0xFF, 0x61, 0, 3, 0, 0, 3, 0x01, 0x0F});
        EXPECT_EQ(r.answerCode, 1);
        EXPECT_EQ(r.answerFlags, 0);
    }
    // A reply ending before the answer-length byte gives -9.
    EXPECT_EQ(parsed(check, {0xFF, 0x61, 0, 3, 0, 0, 2}).result, -9);

    const AssignMarkCommand assign(pw, "x", 0);
    {
        // The first three bytes give a two-byte word and a byte; three more are not enough to mark
        // an answer.
        auto r = parsed(assign, {0xFF, 0x67, 0, 1, 0, 2});
        EXPECT_EQ(r.word0, 1);
        EXPECT_EQ(r.byte2, 2);
        EXPECT_EQ(r.hasAnswer, 0);
        auto partial = parsed(assign, {0xFF, 0x67, 0, 1, 0, 2, 3, 4, 5});
        EXPECT_EQ(partial.hasAnswer, 0);
    }
    {
        // The answer block needs the three bytes after the first three plus length, flags and TLV,
        // and only then is hasAnswer set.
        auto r = parsed(assign, {0xFF, 0x67, 0, 1, 0, 2, 3, 4, 5, 3, 0, 0x0F, 0xAA});
        EXPECT_EQ(r.hasAnswer, 1);
        EXPECT_EQ(r.localCheckResult, 3);
        EXPECT_EQ(r.byte4, 4);
        EXPECT_EQ(r.byte5, 5);
        EXPECT_EQ(r.answerLength, 3);
        EXPECT_EQ(r.answerFlags, 0x0F);
        EXPECT_EQ(r.answerTlv, (Bytes{0xAA}));
    }
    EXPECT_EQ(parsed(AcceptOrDeclineMarkingCodeCommand(pw, 1), {0xFF, 0x69, 0, 7}).byte0, 7);
    // A nonzero result byte, 0x7E here, is returned as the record's result with no further bytes
    // read.
    EXPECT_EQ(parsed(AcceptOrDeclineMarkingCodeCommand(pw, 1), {0xFF, 0x69, 0x7E}).result, 0x7E);
}

} // namespace
