// The typed command API against the device simulator over both wire protocols.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/commands/native_fiscal_printer.hpp"
#include "core/errors/exception.hpp"
#include "core/protocol/connection_parameters.hpp"
#include "sim/simulator.hpp"
#include "toolkit/text/encodings.hpp"

namespace {

using namespace quenor;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The two passwords the device records with each command: cashier is set after every open, admin
// is switched in for table access and the clock, and the two-thread test checks every record
// against one of them.
constexpr uint32_t cashier = 1;
constexpr uint32_t admin = 30;

// Each test runs once per wire protocol, V1 and V2, with a fresh simulator and a printer connected
// to it over TCP and already opened.
class PrinterOverSimulator : public ::testing::TestWithParam<kktsim::Protocol> {
protected:
    void SetUp() override { start(kktsim::DeviceConfig{}); }

    // Also used to restart with a different device configuration; the old printer is dropped
    // first, so it is gone before the simulator it talks to is replaced.
    void start(const kktsim::DeviceConfig& config)
    {
        printer.reset();
        sim = std::make_unique<kktsim::Simulator>(config);
        const uint16_t port = sim->startTcp(GetParam());
        uri = "tcp://127.0.0.1:" + std::to_string(port) + "?timeout=3000" +
              (GetParam() == kktsim::Protocol::V2 ? "&protocol=v2" : "");
        printer = std::make_unique<NativeFiscalPrinter>(getProtocolFromString(uri, createIoLayer(uri)), false);
        ASSERT_EQ(printer->open().result, 0);
        printer->setPassword(cashier);
    }

    // The last command the device received with `code`.
    kktsim::CommandRecord last(uint16_t code) const
    {
        auto records = sim->commands(code);
        if (records.empty()) {
            ADD_FAILURE() << "no command " << std::hex << code;
            return {};
        }
        return records.back();
    }

    // A shift and then a receipt of type 0; the receipt test calls it again after its
    // shift-closing report, so each call opens a new shift.
    void openReceipt()
    {
        ASSERT_EQ(printer->openShift().result, 0);
        ASSERT_EQ(printer->openCheck(0).result, 0);
    }

    std::unique_ptr<kktsim::Simulator> sim;
    std::string uri;
    std::unique_ptr<NativeFiscalPrinter> printer;
};

TEST_P(PrinterOverSimulator, FullReceiptReportsAndCash)
{
    EXPECT_EQ(printer->readShortStatus().mode, 4);
    ASSERT_EQ(printer->openShift().result, 0);
    EXPECT_EQ(printer->cashIn(50000).result, 0);
    const auto out = printer->cashOut(12345);
    EXPECT_EQ(out.result, 0);
    // The cash-out amount is read back from the 0x51 record the simulator parsed.
    EXPECT_EQ(last(0x51).number("amount"), 12345u);
    const auto drawer = printer->cashRegisterRequest(241);
    ASSERT_EQ(drawer.result, 0);
    // Register 241 holds what is left in the drawer: 50000 in minus 12345 out is 37655.
    EXPECT_EQ(drawer.value, 50000u - 12345u);

    ASSERT_EQ(printer->openCheck(0).result, 0);
    EXPECT_EQ(printer->readLongStatus().mode, 8);
    // Receipt-level TLV (tag 1021, cashier name) and two positions.
    const std::string cashierName = ostrel::utf8ToCp1251("Иванова", ' ');
    Bytes tlv(4 + cashierName.size());
    tlv[0] = 0xFD;
    tlv[1] = 0x03;
    tlv[2] = static_cast<uint8_t>(cashierName.size());
    tlv[3] = 0x00;
    std::copy(cashierName.begin(), cashierName.end(), tlv.begin() + 4);
    // Kept so the test can find these bytes in what the device got and confirm the caller's vector
    // came back unchanged.
    const Bytes sent = tlv;
    EXPECT_EQ(printer->fsDocTLVWrite(tlv).result, 0);
    // The command borrowed the caller's buffer: the bytes went out and came back.
    const auto body = last(0xFF0C).body;
    ASSERT_GE(body.size(), sent.size());
    // Only the tail of the 0xFF0C body is compared; the bytes before the TLV are not checked.
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), body.end() - static_cast<std::ptrdiff_t>(sent.size())));
    EXPECT_EQ(tlv, sent);
    // The sums given for the two positions, 15000 and 5000, make the receipt total of 20000
    // checked below.
    ASSERT_EQ(printer->fsOperateV2(1, 1500000, 10000, 15000, 1364, 2, 0, 4, 1, "Сыр «Российский»").result, 0);
    // Tag bytes BE 04 are 1214, length 1, value 1; the simulator attaches it to the position
    // before it, the first one.
    EXPECT_EQ(printer->fsOperationTLVWrite({0xBE, 0x04, 0x01, 0x00, 0x01}).result, 0);
    ASSERT_EQ(printer->fsOperateV2(1, 1000000, 5000, 5000, 0, 0, 0, 4, 1, "Хлеб").result, 0);

    // The two payment sums add up to the 20000 total; the close returns an amount of 0.
    std::array<uint64_t, 16> payments{};
    payments[0] = 10000;
    payments[1] = 10000;
    std::array<uint64_t, 10> taxes{};
    taxes[1] = 1364;
    const auto closed = printer->closeFsCheckEx3(payments, 0, taxes, 1, "");
    ASSERT_EQ(closed.result, 0);
    EXPECT_EQ(closed.amount, 0u);

    const auto state = sim->state();
    ASSERT_EQ(state.closedReceipts.size(), 1u);
    const auto& receipt = state.closedReceipts[0];
    EXPECT_EQ(receipt.documentNumber, closed.documentNumber);
    EXPECT_EQ(receipt.fiscalSign, closed.fiscalSign);
    EXPECT_EQ(receipt.total, 20000u);
    ASSERT_EQ(receipt.positions.size(), 2u);
    EXPECT_EQ(receipt.positions[0].text, "Сыр «Российский»");
    EXPECT_EQ(receipt.positions[0].quantity, 1500000u);
    ASSERT_EQ(receipt.positions[0].tlvs.size(), 1u);
    EXPECT_EQ(receipt.positions[0].tlvs[0].tag, 1214);
    ASSERT_EQ(receipt.documentTlvs.size(), 1u);
    EXPECT_EQ(ostrel::cp1251ToUtf8(std::string(receipt.documentTlvs[0].value.begin(),
                                               receipt.documentTlvs[0].value.end())),
              "Иванова");

    // The receipt is found as document type 3; the fiscalisation document found in the storage
    // test is type 1.
    const auto found = printer->findFiscalDocOnNumber(closed.documentNumber);
    ASSERT_EQ(found.result, 0);
    EXPECT_EQ(found.documentType, 3);
    EXPECT_EQ(found.fiscalSign, closed.fiscalSign);
    EXPECT_EQ(found.amount, 20000u);

    // The report without cleaning leaves the shift open (state 1); the closing start and the
    // report with cleaning end it, and the mode goes back to 4.
    EXPECT_EQ(printer->reportWithoutCleaning().result, 0);
    EXPECT_EQ(printer->getFsStatus().shiftState, 1);
    EXPECT_EQ(printer->startShiftClosing().result, 0);
    EXPECT_EQ(printer->reportWithCleaning().result, 0);
    EXPECT_EQ(printer->getFsStatus().shiftState, 0);
    EXPECT_EQ(printer->readShortStatus().mode, 4);

    // The old-format close with six tax sums works the same way.
    openReceipt();
    ASSERT_EQ(printer->fsOperateV2(1, 1000000, 100, 100, 0, 0, 0, 4, 1, "x").result, 0);
    std::array<uint64_t, 16> cash{};
    cash[0] = 100;
    const auto closedEx = printer->closeFsCheckEx(cash, 0, {}, 1, "");
    ASSERT_EQ(closedEx.result, 0);
    // The old-format close is recorded by the simulator under command 0xFF45.
    EXPECT_EQ(closedEx.documentNumber, sim->state().closedReceipts.back().documentNumber);
    EXPECT_EQ(sim->state().closedReceipts.back().closeCommand, 0xFF45);
}

TEST_P(PrinterOverSimulator, CancelAndCorrections)
{
    openReceipt();
    ASSERT_EQ(printer->fsOperateV2(1, 1000000, 100, 100, 0, 0, 0, 4, 1, "x").result, 0);
    // A cancelled receipt still appears among the closed receipts, flagged as cancelled.
    EXPECT_EQ(printer->cancelCheck().result, 0);
    ASSERT_EQ(sim->state().closedReceipts.size(), 1u);
    EXPECT_TRUE(sim->state().closedReceipts[0].cancelled);

    ASSERT_EQ(printer->startCorrectionReceipt().result, 0);
    std::array<uint64_t, 16> sums{};
    sums[0] = 500;
    sums[1] = 500;
    const auto corr = printer->generateFsCorrectionReceipt3(0, 1, sums, 1);
    ASSERT_EQ(corr.result, 0);
    // The correction receipt takes the storage's current document number.
    EXPECT_EQ(corr.documentNumber, sim->state().fsDocumentNumber);
    EXPECT_NE(corr.fiscalSign, 0u);
}

TEST_P(PrinterOverSimulator, TablesAndRetryingReads)
{
    printer->setPassword(admin);
    const auto structure = ReadTableStructure{}(*printer, 18);
    EXPECT_EQ(structure.rowCount, 1);
    EXPECT_EQ(structure.fieldCount, 21);
    const auto taxField = ReadTableFieldStructure{}(*printer, 18, 5);
    ASSERT_EQ(taxField.result, 0);
    EXPECT_EQ(taxField.type, 0);
    EXPECT_EQ(taxField.size, 1);
    EXPECT_EQ(taxField.maxValue, 63u);

    // Table 18, row 1, field 5, written as a 1-byte number; the simulator's table holds the same
    // value.
    ASSERT_EQ(printer->writeTable(18, 1, 5, uint64_t{0x05}, 1).result, 0);
    EXPECT_EQ(ReadTableFieldValue{}(*printer, 18, 1, 5, taxField).number, 5u);
    EXPECT_EQ(sim->tableNumber(18, 1, 5), 5u);

    const auto userField = ReadTableFieldStructure{}(*printer, 18, 7);
    ASSERT_EQ(userField.type, 1);
    const std::string user = ostrel::utf8ToCp1251("ООО «Ромашка»", ' ');
    // The text goes out as CP1251 in the field's full size; the simulator's table and the
    // read-back both decode to the same UTF-8.
    ASSERT_EQ(printer->writeTable(18, 1, 7, user, userField.size).result, 0);
    EXPECT_EQ(sim->tableText(18, 1, 7), "ООО «Ромашка»");
    const auto read = ReadTableFieldValue{}(*printer, 18, 1, 7, userField);
    EXPECT_EQ(ostrel::cp1251ToUtf8(read.text), "ООО «Ромашка»");
    EXPECT_TRUE(read.isString());

    // Impossible number sizes and values that do not fit never reach the device.
    sim->clearCommands();
    EXPECT_EQ(printer->writeTable(18, 1, 5, uint64_t{1}, 9).result, -9);
    EXPECT_EQ(printer->writeTable(18, 1, 5, uint64_t{1}, 0).result, -9);
    EXPECT_EQ(printer->writeTable(18, 1, 5, uint64_t{0x100}, 1).result, -9);
    EXPECT_EQ(printer->readTable(18, 1, 5, 1, 16).result, -9);
    EXPECT_TRUE(sim->commands().empty());

    // A device still printing answers 80; the reads are repeated until it is done.
    printer->setPassword(cashier);
    // With printing lasting 300 ms, the device is still busy when the table read starts, so the
    // first 0x1F answer is 80 and the last is 0.
    sim->setPrintDuration(300ms);
    ASSERT_EQ(printer->printBasicLine(3, "печать").result, 0);
    printer->setPassword(admin);
    sim->clearCommands();
    EXPECT_EQ(ReadTableFieldValue{}(*printer, 18, 1, 5, taxField).number, 5u);
    const auto reads = sim->commands(0x1F);
    ASSERT_GE(reads.size(), 2u);
    EXPECT_EQ(reads.front().result, 80);
    EXPECT_EQ(reads.back().result, 0);

    // Any other refusal is raised.
    try {
        // Table 99 is refused by the device; the refusal comes back as an exception with a
        // positive code, and reaching the next line fails the test.
        ReadTableStructure{}(*printer, 99);
        ADD_FAILURE() << "no exception";
    } catch (const BadCommandResultException& e) {
        EXPECT_GT(e.code, 0);
    }
}

TEST_P(PrinterOverSimulator, FiscalStorageAndOfdBuffer)
{
    const auto fs = printer->getFsStatus();
    ASSERT_EQ(fs.result, 0);
    EXPECT_FALSE(fs.serialNumber.empty());
    EXPECT_EQ(fs.serialNumber.find(' '), std::string::npos);
    EXPECT_EQ(printer->getFsDuration().result, 0);
    const auto results = printer->getFsFiscalResults();
    ASSERT_EQ(results.result, 0);
    // The document number from the fiscal results finds a document of type 1.
    EXPECT_EQ(printer->findFiscalDocOnNumber(results.documentNumber).documentType, 1);
    EXPECT_EQ(printer->getSessionParametrs().result, 0);

    ASSERT_EQ(printer->openShift().result, 0);
    const auto exchange = printer->getInfoExchangeStatus();
    ASSERT_EQ(exchange.result, 0);
    // Opening a shift leaves at least one document unsent to the operator.
    EXPECT_GE(exchange.unsentCount, 1);

    const auto buffer = printer->getFsBufferData();
    ASSERT_EQ(buffer.result, 0);
    ASSERT_GT(buffer.dataSize, 0);
    ASSERT_GT(buffer.blockSize, 0);
    Bytes message;
    // Reads the buffer in blocks at growing offsets: with 300 bytes and blocks of 128, the sizes
    // are 128, 128 and 44 at offsets 0, 128 and 256.
    while (message.size() < buffer.dataSize) {
        const auto size = static_cast<uint8_t>(std::min<std::size_t>(buffer.blockSize, buffer.dataSize - message.size()));
        const auto block = printer->getFsBufferBlock(static_cast<uint16_t>(message.size()), size);
        ASSERT_EQ(block.result, 0);
        ASSERT_EQ(block.data.size(), size);
        message.insert(message.end(), block.data.begin(), block.data.end());
    }
    // The operator's reply: a 30-byte header whose bytes 24 and 25 give the body's length.
    Bytes reply(30 + 120, 0x5A);
    reply[24] = 120;
    reply[25] = 0;
    const auto start = printer->startWriteFsData(static_cast<uint16_t>(reply.size()));
    ASSERT_EQ(start.result, 0);
    ASSERT_GT(start.blockSize, 0);
    // Sent in blocks of the size the device gave: with 64, that is 64, 64 and 22 at offsets 0, 64
    // and 128; the simulator joins them into one reply.
    for (std::size_t offset = 0; offset < reply.size(); offset += start.blockSize) {
        const std::size_t size = std::min<std::size_t>(start.blockSize, reply.size() - offset);
        const Bytes block(reply.begin() + static_cast<std::ptrdiff_t>(offset),
                          reply.begin() + static_cast<std::ptrdiff_t>(offset + size));
        ASSERT_EQ(printer->writeFsData(static_cast<uint16_t>(offset), static_cast<uint8_t>(size), block).result, 0);
    }
    const auto replies = sim->state().ofdReplies;
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], reply);

    const auto report = printer->generateFsCalculationReport();
    ASSERT_EQ(report.result, 0);
    EXPECT_EQ(report.documentNumber, sim->state().fsDocumentNumber);
}

TEST_P(PrinterOverSimulator, MarkingCodes)
{
    // The code holds a group separator and bytes that are not CP1251 text:
    // the device must get the very bytes it checked.
    const std::string code = std::string("0104650117240408215\x1D", 20) + "\xD0\x90\xFF" + "93dGVz";
    const Bytes codeBytes(code.begin(), code.end());
    openReceipt();
    const auto checked = printer->checkMarkingItem(1, 0, codeBytes, {});
    ASSERT_EQ(checked.result, 0);
    EXPECT_EQ(checked.localCheckResult, 3);
    EXPECT_EQ(checked.answerCode, 0);
    EXPECT_FALSE(checked.answerTlv.empty());
    EXPECT_EQ(printer->acceptOrDeclineMarkingCode(1).result, 0);
    ASSERT_EQ(printer->fsOperateV2(1, 1000000, 100, 100, 0, 0, 0, 4, 1, "x").result, 0);
    const auto assigned = printer->assignMark(code, 0);
    ASSERT_EQ(assigned.result, 0);
    // The mark reaches the 0xFF67 command byte for byte, including the separator and the non-text
    // bytes.
    EXPECT_EQ(last(0xFF67).text("text"), code);

    // Lengths that one byte cannot carry: refused (51) before anything is sent.
    sim->clearCommands();
    // One length byte carries at most 255, so 256- and 300-byte fields are refused with 51; the
    // two uploadData calls are refused by their size and offset.
    EXPECT_EQ(printer->checkMarkingItem(1, 0, Bytes(256, '1'), {}).result, 51);
    EXPECT_EQ(printer->checkMarkingItem(1, 0, {'1'}, Bytes(256)).result, 51);
    EXPECT_EQ(printer->assignMark(std::string(300, '1'), 0).result, 51);
    EXPECT_EQ(printer->uploadData(0, 0, Bytes(65)).result, 51);
    EXPECT_EQ(printer->uploadData(0, 128, Bytes(1)).result, 51);
    EXPECT_TRUE(sim->commands().empty());
    // The refusals leave the printer usable.
    EXPECT_EQ(printer->readShortStatus().result, 0);
}

TEST_P(PrinterOverSimulator, PrintingTextsPasswordsAndRawCommands)
{
    // A character CP1251 lacks becomes a space; the rest of the text stays.
    ASSERT_EQ(printer->printBasicLine(3, "Итог ☺ 100").result, 0);
    // The smiley becomes one space, which with the spaces around it gives three.
    EXPECT_EQ(last(0x17).text("text"), "Итог   100");
    // Code byte, 4-byte password, the byte 3 and a text padded to 40 bytes.
    EXPECT_EQ(last(0x17).body.size(), 1u + 4 + 1 + 40);

    // Lines are cut at 64 bytes by default; a room larger than what V1 can
    // frame is capped to its 254-byte body.
    ASSERT_EQ(printer->printBasicLine(3, std::string(100, 'a')).result, 0);
    EXPECT_EQ(last(0x17).body.size(), 1u + 4 + 1 + 64);
    printer->setPrintLineRoom([](std::size_t fixed) { return 512 - fixed; });
    // The room gets the 6 fixed bytes: V2 allows 512 − 6 = 506, while V1 is capped at 254 − 6 =
    // 248.
    EXPECT_EQ(printer->printLineLimit(), GetParam() == kktsim::Protocol::V1 ? 248u : 506u);
    printer->setPrintLineRoom([](std::size_t fixed) { return 254 - fixed; });
    ASSERT_EQ(printer->printBasicLine(3, std::string(300, 'b')).result, 0);
    // The 300 bytes are cut to 248, so the body fills V1's 254 bytes exactly.
    EXPECT_EQ(last(0x17).body.size(), 254u);

    // The room is asked for while the command lock is free: the printer
    // object answers it from device properties, whose lock comes first.
    std::future<void> probe;
    bool lockWasFree = false;
    printer->setPrintLineRoom([&](std::size_t) -> std::size_t {
        // The probe takes the command lock from another thread; if printBasicLine held it during
        // the callback, the 2 s wait would time out and the flag would stay false.
        probe = std::async(std::launch::async, [&] { auto guard = printer->lock(); });
        lockWasFree = probe.wait_for(2s) == std::future_status::ready;
        return 64;
    });
    ASSERT_EQ(printer->printBasicLine(3, "x").result, 0);
    // Waits for the probe before the future and the captured references go out of scope.
    probe.wait();
    EXPECT_TRUE(lockWasFree);
    // An empty function restores the default room.
    printer->setPrintLineRoom({});

    printer->setPassword(0x01020304);
    EXPECT_EQ(printer->password(), 0x01020304);
    printer->readLongStatus();
    // The password goes out little-endian after the code byte: 0x01020304 becomes 04 03 02 01.
    EXPECT_EQ(last(0x11).body, (Bytes{0x11, 0x04, 0x03, 0x02, 0x01}));
    printer->setPassword(cashier);

    EXPECT_EQ(printer->getDeviceModelWide().result, 0);
    EXPECT_EQ(last(0xF7).body, (Bytes{0xF7, 0x01}));
    EXPECT_EQ(printer->getLastErrorDescription().result, 0);
    EXPECT_EQ(last(0x6B).body, (Bytes{0x6B}));
    const auto description = printer->getErrorDescription(61);
    EXPECT_EQ(description.result, 0);
    EXPECT_FALSE(description.description.empty());
    const auto model = printer->getDeviceModel();
    EXPECT_EQ(ostrel::cp1251ToUtf8(model.name), kktsim::ModelConfig{}.name);
    EXPECT_EQ(printer->readFontParametrs(1).result, 0);

    const Bytes raw{0xFC};
    // Raw bytes go out as a command; byte 4 of the reply's data holds the same model number
    // getDeviceModel returned.
    const auto rider = printer->protocolRider(raw.data(), raw.data() + raw.size());
    ASSERT_EQ(rider.result, 0);
    EXPECT_EQ(rider.code, 0xFC);
    ASSERT_GT(rider.data.size(), 6u);
    EXPECT_EQ(rider.data[4], model.model);
    const Bytes lone{0xFF};
    // An empty range throws, and so does a lone 0xFF, the first byte of two-byte codes such as
    // 0xFF0C.
    EXPECT_THROW(printer->protocolRider(raw.data(), raw.data()), BadCommandResultException);
    EXPECT_THROW(printer->protocolRider(lone.data(), lone.data() + 1), BadCommandResultException);
    // The lock is free again after the exception.
    EXPECT_EQ(printer->readShortStatus().result, 0);

    const auto now = std::chrono::system_clock::now();
    printer->setPassword(admin);
    EXPECT_EQ(printer->timeProgramm(now).result, 0);
    const DeviceDate expected = deviceTime(now);
    // The admin password 30 as four little-endian bytes, then the three bytes deviceTime derives
    // from the same moment.
    EXPECT_EQ(last(0x21).body, (Bytes{0x21, 30, 0, 0, 0, expected[0], expected[1], expected[2]}));
}

TEST_P(PrinterOverSimulator, FaultsComeBackAsResults)
{
    sim->addFault(kktsim::Fault::shortReply(0x11, 10));
    const auto cut = printer->readLongStatus();
    // The 0x11 answer is cut to 10 bytes: the result is −9, the code is still reported and the
    // mode stays 0.
    EXPECT_EQ(cut.result, -9);
    EXPECT_EQ(cut.code, 0x11);
    EXPECT_EQ(cut.mode, 0);

    // An answer echoing another code is never taken. Over V1 the device
    // holds no other, so the command fails; over V2 the request is asked
    // again once the line stays quiet, and the device answers the repeat.
    sim->addFault(kktsim::Fault::wrongCode(0x10));
    EXPECT_EQ(printer->readShortStatus().result, GetParam() == kktsim::Protocol::V2 ? 0 : -1);

    sim->addFault(kktsim::Fault::result(0xE0, 0x3C));
    // The device's refusal 0x3C comes back as the command's result, not as an exception.
    EXPECT_EQ(printer->openShift().result, 0x3C);

    // The command after the injected faults succeeds.
    EXPECT_EQ(printer->readShortStatus().result, 0);

    printer->close();
    const auto closed = printer->readShortStatus();
    // A closed printer answers −1 while still naming the command's code, and a second close is
    // harmless.
    EXPECT_EQ(closed.result, -1);
    EXPECT_EQ(closed.code, 0x10);
    printer->close();
    EXPECT_EQ(printer->open().result, 0);
    EXPECT_EQ(printer->readShortStatus().result, 0);
}

TEST_P(PrinterOverSimulator, TwoThreadsNeverMixPasswordsOrFrames)
{
    constexpr int rounds = 40;
    std::atomic<int> failures{0};
    // One thread reads tables with the administrator's password, holding the
    // device lock for each sequence as the table access does; the other polls
    // the status with the cashier's password.
    std::thread tables([&] {
        for (int i = 0; i < rounds; ++i) {
            auto guard = printer->lock();
            const int32_t previous = printer->password();
            printer->setPassword(admin);
            if (printer->tableStructure(18).result != 0 || printer->readTable(18, 1, 5, 1, 1).result != 0) {
                ++failures;
            }
            printer->setPassword(previous);
        }
    });
    std::thread status([&] {
        for (int i = 0; i < rounds; ++i) {
            if (printer->readShortStatus().result != 0) {
                ++failures;
            }
        }
    });
    tables.join();
    status.join();
    EXPECT_EQ(failures.load(), 0);
    const auto all = sim->commands();
    // Each round sends two table commands and one status poll: 3 × 40 = 120 records.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(3 * rounds));
    for (const auto& record : all) {
        EXPECT_EQ(record.result, 0);
        if (record.code == 0x10) {
            EXPECT_EQ(record.password, cashier);
        } else {
            EXPECT_EQ(record.password, admin) << std::hex << record.code;
        }
    }
}

TEST_P(PrinterOverSimulator, OpenFailsWithoutADevice)
{
    printer.reset();
    sim->stop();
    // The URI still names the stopped simulator's port, so nothing answers the open.
    NativeFiscalPrinter orphan(getProtocolFromString(uri, createIoLayer(uri)), false);
    const auto opened = orphan.open();
    EXPECT_EQ(opened.result, -1);
    // The failed open reports −1 with code 0xFFFF.
    EXPECT_EQ(opened.code, 0xFFFF);
    orphan.close();
    EXPECT_EQ(orphan.readShortStatus().result, -1);
}

INSTANTIATE_TEST_SUITE_P(Protocols, PrinterOverSimulator,
                         ::testing::Values(kktsim::Protocol::V1, kktsim::Protocol::V2),
                         [](const auto& info) { return info.param == kktsim::Protocol::V1 ? "V1" : "V2"; });

} // namespace
