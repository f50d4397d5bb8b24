// Preparing a device for a document, against the simulator on a clock whose
// seconds cost nothing: the print wait, the cancelling of documents left open,
// the print-mode guard, the cashier's name and the automatic shift opening.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "tests/addin/facade/facade_fixture.hpp"

namespace {

using facadetest::Codes;
using facadetest::FacadeOnSim;
using facadetest::LogLines;
using facadetest::Outcome;
using facadetest::only;
using facadetest::outcomeOf;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tarvelon::PrintModeGuard;
namespace code = tarvelon::error_code;

std::vector<milliseconds> secondsOf(std::size_t count) { return std::vector<milliseconds>(count, seconds(1)); }

class PrintWait : public ::testing::TestWithParam<kktsim::Protocol> {
protected:
    uint8_t wait() { return s.driver.waitPrintComplete(s.printer()); }
    std::size_t polls() const { return s.sim.commands(0x10).size(); }

    FacadeOnSim s{GetParam()};
};

TEST_P(PrintWait, IdleDeviceAnswersAtOnce)
{
    EXPECT_EQ(wait(), 4); // shift closed
    EXPECT_EQ(s.codes(), (Codes{0x10}));
    EXPECT_TRUE(s.clock->sleeps.empty());

    // The mode counts only while the submode is not 0.
    s.sim.setModeOverride(12);
    EXPECT_EQ(wait(), 12);
    EXPECT_TRUE(s.clock->sleeps.empty());
}

TEST_P(PrintWait, PrintingIsWaitedForSecondBySecond)
{
    ASSERT_EQ(s.native().openShift().result, 0);
    s.sim.clearCommands();
    s.sim.setStuckSubmode(5);
    s.clock->onSleep = [&](std::size_t n) {
        if (n == 3) {
            s.sim.setStuckSubmode(std::nullopt);
        }
    };
    EXPECT_EQ(wait(), 2);
    EXPECT_EQ(s.clock->sleeps, secondsOf(3));
    EXPECT_EQ(s.codes(), (Codes{0x10, 0x10, 0x10, 0x10}));
}

TEST_P(PrintWait, SlowModesWaitLonger)
{
    s.sim.setModeOverride(12);
    s.sim.setStuckSubmode(5);
    s.clock->onSleep = [&](std::size_t n) {
        if (n == 2) {
            s.sim.setStuckSubmode(std::nullopt);
        }
    };
    EXPECT_EQ(wait(), 12);
    EXPECT_EQ(s.clock->sleeps, secondsOf(2));
    EXPECT_EQ(polls(), 2u);
}

TEST_P(PrintWait, PaperOutIsReported)
{
    for (const uint8_t submode : {1, 2}) {
        s.sim.setStuckSubmode(submode);
        LogLines::clear();
        EXPECT_EQ(outcomeOf([&] { wait(); }), (Outcome{code::noPaper, ""})) << int{submode};
        EXPECT_EQ(LogLines::count(fmt::format("no paper: mode 4, submode {}", submode)), 1u);
    }
    EXPECT_TRUE(s.clock->sleeps.empty());
}

TEST_P(PrintWait, PrintingIsContinuedOnceThePaperIsBack)
{
    ASSERT_EQ(s.native().openShift().result, 0);
    s.sim.addFault(kktsim::Fault::paperOut(0x40));
    ASSERT_EQ(s.native().reportWithoutCleaning().result, 0);
    s.sim.setPaperOut(false);
    s.sim.clearCommands();
    EXPECT_EQ(wait(), 2);
    EXPECT_EQ(s.codes(), (Codes{0x10, 0xB0, 0x10}));
    EXPECT_EQ(s.clock->sleeps, secondsOf(1));
}

TEST_P(PrintWait, EveryPollIsFollowedByAPause)
{
    // A submode the wait has no rule for, held by the device for a while of
    // real time: the wait must not go straight back to the device.
    s.sim.addFault(kktsim::Fault::stuckSubmode(0x11, 6, milliseconds(60)));
    s.native().readLongStatus();
    s.sim.clearCommands();
    s.clock->realPause = milliseconds(2);
    EXPECT_EQ(wait(), 4);
    ASSERT_GE(polls(), 2u);
    EXPECT_EQ(s.clock->sleeps, secondsOf(polls() - 1));
}

TEST_P(PrintWait, StuckSubmodeEndsInTheBound)
{
    ASSERT_EQ(s.native().openShift().result, 0);
    s.sim.clearCommands();
    s.sim.setStuckSubmode(5);
    // A wait without a bound would end only here.
    s.clock->onSleep = [&](std::size_t n) {
        if (n == 1000) {
            s.sim.setStuckSubmode(std::nullopt);
        }
    };
    LogLines::clear();
    EXPECT_EQ(outcomeOf([&] { wait(); }), (Outcome{code::kktError, "-50"}));
    EXPECT_GT(s.clock->elapsed, tarvelon::Drv1C::printWaitLimit);
    EXPECT_LE(s.clock->elapsed, tarvelon::Drv1C::printWaitLimit + seconds(2));
    EXPECT_EQ(LogLines::count("printing has not ended within 180 s: mode 2, submode 5"), 1u);
}

TEST_P(PrintWait, DeviceThatStopsAnsweringIsAnIoErrorAfter15Seconds)
{
    // The connection stays, but the device answers no status. A short timeout
    // keeps the seventeen polls quick.
    s.native().protocol().setTimeout(200);
    s.sim.addFault(kktsim::Fault::nakInsteadOfAck(0x10, 0));
    EXPECT_EQ(outcomeOf([&] { wait(); }), (Outcome{code::ioError, ""}));
    // Polls at 0, 1, ..., 16 s; the first failure later than 15 s is raised.
    EXPECT_EQ(s.clock->sleeps, secondsOf(16));
    EXPECT_TRUE(s.native().protocol().isConnected());
}

// A connection that has ended is never answered again: the wait ends at the
// first poll that finds it closed, with "no connection".
TEST_P(PrintWait, AClosedConnectionEndsTheWaitAtOnce)
{
    const std::pair<const char*, std::function<void()>> endings[] = {
        {"the device closes the connection", [&] { s.sim.addFault(kktsim::Fault::dropBeforeExecute(0x10)); }},
        {"the device is gone", [&] { s.sim.stop(); }},
    };
    for (const auto& [name, end] : endings) {
        SCOPED_TRACE(name);
        s.clock->sleeps.clear();
        end();
        LogLines::clear();
        EXPECT_EQ(outcomeOf([&] { wait(); }), (Outcome{code::ioError, ""}));
        EXPECT_TRUE(s.clock->sleeps.empty());
        EXPECT_EQ(LogLines::count("the connection is closed: printing cannot be waited for"), 1u);
        // Connected again for the next ending.
        s.native().close();
        if (s.sim.running()) {
            ASSERT_EQ(s.native().open().result, 0);
        }
    }
}

TEST_P(PrintWait, RefusedStatusIsADeviceError)
{
    s.sim.addFault(kktsim::Fault::result(0x10, 80));
    EXPECT_EQ(outcomeOf([&] { wait(); }), (Outcome{code::kktError, "80"}));
    EXPECT_TRUE(s.clock->sleeps.empty());
}

INSTANTIATE_TEST_SUITE_P(Protocols, PrintWait, facadetest::everyProtocol, facadetest::ParamName{});

class Cancel : public ::testing::TestWithParam<kktsim::Protocol> {
protected:
    FacadeOnSim s{GetParam()};
};

TEST_P(Cancel, OpenReceiptIsCancelled)
{
    s.openReceipt();
    s.driver.cancelCheck(s.printer());
    EXPECT_EQ(s.codes(), (Codes{0x10, 0x11, 0x88, 0xFF01}));
    const auto state = s.sim.state();
    EXPECT_FALSE(state.openReceipt);
    ASSERT_EQ(state.closedReceipts.size(), 1u);
    EXPECT_TRUE(state.closedReceipts[0].cancelled);

    s.sim.clearCommands();
    s.driver.cancelCheck(s.printer());
    EXPECT_EQ(s.codes(), (Codes{0x10, 0x11, 0xFF01}));
}

TEST_P(Cancel, FiscalStorageDocumentByStatusByte)
{
    const std::pair<uint8_t, bool> cases[] = {{0x00, false}, {0x04, false}, {0x02, true},
                                              {0x08, true},  {0x13, true},  {0x10, true}};
    for (const auto& [byte1, cancelled] : cases) {
        s.sim.setFsDocumentOpen(byte1);
        s.sim.clearCommands();
        s.driver.cancelCheck(s.printer());
        EXPECT_EQ(s.codes(), cancelled ? (Codes{0x10, 0x11, 0xFF01, 0xFF08}) : (Codes{0x10, 0x11, 0xFF01}))
            << int{byte1};
        EXPECT_EQ(s.sim.state().fsDocumentOpen, cancelled ? 0 : byte1) << int{byte1};
    }
}

TEST_P(Cancel, FailingCancelIsRaised)
{
    s.sim.setFsDocumentOpen(0x08);
    s.sim.addFault(kktsim::Fault::result(0xFF08, 2));
    EXPECT_EQ(outcomeOf([&] { s.driver.cancelCheck(s.printer()); }), (Outcome{code::kktError, "2"}));

    // The storage status itself is not checked: without it nothing is cancelled.
    s.sim.clearCommands();
    s.sim.addFault(kktsim::Fault::result(0xFF01, 1));
    EXPECT_EQ(outcomeOf([&] { s.driver.cancelCheck(s.printer()); }), Outcome{});
    EXPECT_EQ(s.codes(), (Codes{0x10, 0x11, 0xFF01}));
}

INSTANTIATE_TEST_SUITE_P(Protocols, Cancel, facadetest::everyProtocol, facadetest::ParamName{});

class PrintMode : public ::testing::TestWithParam<std::tuple<kktsim::Protocol, int>> {
protected:
    void SetUp() override { s.loadProperties(); }
    int family() const { return std::get<1>(GetParam()); }
    uint8_t table() const { return family() == 1 ? 3 : 17; }
    uint8_t field() const { return family() == 1 ? 18 : 7; }
    uint64_t value() const { return s.sim.tableNumber(table(), 1, field()); }
    void setValue(uint64_t v) { s.sim.setTableNumber(table(), 1, field(), v); }
    // The values written into the print-mode field since the last clear
    // (writes the device refused left out).
    std::vector<uint64_t> writes() const
    {
        std::vector<uint64_t> out;
        for (const auto& r : s.sim.commands(0x1E)) {
            if (r.result != 0) {
                continue;
            }
            EXPECT_EQ(r.number("table"), table());
            EXPECT_EQ(r.number("field"), field());
            out.push_back(r.number("value").value_or(999));
        }
        return out;
    }
    tarvelon::PrintModeRestores& restores() { return s.driver.pendingPrintModes(); }

    FacadeOnSim s{std::get<0>(GetParam()), facadetest::familyConfig(std::get<1>(GetParam()))};
};

TEST_P(PrintMode, FieldIsSetForTheOperationAndSetBack)
{
    struct Case {
        uint64_t value;
        std::optional<bool> print;
        std::optional<uint64_t> during; // empty: the field is left alone
    };
    // Printing off (2) is left alone for an electronic document, and switched
    // on for the time of a printed one: the host asked for paper.
    const Case cases[] = {
        {1, true, 0}, {1, false, 2}, {0, false, 2}, {0, true, {}}, {2, true, 0}, {2, false, {}},
    };
    for (const auto& c : cases) {
        const std::string name = fmt::format("value {} print {}", c.value, *c.print);
        setValue(c.value);
        s.sim.clearCommands();
        {
            PrintModeGuard guard(s.printer(), c.print, restores());
            EXPECT_EQ(guard.table, table());
            EXPECT_EQ(guard.field, field());
            EXPECT_EQ(guard.row, 1);
            EXPECT_EQ(guard.armed, c.during.has_value()) << name;
            EXPECT_EQ(value(), c.during.value_or(c.value)) << name;
        }
        EXPECT_EQ(value(), c.value) << name;
        const std::vector<uint64_t> expected =
            c.during ? std::vector<uint64_t>{*c.during, c.value} : std::vector<uint64_t>{};
        EXPECT_EQ(writes(), expected) << name;
    }

    // Without a print value the field is not even read.
    setValue(1);
    s.sim.clearCommands();
    {
        PrintModeGuard guard(s.printer(), std::nullopt, restores());
        EXPECT_FALSE(guard.armed);
    }
    EXPECT_TRUE(s.sim.commands().empty());
}

// A write-back the device refuses is not tried again: the device said no,
// and asking again before every later document would fail them all.
TEST_P(PrintMode, ARefusedWriteBackIsDropped)
{
    setValue(1);
    LogLines::clear();
    {
        PrintModeGuard guard(s.printer(), true, restores());
        ASSERT_TRUE(guard.armed);
        s.sim.addFault(kktsim::Fault::result(0x1E, 51));
    }
    EXPECT_EQ(value(), 0u);
    EXPECT_FALSE(restores().has(s.printer()));
    EXPECT_TRUE(LogLines::containsPart(fmt::format(
        "print mode not set back: table {}, row 1, field {}, value 1: ", table(), field())));
    EXPECT_TRUE(LogLines::containsPart("refused, not tried again"));

    s.sim.clearCommands();
    {
        PrintModeGuard guard(s.printer(), false, restores());
        EXPECT_TRUE(guard.armed);
        EXPECT_EQ(guard.oldValue, 0);
    }
    EXPECT_EQ(writes(), (std::vector<uint64_t>{2, 0}));
    EXPECT_EQ(value(), 0u);
}

// A write-back whose answer went missing may not have reached the device: it
// is written before anything else the next time the device is used, with or
// without a print value; until it is, nothing about it fails an operation.
TEST_P(PrintMode, AWriteBackThatMayNotHaveArrivedIsWrittenFirst)
{
    const std::vector<kktsim::Fault> lost = {kktsim::Fault::cutFrame(0x1E, 3), kktsim::Fault::shortReply(0x1E, 1)};
    for (const auto& fault : lost) {
        const std::string name = kktsim::Fault::name(fault.kind);
        setValue(1);
        {
            PrintModeGuard guard(s.printer(), false, restores());
            s.sim.addFault(fault);
        }
        ASSERT_TRUE(restores().has(s.printer())) << name;
        EXPECT_TRUE(LogLines::containsPart("written before the next document")) << name;

        // Still unanswered at the next guard: kept, and the guard goes on.
        s.sim.clearCommands();
        s.sim.addFault(fault);
        {
            PrintModeGuard guard(s.printer(), std::nullopt, restores());
            EXPECT_FALSE(guard.armed);
        }
        EXPECT_TRUE(restores().has(s.printer())) << name;

        s.sim.clearCommands();
        setValue(2);
        { PrintModeGuard guard(s.printer(), std::nullopt, restores()); }
        EXPECT_EQ(writes(), (std::vector<uint64_t>{1})) << name;
        EXPECT_EQ(value(), 1u) << name;
        EXPECT_FALSE(restores().has(s.printer())) << name;
    }
}

// The device refusing a pending value at the next guard drops it, and the
// guard's own document goes on.
TEST_P(PrintMode, APendingValueTheDeviceRefusesNeverFailsTheNextDocument)
{
    setValue(1);
    {
        PrintModeGuard guard(s.printer(), false, restores());
        s.sim.addFault(kktsim::Fault::cutFrame(0x1E, 3));
    }
    ASSERT_TRUE(restores().has(s.printer()));
    setValue(2); // the write never arrived
    s.sim.clearCommands();
    s.sim.addFault(kktsim::Fault::result(0x1E, 51));
    EXPECT_EQ(outcomeOf([&] {
                  PrintModeGuard guard(s.printer(), true, restores());
                  EXPECT_TRUE(guard.armed);
                  EXPECT_EQ(guard.oldValue, 2);
              }),
              Outcome{});
    EXPECT_FALSE(restores().has(s.printer()));
    EXPECT_EQ(s.sim.commands(0x1E).size(), 3u);
    EXPECT_EQ(writes(), (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(value(), 2u);
}

// A reading that is no print mode (an answer meant for another read) is
// never written back: the field is read again, and a second such reading
// sets the field for the document without arming the guard.
TEST_P(PrintMode, AValueThatIsNoPrintModeIsNeverWrittenBack)
{
    // The format version (4) is read just before: a stale answer repeats it.
    // (Both fields' structures are known by then, so the guard reads only.)
    setValue(1);
    value();
    s.printer().tables()->readNumber(table(), 1, field(), quenor::adminOperator);
    ASSERT_EQ(tarvelon::readFormatVersion(s.printer()), 4u);
    s.sim.addFault(kktsim::Fault::staleAnswer(0x1F));
    s.sim.clearCommands();
    {
        PrintModeGuard guard(s.printer(), false, restores());
        EXPECT_TRUE(guard.armed);
        EXPECT_EQ(guard.oldValue, 1);
    }
    // V2 tells a stale answer by its packet number and asks again itself;
    // over V1 the guard is the one that sees it.
    const std::size_t reads = std::get<0>(GetParam()) == kktsim::Protocol::V1 ? 2 : 1;
    EXPECT_EQ(s.sim.commands(0x1F).size(), reads);
    EXPECT_EQ(writes(), (std::vector<uint64_t>{2, 1}));
    EXPECT_EQ(value(), 1u);

    // The field itself holds something else: set for the document, left so.
    setValue(4);
    LogLines::clear();
    s.sim.clearCommands();
    {
        PrintModeGuard guard(s.printer(), true, restores());
        EXPECT_FALSE(guard.armed);
    }
    EXPECT_EQ(writes(), (std::vector<uint64_t>{0}));
    EXPECT_EQ(value(), 0u);
    EXPECT_FALSE(restores().has(s.printer()));
    EXPECT_TRUE(LogLines::containsPart("print mode field holds 4 again"));
}

// The value pending for a device is the device's, not its handle's: closing
// the handle keeps it, and opening the device again writes it back at once.
TEST_P(PrintMode, APendingRestoreOutlivesCloseAndOpen)
{
    setValue(1);
    {
        PrintModeGuard guard(s.printer(), false, restores());
        s.sim.addFault(kktsim::Fault::dropBeforeExecute(0x1E));
    }
    ASSERT_EQ(value(), 2u);
    ASSERT_TRUE(restores().has(s.printer()));
    s.driver.close(s.id);
    s.sim.clearCommands();
    s.id = s.driver.open();
    EXPECT_EQ(writes(), (std::vector<uint64_t>{1}));
    EXPECT_EQ(value(), 1u);
    EXPECT_FALSE(restores().has(s.printer()));
}

// A text document has no guard of its own, but a value pending from an
// electronic document goes back before its lines: with printing left off
// the slip would silently stay unprinted.
TEST_P(PrintMode, ATextDocumentWritesAPendingValueFirst)
{
    setValue(0);
    {
        PrintModeGuard guard(s.printer(), false, restores());
        s.sim.addFault(kktsim::Fault::cutFrame(0x1E, 3));
    }
    setValue(2); // the write-back never arrived
    ASSERT_TRUE(restores().has(s.printer()));
    s.sim.clearCommands();
    ASSERT_TRUE(s.driver.printTextDocument(s.id, {tarvelon::TextString{"строка"}}));
    const Codes codes = only(s.codes(), {0x1E, 0x17});
    EXPECT_EQ(codes, (Codes{0x1E, 0x17}));
    EXPECT_EQ(writes(), (std::vector<uint64_t>{0}));
    EXPECT_EQ(value(), 0u);
    EXPECT_FALSE(restores().has(s.printer()));
}

INSTANTIATE_TEST_SUITE_P(ProtocolsAndFamilies, PrintMode,
                         facadetest::everyProtocolAndFamily, facadetest::ParamName{});

class ShiftOpening : public ::testing::TestWithParam<kktsim::Protocol> {
protected:
    void SetUp() override { s.loadProperties(); }
    Codes clockAndShift() const { return only(s.codes(), {0x21, 0x22, 0x23, 0xE0, 0x10}); }

    FacadeOnSim s{GetParam()};
};

TEST_P(ShiftOpening, CashierNameGoesToTheAdministratorsRow)
{
    s.driver.writeCashierName(s.printer(), "Иванова А.П.");
    EXPECT_EQ(s.sim.tableText(2, 30, 2), "Иванова А.П.");
    s.driver.writeCashierName(s.printer(), "");
    EXPECT_EQ(s.sim.tableText(2, 30, 2), " ");
}

TEST_P(ShiftOpening, WithoutClockSync)
{
    tarvelon::InputParameters parameters;
    parameters.CashierName = "Петров";
    s.driver.autoOpenShift(s.printer(), parameters);
    EXPECT_EQ(clockAndShift(), (Codes{0xE0, 0x10}));
    EXPECT_TRUE(s.sim.state().shiftOpen);
    EXPECT_EQ(s.sim.tableText(2, 30, 2), "Петров");
    // The shift opening keeps its long timeout for the life of the device.
    EXPECT_EQ(s.native().protocol().timeoutForCommand(0xE0), 50000);
}

// The shift opening's long timeout is its own: the commands after it run
// with the configured one, and an answer that comes later than that is no
// answer.
TEST_P(ShiftOpening, TheLongTimeoutIsTheShiftOpeningsOnly)
{
    s.driver.autoOpenShift(s.printer(), tarvelon::InputParameters{});
    ASSERT_EQ(s.native().protocol().timeoutForCommand(0xE0), 50000);
    const int64_t configured = s.driver.settings().Timeout;
    EXPECT_EQ(s.native().protocol().timeout(), configured);
    EXPECT_EQ(s.native().protocol().timeoutForCommand(0xFF40), configured);
    s.sim.addFault(kktsim::Fault::late(0xFF40, milliseconds(2 * configured)));
    EXPECT_EQ(s.native().getSessionParametrs().result, -1);
}

TEST_P(ShiftOpening, WithClockSync)
{
    std::tm local{};
    local.tm_year = 2030 - 1900;
    local.tm_mon = 4;
    local.tm_mday = 6;
    local.tm_hour = 7;
    local.tm_min = 8;
    local.tm_sec = 9;
    local.tm_isdst = -1;
    s.clock->wall = std::chrono::system_clock::from_time_t(std::mktime(&local));
    s.driver.setParameter("SyncTime", true);
    tarvelon::CheckParameters parameters;
    parameters.CashierName = "Петров";
    s.driver.autoOpenShift(s.printer(), parameters);
    EXPECT_EQ(clockAndShift(), (Codes{0x22, 0x23, 0x21, 0xE0, 0x10}));
    const auto dateTime = s.sim.state().dateTime;
    EXPECT_EQ(dateTime[0], 6);
    EXPECT_EQ(dateTime[1], 5);
    EXPECT_EQ(dateTime[2], 30);
    EXPECT_EQ(dateTime[3], 7);
    EXPECT_EQ(dateTime[4], 8);
}

TEST_P(ShiftOpening, RefusedClockStillOpensTheShift)
{
    s.driver.setParameter("SyncTime", true);
    s.sim.addFault(kktsim::Fault::result(0x22, 125));
    LogLines::clear();
    s.driver.autoOpenShift(s.printer(), tarvelon::InputParameters{});
    EXPECT_EQ(clockAndShift(), (Codes{0x22, 0xE0, 0x10}));
    EXPECT_EQ(LogLines::count("Date/time setting failed!"), 1u);
    EXPECT_TRUE(s.sim.state().shiftOpen);
}

TEST_P(ShiftOpening, FailedWaitAfterOpeningIsOnlyLogged)
{
    s.sim.addFault(kktsim::Fault::paperOut(0xE0));
    LogLines::clear();
    EXPECT_EQ(outcomeOf([&] { s.driver.autoOpenShift(s.printer(), tarvelon::InputParameters{}); }), Outcome{});
    EXPECT_EQ(LogLines::count("Document printing failed!"), 1u);
    EXPECT_TRUE(s.sim.state().shiftOpen);
}

TEST_P(ShiftOpening, RefusedOpeningIsRaised)
{
    ASSERT_EQ(s.native().openShift().result, 0);
    EXPECT_EQ(outcomeOf([&] { s.driver.autoOpenShift(s.printer(), tarvelon::InputParameters{}); }),
              (Outcome{code::kktError, "60"}));
}

INSTANTIATE_TEST_SUITE_P(Protocols, ShiftOpening, facadetest::everyProtocol, facadetest::ParamName{});

} // namespace

namespace {

// The file of pending print modes sits beside the log: each case points the
// log at a folder of its own, so that no other test's device meets its file.
class PrintModeStore : public ::testing::TestWithParam<kktsim::Protocol> {
protected:
    void SetUp() override
    {
        folder = std::filesystem::temp_directory_path() /
                 fmt::format("quenor-print-mode-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
        std::filesystem::create_directories(folder);
        const char* old = std::getenv("QUENOR_LOG_PATH");
        oldLogPath = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        useFolder(folder);
    }
    void TearDown() override
    {
        if (oldLogPath) {
            ::setenv("QUENOR_LOG_PATH", oldLogPath->c_str(), 1);
        } else {
            ::unsetenv("QUENOR_LOG_PATH");
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    // Points the log, and so the file, at `logFolder`.
    void useFolder(const std::filesystem::path& logFolder)
    {
        std::filesystem::create_directories(logFolder);
        ::setenv("QUENOR_LOG_PATH", (logFolder / "drv_1c.log").string().c_str(), 1);
        storeFolder = logFolder;
    }
    std::filesystem::path store() const { return storeFolder / "quenor-print-mode.txt"; }
    static std::string fileText(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // A printed one-position sale of 1.00 paid in cash.
    static tarvelon::CheckPackage plainSale()
    {
        tarvelon::FiscalString item;
        item.Name = "Хлеб";
        item.Quantity = 1;
        item.PriceWithDiscount = 1;
        item.AmountWithDiscount = 1;
        item.VATRate = "none";
        tarvelon::CheckPackage package;
        package.Parameters.CashierName = "Иванова";
        package.Parameters.OperationType = 1;
        package.Positions = {item};
        package.Cash = 100;
        return package;
    }

    std::filesystem::path folder;
    std::filesystem::path storeFolder;
    std::optional<std::string> oldLogPath;
};

// A host restarted after an electronic document whose connection dropped:
// the new process (here a new facade, as a second Init makes) finds the value
// the old one could not write back and writes it when it opens the device;
// the file goes once nothing is pending.
TEST_P(PrintModeStore, AWriteBackLostWithTheConnectionIsDoneByTheNextProcess)
{
    FacadeOnSim s{GetParam()};
    EXPECT_EQ(tarvelon::PrintModeRestores::defaultStorePath(), store().string());
    s.loadProperties();
    ASSERT_EQ(s.sim.tableNumber(17, 1, 7), 0u);
    {
        PrintModeGuard guard(s.printer(), false, s.driver.pendingPrintModes());
        s.sim.addFault(kktsim::Fault::dropBeforeExecute(0x1E));
    }
    ASSERT_EQ(s.sim.tableNumber(17, 1, 7), 2u);
    ASSERT_TRUE(std::filesystem::exists(store()));

    tarvelon::Drv1C next(nullptr, s.clock);
    facadetest::connectSettings(next, s.port, GetParam());
    s.sim.clearCommands();
    const std::string id = next.open();
    EXPECT_EQ(s.sim.tableNumber(17, 1, 7), 0u);
    EXPECT_FALSE(std::filesystem::exists(store()));

    // Nothing is left to write: an X report without PrintRequired is printed
    // with the device's own setting, and touches the field no more.
    s.sim.clearCommands();
    EXPECT_TRUE(next.printXReport(id, {}));
    EXPECT_TRUE(s.sim.commands(0x1E).empty());
}

// Another device met later at the same address (the port used again, the
// register exchanged) is not given the first one's value.
TEST_P(PrintModeStore, AValueBelongsToTheDeviceNotToItsAddress)
{
    uint16_t port = 0;
    {
        FacadeOnSim s{GetParam()};
        s.loadProperties();
        s.sim.setTableNumber(17, 1, 7, 1);
        {
            PrintModeGuard guard(s.printer(), false, s.driver.pendingPrintModes());
            s.sim.addFault(kktsim::Fault::dropBeforeExecute(0x1E));
        }
        ASSERT_TRUE(std::filesystem::exists(store()));
        port = s.port;
    }
    kktsim::Simulator other;
    try {
        other.startTcp(GetParam(), port);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "port " << port << " is taken again already: " << e.what();
    }
    other.setTableNumber(17, 1, 7, 2);
    tarvelon::Drv1C next(nullptr, std::make_shared<facadetest::FakeClock>());
    facadetest::connectSettings(next, port, GetParam());
    const std::string id = next.open();
    EXPECT_TRUE(next.printXReport(id, {}));
    EXPECT_TRUE(other.commands(0x1E).empty());
    EXPECT_EQ(other.tableNumber(17, 1, 7), 2u);
    EXPECT_TRUE(std::filesystem::exists(store()));
}

// The file is outside input (edited by hand, damaged, written by another
// program into the log folder): a line may set nothing on a device but the
// print-mode field of the device's own family to a print mode. Any other line
// is never written, is logged once with what it names, and leaves the file;
// the lines of other devices that are print modes stay.
TEST_P(PrintModeStore, ALineThatIsNoPrintModeIsNeverWritten)
{
    struct Case {
        const char* name;
        int family;
        uint8_t table;
        uint8_t row;
        uint8_t field;
        uint8_t value;
        bool written; // a print mode of the device's own field: set back at Open
    };
    const Case cases[] = {
        {"the administrator's password", 0, 2, 30, 1, 31, false},
        {"the administrator's password", 1, 2, 30, 1, 31, false},
        {"another row of the print-mode table", 0, 17, 2, 7, 1, false},
        {"another row of the print-mode table", 1, 3, 2, 18, 1, false},
        {"another field of the print-mode table", 0, 17, 1, 8, 1, false},
        {"another field of the print-mode table", 1, 3, 1, 17, 1, false},
        {"the print-mode field with 3", 0, 17, 1, 7, 3, false},
        {"the print-mode field with 3", 1, 3, 1, 18, 3, false},
        {"the print-mode field with 255", 0, 17, 1, 7, 255, false},
        {"the print-mode field with 255", 1, 3, 1, 18, 255, false},
        {"the other family's print-mode field", 0, 3, 1, 18, 1, false},
        {"the other family's print-mode field", 1, 17, 1, 7, 1, false},
        // The key below is the driver's own: a real value is written back.
        {"a print mode for the device's own field", 0, 17, 1, 7, 1, true},
        {"a print mode for the device's own field", 1, 3, 1, 18, 1, true},
    };
    // Another device's lines: one is kept for it, the other is no print mode.
    const std::string othersValue = "tcp://10.0.0.1:7778|0000000000AB 17 1 7 1\n";
    const std::string othersPassword = "tcp://10.0.0.1:7778|0000000000CD 2 30 1 31\n";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(fmt::format("{}, family {}", c.name, c.family));
        useFolder(folder / fmt::format("case-{}", i));
        FacadeOnSim s{GetParam(), facadetest::familyConfig(c.family)};
        const tarvelon::PrintModeField own = tarvelon::printModeFieldOf(c.family);
        s.sim.setTableNumber(own.table, own.row, own.field, 0);
        const uint64_t before = s.sim.tableNumber(c.table, c.row, c.field);
        const std::string line =
            fmt::format("tcp://127.0.0.1:{}|{:012X} {} {} {} {}\n", s.port,
                        s.printer().properties().serialNumber(), c.table, c.row, c.field, c.value);
        std::ofstream(store()) << othersValue << line << othersPassword;
        ASSERT_EQ(s.native().openShift().result, 0);
        // The device serves one connection at a time.
        s.driver.close(s.id);

        tarvelon::Drv1C next(nullptr, s.clock);
        facadetest::connectSettings(next, s.port, GetParam());
        s.sim.clearCommands();
        LogLines::clear();
        std::string id;
        EXPECT_EQ(outcomeOf([&] { id = next.open(); }), Outcome{});
        EXPECT_EQ(outcomeOf([&] { next.processCheck(id, false, plainSale()); }), Outcome{});
        EXPECT_EQ(s.sim.state().closedReceipts.size(), 1u);

        std::vector<uint64_t> sent;
        for (const auto& r : s.sim.commands(0x1E)) {
            if (r.number("table") == c.table && r.number("row") == c.row && r.number("field") == c.field) {
                sent.push_back(r.number("value").value_or(999));
            }
        }
        // Printing is on, so the printed receipt's own guard writes nothing;
        // after a value set back at Open (1) it switches printing on for the
        // receipt and back.
        const std::vector<uint64_t> expected =
            c.written ? std::vector<uint64_t>{c.value, 0, c.value} : std::vector<uint64_t>{};
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(s.sim.tableNumber(c.table, c.row, c.field), c.written ? c.value : before);
        EXPECT_EQ(fileText(store()), othersValue);
        const auto named = [&](uint8_t table, uint8_t row, uint8_t field, uint8_t value) {
            return LogLines::countPart(fmt::format("table {}, row {}, field {}, value {}", table, row, field, value));
        };
        EXPECT_EQ(named(2, 30, 1, 31), c.table == 2 ? 2u : 1u) << "each line that is no print mode logged once";
        if (!c.written && c.table != 2) {
            EXPECT_EQ(named(c.table, c.row, c.field, c.value), 1u);
        }
    }
}

// Each writer replaces the file through a temporary file of its own: the one
// another writer (another process, or an older driver) is filling meanwhile
// is neither written into nor renamed into place.
TEST_P(PrintModeStore, AWriterNeverTouchesAnotherWritersTemporaryFile)
{
    FacadeOnSim s{GetParam()};
    s.loadProperties();
    const std::vector<std::filesystem::path> others = {
        folder / "quenor-print-mode.txt.new",
        folder / fmt::format("quenor-print-mode.txt.{}-0.new", ::getpid() + 1),
    };
    const std::string half = "tcp://10.0.0.1:7778|0000000000AB 17 1";
    for (const auto& other : others) {
        std::ofstream(other) << half;
    }
    s.sim.setTableNumber(17, 1, 7, 1);
    {
        PrintModeGuard guard(s.printer(), false, s.driver.pendingPrintModes());
        s.sim.addFault(kktsim::Fault::dropBeforeExecute(0x1E));
    }
    const std::string text = fileText(store());
    EXPECT_TRUE(text.ends_with(" 17 1 7 1\n")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    for (const auto& other : others) {
        EXPECT_EQ(fileText(other), half) << other;
    }
    // Nothing of this writer's is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".new") {
            EXPECT_NE(std::find(others.begin(), others.end(), entry.path()), others.end()) << entry.path();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, PrintModeStore, facadetest::everyProtocol, facadetest::ParamName{});

} // namespace
