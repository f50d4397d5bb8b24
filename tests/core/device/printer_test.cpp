// The printer object against the simulator: creation, passwords and
// operators, error texts and their cache, the fiscal-storage table value,
// waiting for printing, opening a closed shift, the printed line's room, and
// what the command API keeps once the printer is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "core/device/orlet_fiscal_printer.hpp"
#include "core/errors/exception.hpp"
#include "tests/core/device/sim_printer.hpp"
#include "toolkit/io/serial_io.hpp"

namespace {

using devicetest::Codes;
using devicetest::LogLines;
using devicetest::SimPrinter;
using quenor::OrletFiscalPrinter;

const bool printerLogInstalled = (LogLines::install(), true);

TEST(Creation, TheDeviceIsNotContacted)
{
    // Nothing listens on port 1: creation still succeeds, opening fails.
    auto printer = OrletFiscalPrinter::createFromURI("tcp://127.0.0.1:1?timeout=300");
    ASSERT_NE(printer, nullptr);
    EXPECT_FALSE(printer->nativePrinter()->protocol().isConnected());
    EXPECT_EQ(printer->nativePrinter()->open().result, -1);
    EXPECT_EQ(printer->getOperator(), 30);
    EXPECT_EQ(printer->getDeviceKind(), 2);
    EXPECT_EQ(printer->getLongSetting(), 1000u);
    EXPECT_EQ(printer->getIntSetting(), 3);
    EXPECT_EQ(printer->getByteSetting(), 1);
    EXPECT_FALSE(printer->getAutoReconnect());
    EXPECT_FALSE(printer->ofdConfig().valid);
    EXPECT_EQ(printer->ofdConfig().port, 8080);
    // The settings page's port list is the machine's.
    EXPECT_EQ(OrletFiscalPrinter::availablePorts(), ostrel::getComPorts());

    auto stub = OrletFiscalPrinter::createFromURI("no such scheme");
    ASSERT_NE(stub, nullptr);
    EXPECT_EQ(stub->nativePrinter()->open().result, -1);
    // Texts of a device that cannot be reached come from the driver's tables.
    EXPECT_EQ(stub->errorDescription(80), quenor::getErrorText(80, quenor::getMessagesLanguage()));
    EXPECT_EQ(stub->describeLastError(80), quenor::getErrorText(80, quenor::getMessagesLanguage()));
    EXPECT_EQ(stub->fsTableValue(), "");
}

TEST(Passwords, OperatorFollowsThePasswords)
{
    SimPrinter s;
    auto& native = *s.printer->nativePrinter();
    // Equal passwords: the administrator.
    EXPECT_EQ(s.printer->getOperator(), 30);
    EXPECT_EQ(native.password(), 30);

    s.printer->setOperatorPassword(1);
    EXPECT_EQ(s.printer->getOperator(), 1);
    EXPECT_EQ(native.password(), 1);
    EXPECT_EQ(s.printer->getPassword(), 1);
    EXPECT_EQ(s.printer->passwordForOperator(30), 30);
    EXPECT_EQ(s.printer->passwordForOperator(7), 1);
    EXPECT_EQ(s.printer->passwordForOperator(0), OrletFiscalPrinter::initialOperatorZeroPassword);

    // Setting the same password again still applies the passwords.
    native.setPassword(99);
    s.printer->setAdminPassword(30);
    EXPECT_EQ(native.password(), 1);

    // The current operator again changes nothing, not even the command API.
    native.setPassword(99);
    s.printer->setOperator(s.printer->getOperator());
    EXPECT_EQ(native.password(), 99);

    s.printer->setOperatorPassword(30);
    EXPECT_EQ(s.printer->getOperator(), 30);
    EXPECT_EQ(native.password(), 30);
    EXPECT_EQ(native.readShortStatus().operatorNumber, 30);
}

TEST(ErrorTexts, TheDeviceDescribesEachCodeOnce)
{
    SimPrinter s;
    // Codes below 1 never reach the device.
    EXPECT_EQ(s.printer->errorDescription(0), quenor::getErrorText(0, quenor::getMessagesLanguage()));
    EXPECT_EQ(s.printer->errorDescription(-1), quenor::getErrorText(-1, quenor::getMessagesLanguage()));
    EXPECT_TRUE(s.codes().empty());

    const std::string first = s.printer->errorDescription(80);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(s.printer->errorDescription(80), first);
    const auto asked = s.sim.commands(0x6B);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].number("errorCode"), 80u);

    // A refused description is asked again next time.
    s.sim.clearCommands();
    s.sim.addFault(kktsim::Fault::result(0x6B, 0x37));
    s.sim.addFault(kktsim::Fault::result(0x6B, 0x37, 2));
    EXPECT_EQ(s.printer->errorDescription(79), quenor::getErrorText(79, quenor::getMessagesLanguage()));
    EXPECT_EQ(s.printer->errorDescription(79), quenor::getErrorText(79, quenor::getMessagesLanguage()));
    EXPECT_EQ(s.sim.commands(0x6B).size(), 2u);
}

TEST(ErrorTexts, ADeviceThatCannotDescribeIsNotAsked)
{
    kktsim::DeviceConfig config;
    config.model.flags &= ~(1ULL << 36);
    SimPrinter s(config);
    s.printer->properties();
    s.sim.clearCommands();
    EXPECT_EQ(s.printer->errorDescription(80), quenor::getErrorText(80, quenor::getMessagesLanguage()));
    EXPECT_EQ(s.printer->describeLastError(80), quenor::getErrorText(80, quenor::getMessagesLanguage()));
    EXPECT_TRUE(s.codes().empty());
}

TEST(ErrorTexts, TheLastErrorIsAskedWithoutACode)
{
    SimPrinter s;
    s.printer->properties();
    s.sim.addFault(kktsim::Fault::result(0x10, 80));
    EXPECT_EQ(s.printer->nativePrinter()->readShortStatus().result, 80);
    s.sim.clearCommands();
    const std::string text = s.printer->describeLastError(80);
    const auto asked = s.sim.commands(0x6B);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(asked[0].number("errorCode").has_value());
    EXPECT_EQ(text, s.printer->errorDescription(80));
}

TEST(FsTable, ValueOnlyOnceTheModelParametersAreKnown)
{
    SimPrinter s;
    s.sim.setTableText(18, 1, 1, "0012345678901234");
    EXPECT_EQ(s.printer->fsTableValue(), "");
    EXPECT_TRUE(s.codes().empty());
    s.printer->properties();
    EXPECT_EQ(s.printer->fsTableValue(), "0012345678901234");
}

TEST(FsTable, AModelWithoutTableNumbersGivesAnEmptyValueAndSendsNothing)
{
    kktsim::DeviceConfig config;
    config.model.optionalTableBytes = 0; // the short 0xF7 reply: table numbers 0
    SimPrinter s(config);
    auto& p = s.printer->properties();
    EXPECT_EQ(p.fsTableNumber(), 0);
    s.sim.clearCommands();
    EXPECT_EQ(s.printer->fsTableValue(), "");
    EXPECT_TRUE(s.codes().empty());
}

TEST(WaitPrinting, OnePollWhenNothingPrints)
{
    SimPrinter s;
    EXPECT_EQ(s.printer->waitPrinting(), 0);
    EXPECT_EQ(s.codes(), (Codes{0x10}));
}

TEST(WaitPrinting, PollsUntilTheDocumentIsOut)
{
    kktsim::DeviceConfig config;
    config.printDuration = std::chrono::milliseconds(800);
    SimPrinter s(config);
    ASSERT_EQ(s.printer->nativePrinter()->reportWithoutCleaning().result, 0);
    s.sim.clearCommands();
    EXPECT_EQ(s.printer->waitPrinting(), 0);
    EXPECT_GE(s.sim.commands(0x10).size(), 2u);
    EXPECT_EQ(s.sim.state().submode, 0);
}

TEST(WaitPrinting, AStuckPrinterEndsTheWaitWithATimeout)
{
    SimPrinter s;
    s.sim.setStuckSubmode(5);
    LogLines::clear();
    EXPECT_EQ(s.printer->waitPrinting(std::chrono::milliseconds(500)), -50);
    EXPECT_TRUE(LogLines::containsPart("printing has not ended within 500ms"));
    s.sim.setStuckSubmode(std::nullopt);
    // A failing poll ends the wait with its result.
    s.sim.addFault(kktsim::Fault::result(0x10, 0x02));
    EXPECT_EQ(s.printer->waitPrinting(), 2);
}

class OpenShift : public ::testing::TestWithParam<int32_t> {};

TEST_P(OpenShift, OpensAClosedShiftOnce)
{
    SimPrinter s;
    const uint16_t probe = GetParam() == 2 ? 0xFF01 : 0x10;
    EXPECT_TRUE(s.printer->openShiftIfClosed(GetParam()));
    EXPECT_TRUE(s.sim.state().shiftOpen);
    EXPECT_EQ(s.codes(), (Codes{probe, 0xE0, 0x10}));
    s.sim.clearCommands();
    EXPECT_FALSE(s.printer->openShiftIfClosed(GetParam()));
    EXPECT_EQ(s.codes(), (Codes{probe}));
}

TEST_P(OpenShift, AnOpenedShiftCountsEvenWhenTheWaitFails)
{
    SimPrinter s;
    s.sim.addFault(kktsim::Fault::result(0x10, 0x02, GetParam() == 2 ? 1 : 2));
    EXPECT_TRUE(s.printer->openShiftIfClosed(GetParam()));
    EXPECT_TRUE(s.sim.state().shiftOpen);
}

TEST_P(OpenShift, ARefusedOpeningIsFalse)
{
    SimPrinter s;
    s.sim.addFault(kktsim::Fault::result(0xE0, 0x02));
    EXPECT_FALSE(s.printer->openShiftIfClosed(GetParam()));
    EXPECT_FALSE(s.sim.state().shiftOpen);
}

INSTANTIATE_TEST_SUITE_P(Sources, OpenShift, ::testing::Values(2, 22));

TEST(OpenShiftOther, AnotherSourceSendsNothing)
{
    SimPrinter s;
    EXPECT_FALSE(s.printer->openShiftIfClosed(0));
    EXPECT_FALSE(s.printer->openShiftIfClosed(3));
    EXPECT_TRUE(s.codes().empty());
}

TEST(TableAccessors, NamesAndNumberedCells)
{
    SimPrinter s;
    s.printer->setCashierName("Иванова");
    s.printer->setAdminName("Петров");
    EXPECT_EQ(s.sim.tableText(2, 1, 2), "Иванова");
    EXPECT_EQ(s.sim.tableText(2, 30, 2), "Петров");
    EXPECT_EQ(s.printer->getCashierName(), "Иванова");
    EXPECT_EQ(s.printer->getOperatorName(), "Петров");
    s.printer->setOperatorPassword(1);
    EXPECT_EQ(s.printer->getOperatorName(), "Иванова");

    s.printer->setTable5Text(2, "Карта");
    EXPECT_EQ(s.printer->getTable5Text(2), "Карта");
    s.printer->setTable6Text(3, "НДС 10%");
    EXPECT_EQ(s.printer->getTable6Text(3), "НДС 10%");
    s.printer->setTable6Number(3, 1000);
    EXPECT_EQ(s.printer->getTable6Number(3), 1000u);
    s.sim.setTableNumber(8, 1, 1, 2);
    EXPECT_EQ(s.printer->getTable8Number(), 2u);
    // Table commands run as the administrator whatever the current operator.
    for (const auto& r : s.sim.commands()) {
        if (r.code == 0x1E || r.code == 0x1F) {
            EXPECT_EQ(r.password, 30u);
        }
    }
}

TEST(PrintLine, TheRoomFollowsTheModel)
{
    {
        SimPrinter s;
        ASSERT_EQ(s.printer->nativePrinter()->printBasicLine(3, std::string(300, 'x')).result, 0);
        const auto lines = s.sim.commands(0x17);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].body.size(), 6u + 64u);
    }
    {
        kktsim::DeviceConfig config;
        config.model.flags |= 1ULL << 23;
        config.model.maxCmdLength = 300;
        SimPrinter s(config);
        ASSERT_EQ(s.printer->nativePrinter()->printBasicLine(3, std::string(400, 'x')).result, 0);
        const auto lines = s.sim.commands(0x17);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].body.size(), 300u);
        s.sim.clearCommands();
        ByteStream stream(16);
        stream.reset(false);
        stream.writeInt(uint32_t{0}, 4);
        EXPECT_EQ(s.printer->freeCommandSpace(stream), 296);
    }
}

TEST(Lifetime, TheCommandApiOutlivesThePrinterWithoutAWayBack)
{
    SimPrinter s;
    std::shared_ptr<quenor::NativeFiscalPrinter> native = s.printer->nativePrinter();
    EXPECT_EQ(native->protocol().deviceContext(), s.printer.get());
    s.printer.reset();
    EXPECT_EQ(native->protocol().deviceContext(), nullptr);
    // A printed line no longer asks the gone printer for its room.
    EXPECT_EQ(native->printBasicLine(3, "after the printer").result, 0);
}

TEST(Concurrency, TwoThreadsLoadThePropertiesOnce)
{
    SimPrinter s;
    std::thread a([&] { s.printer->properties(); });
    std::thread b([&] { s.printer->properties(); });
    a.join();
    b.join();
    EXPECT_EQ(s.sim.commands(0xF7).size(), 1u);
    EXPECT_EQ(s.sim.commands(0x26).size(), 2u);
}

// A command with a budget of its own sets the stored timeout while it runs
// and puts it back after, on whatever thread runs it (the OFD sender's runs
// commands of its own), while another thread asks for a command's budget
// without the device lock (the add-in bounds its wait for a lost answer by
// it): each answer is the stored timeout or the command's own, never a torn
// or stale mixture, and ThreadSanitizer sees no race.
TEST(Concurrency, TheStoredTimeoutIsReadWhileCommandsSetIt)
{
    SimPrinter s;
    auto& native = *s.printer->nativePrinter();
    auto& protocol = native.protocol();
    const int64_t stored = protocol.timeout();
    const int64_t own = stored + 500;
    protocol.setTimeoutForCommand(0x10, own);
    std::atomic<bool> done{false};
    std::thread commands([&] {
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(native.readShortStatus().result, 0);
        }
        done = true;
    });
    std::set<int64_t> seen;
    while (!done) {
        seen.insert(protocol.timeoutForCommand(0x11));
        seen.insert(protocol.timeout());
        std::this_thread::yield();
    }
    commands.join();
    for (const int64_t value : seen) {
        EXPECT_TRUE(value == stored || value == own) << value;
    }
    EXPECT_EQ(protocol.timeout(), stored);
    EXPECT_EQ(s.sim.commands(0x10).size(), 50u);
}

// A command's own timeout is set (as the add-in's shift opening sets the
// shift command's) while another thread runs commands that look theirs up:
// ThreadSanitizer sees no race on the table of timeouts.
TEST(Concurrency, ACommandsTimeoutIsSetWhileCommandsRun)
{
    SimPrinter s;
    auto& native = *s.printer->nativePrinter();
    auto& protocol = native.protocol();
    std::atomic<bool> done{false};
    std::thread commands([&] {
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(native.readShortStatus().result, 0);
        }
        done = true;
    });
    int64_t milliseconds = 50000;
    while (!done) {
        protocol.setTimeoutForCommand(static_cast<uint16_t>(0xE0 + milliseconds % 8), milliseconds);
        ++milliseconds;
        std::this_thread::yield();
    }
    commands.join();
    EXPECT_EQ(s.sim.commands(0x10).size(), 50u);
}

} // namespace
