// Shifts, reports, status, cash and the other device operations against the
// simulator over both wire protocols, with its faults: what the device
// receives, what the host is answered, and that a cash movement is made once.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <tinyxml2.h>

#include "tests/addin/facade/facade_fixture.hpp"

namespace {

using facadetest::Codes;
using facadetest::FacadeOnSim;
using facadetest::LogLines;
using facadetest::Outcome;
using facadetest::only;
using facadetest::outcomeOf;
using tarvelon::Drv1C;
using tarvelon::InputParameters;
namespace code = tarvelon::error_code;

// A fiscal-storage date and time (year - 2000, month, day, hour, minute) as the host reads it.
std::string iso(const std::array<uint8_t, 5>& dt)
{
    return fmt::format("20{:02}-{:02}-{:02}T{:02}:{:02}:00", dt[0], dt[1], dt[2], dt[3], dt[4]);
}

InputParameters cashier(std::optional<bool> print = std::nullopt, std::string inn = {})
{
    InputParameters p;
    p.CashierName = "Иванова";
    p.CashierINN = std::move(inn);
    p.PrintRequired = print;
    return p;
}

// A device where the road of opening (`open`) or closing the shift starts:
// the shift closed or open, the properties loaded.
void startShiftRoad(FacadeOnSim& device, bool open)
{
    device.loadProperties();
    if (!open) {
        device.driver.openShift(device.id, cashier());
    }
}

// What the host is told by a call whose device may lose an answer: done,
// not done (error 6), or that the outcome is unknown, which is handed to
// `unknown` when given.
enum class Told { done, notDone, unknown };

Told toldBy(const std::function<void()>& call,
            const std::function<void(const tarvelon::OutcomeUnknownException&)>& unknown = {})
{
    try {
        call();
    } catch (const tarvelon::OutcomeUnknownException& e) {
        if (unknown) {
            unknown(e);
        }
        return Told::unknown;
    } catch (const tarvelon::Exception& e) {
        EXPECT_EQ(e.code, code::ioError);
        return Told::notDone;
    }
    return Told::done;
}

class Operations : public ::testing::TestWithParam<kktsim::Protocol> {
protected:
    Drv1C& driver() { return s.driver; }
    const std::string& id() const { return s.id; }

    // The values of the writes into the print-mode field (table 17, field 7).
    std::vector<uint64_t> printModeWrites() const
    {
        std::vector<uint64_t> values;
        for (const auto& r : s.sim.commands(0x1E)) {
            if (r.number("table") == 17u && r.number("field") == 7u) {
                values.push_back(r.number("value").value_or(999));
            }
        }
        return values;
    }

    // The expiry date the device answered to 0xFF03, as the host reads it.
    std::string validityDate() const
    {
        const auto replies = s.sim.commands(0xFF03);
        if (replies.empty()) {
            return "no 0xFF03";
        }
        const auto& r = replies.back().reply; // code (2 bytes), result, year, month, day
        return fmt::format("20{:02}-{:02}-{:02}T00:00:00", r.at(3), r.at(4), r.at(5));
    }

    uint8_t shiftOpen()
    {
        return static_cast<uint8_t>(s.driver.openShift(s.id, cashier()).ShiftState);
    }

    FacadeOnSim s{GetParam()};
};

TEST_P(Operations, OpenShiftOpensAndReportsTheShift)
{
    s.loadProperties();
    LogLines::clear();
    s.sim.setFsFlags(0x03, 0x05);
    const auto answer = driver().openShift(id(), cashier(false));
    const auto state = s.sim.state();
    ASSERT_TRUE(state.shiftOpen);
    EXPECT_EQ(answer.ShiftNumber, 1);
    EXPECT_EQ(answer.ShiftState, 2);
    ASSERT_FALSE(state.fsDocuments.empty());
    EXPECT_EQ(answer.DateTime, iso(state.fsDocuments.back().dateTime));
    EXPECT_EQ(answer.FNError, true);
    EXPECT_EQ(answer.FNFail, false);
    EXPECT_EQ(answer.FNOverflow, true);
    EXPECT_EQ(answer.FNValidityDate, validityDate());
    // The shift is opened with printing off as asked, and printing is set back.
    EXPECT_EQ(printModeWrites(), (std::vector<uint64_t>{2, 0}));
    EXPECT_EQ(only(s.codes(), {0xE0, 0x11, 0xFF40, 0xFF01, 0xFF03}),
              (Codes{0x11, 0xFF01, 0xE0, 0x11, 0xFF40, 0xFF01, 0xFF03}));
    EXPECT_EQ(s.sim.commands(0xE0).size(), 1u);
    EXPECT_EQ(LogLines::count("Drv1C::openShift"), 1u);
}

TEST_P(Operations, OpenShiftOnAnOpenShiftFailsWithTheDevicesRefusal)
{
    ASSERT_EQ(shiftOpen(), 2);
    s.sim.clearCommands();
    EXPECT_EQ(outcomeOf([&] { driver().openShift(id(), cashier()); }), (Outcome{code::kktError, "60"}));
    EXPECT_EQ(s.sim.commands(0xE0).size(), 1u);
    EXPECT_EQ(s.sim.state().shiftNumber, 1);
}

TEST_P(Operations, AnUnknownValidityDateIsLeftOut)
{
    s.sim.addFault(kktsim::Fault::result(0xFF03, 2));
    LogLines::clear();
    const auto answer = driver().openShift(id(), cashier());
    EXPECT_EQ(answer.FNValidityDate, "");
    EXPECT_TRUE(LogLines::containsPart("kkt getFsDuration error 2 : "));
    EXPECT_EQ(answer.ShiftState, 2);
}

TEST_P(Operations, CloseShiftSendsTheCashiersInnBeforeTheReport)
{
    ASSERT_EQ(shiftOpen(), 2);
    ASSERT_EQ(s.native().cashIn(10000).result, 0);
    s.sim.clearCommands();
    const auto answer = driver().closeShift(id(), cashier(std::nullopt, "7701234567"));
    const auto state = s.sim.state();
    EXPECT_FALSE(state.shiftOpen);
    EXPECT_EQ(only(s.codes(), {0xFF42, 0xFF0C, 0x41}), (Codes{0xFF42, 0xFF0C, 0x41}));
    const auto tlv = kktsim::fromHex(s.sim.commands(0xFF0C).at(0).text("tlvData").value_or(""));
    ASSERT_GE(tlv.size(), 4u);
    EXPECT_EQ(tlv[0] | (tlv[1] << 8), 1203);
    EXPECT_EQ(std::string(tlv.begin() + 4, tlv.end()).substr(0, 10), "7701234567");
    EXPECT_EQ(s.sim.tableText(2, 30, 2), "Иванова");

    EXPECT_EQ(answer.ShiftNumber, 1);
    EXPECT_EQ(answer.ShiftState, 1);
    ASSERT_FALSE(state.fsDocuments.empty());
    EXPECT_EQ(answer.DateTime, iso(state.fsDocuments.back().dateTime));
    EXPECT_EQ(answer.CashBalance, 100.0);
    // The shift's two documents wait for the OFD.
    EXPECT_EQ(answer.BacklogDocumentsCounter, 2);
    EXPECT_EQ(answer.BacklogDocumentFirstNumber, 2);
    EXPECT_EQ(answer.BacklogDocumentFirstDateTime, iso(state.fsDocuments.at(1).dateTime));
    EXPECT_EQ(answer.FNValidityDate, validityDate());
}

TEST_P(Operations, CloseShiftWithoutInnSendsNoTag)
{
    ASSERT_EQ(shiftOpen(), 2);
    s.sim.clearCommands();
    driver().closeShift(id(), cashier());
    EXPECT_EQ(only(s.codes(), {0xFF42, 0xFF0C, 0x41}), (Codes{0xFF42, 0x41}));
}

TEST_P(Operations, CloseShiftAnswersWhenThePaperRunsOutAfterTheReport)
{
    ASSERT_EQ(shiftOpen(), 2);
    s.sim.addFault(kktsim::Fault::paperOut(0x41));
    LogLines::clear();
    const auto answer = driver().closeShift(id(), cashier());
    EXPECT_EQ(answer.ShiftState, 1);
    EXPECT_FALSE(s.sim.state().shiftOpen);
    EXPECT_EQ(LogLines::count("Document printing failed!"), 1u);
    EXPECT_EQ(s.sim.commands(0x41).size(), 1u);
}

TEST_P(Operations, CurrentStatusNeitherPrintsNorCancels)
{
    ASSERT_EQ(s.native().cashIn(10000).result, 0);
    s.openReceipt();
    const auto answer = driver().getCurrentStatus(id());
    EXPECT_EQ(s.codes(), (Codes{0x11, 0xFF40, 0xFF01, 0xFF39, 0x1A}));
    const auto state = s.sim.state();
    ASSERT_TRUE(state.openReceipt.has_value());
    EXPECT_EQ(answer.ShiftNumber, 1);
    EXPECT_EQ(answer.CheckNumber, static_cast<int32_t>(state.fsDocumentNumber));
    EXPECT_EQ(answer.ShiftClosingCheckNumber, state.runningDocumentNumber);
    EXPECT_EQ(answer.ShiftState, 2); // a receipt is open: so is the shift
    EXPECT_EQ(answer.CashBalance, 100.0);
    EXPECT_EQ(answer.BacklogDocumentsCounter, 1);
    EXPECT_EQ(answer.BacklogDocumentFirstNumber, 2);
    EXPECT_EQ(answer.BacklogDocumentFirstDateTime, iso(state.fsDocuments.at(1).dateTime));
}

TEST_P(Operations, SettlementsReportIsPrintedAndAnswered)
{
    ASSERT_EQ(shiftOpen(), 2);
    s.sim.clearCommands();
    const auto answer = driver().reportCurrentStatusOfSettlements(id(), cashier(true));
    const auto state = s.sim.state();
    ASSERT_FALSE(state.fsDocuments.empty());
    EXPECT_EQ(state.fsDocuments.back().type, 21);
    EXPECT_EQ(s.sim.commands(0xFF38).size(), 1u);
    const Codes readings = only(s.codes(), {0xFF38, 0x10, 0x11, 0xFF39, 0x1A});
    ASSERT_FALSE(readings.empty());
    EXPECT_EQ(readings.back(), 0x1A);
    EXPECT_EQ(answer.ShiftState, 2);
    EXPECT_EQ(answer.CashBalance, 0.0);
    EXPECT_EQ(answer.BacklogDocumentsCounter, 2);
    EXPECT_EQ(answer.BacklogDocumentFirstNumber, 2);
    EXPECT_EQ(s.sim.tableText(2, 30, 2), "Иванова");
    // Printing was on already: the field is left alone.
    EXPECT_TRUE(printModeWrites().empty());
}

TEST_P(Operations, ReportsRaiseAPrintFailure)
{
    ASSERT_EQ(shiftOpen(), 2);
    s.sim.addFault(kktsim::Fault::paperOut(0x40));
    EXPECT_EQ(outcomeOf([&] { driver().printXReport(id(), cashier(false)); }), (Outcome{code::noPaper, ""}));
    // The print mode went back even so.
    EXPECT_EQ(s.sim.tableNumber(17, 1, 7), 0u);
}

// The settlement report is a fiscal document: once the device has made it,
// the host is told so whatever happens after (a repeated call would make a
// second one); when its answer goes missing, the storage's document count
// tells whether it was made.
TEST_P(Operations, ASettlementReportMadeIsToldAsMade)
{
    struct Case {
        const char* name;
        std::vector<kktsim::Fault> faults;
        bool gone;  // the device stays out of reach after the faults
        Told told;
        const char* logged;
    };
    // 0x10 #3 is the print wait after the report (the preparation polls twice).
    const Case cases[] = {
        {"answer lost", {kktsim::Fault::dropAfterExecute(0xFF38)}, false, Told::done,
         "the report was made"},
        {"answer cut short", {kktsim::Fault::shortReply(0xFF38, 2)}, false, Told::done, "the report was made"},
        {"command lost", {kktsim::Fault::dropBeforeExecute(0xFF38)}, false, Told::notDone,
         "the report was not made"},
        {"connection dropped in the print wait", {kktsim::Fault::dropBeforeExecute(0x10, 3)}, false, Told::done,
         "Document printing failed!"},
        {"paper out after the report", {kktsim::Fault::paperOut(0xFF38)}, false, Told::done,
         "Document printing failed!"},
        {"device gone", {kktsim::Fault::dropAfterExecute(0xFF38)}, true, Told::unknown,
         "the device does not answer: whether document"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FacadeOnSim fresh(GetParam());
        startShiftRoad(fresh, false);
        const std::size_t before = fresh.sim.state().fsDocuments.size();
        fresh.sim.clearCommands();
        for (const auto& f : c.faults) {
            fresh.sim.addFault(f);
        }
        if (c.gone) {
            fresh.sim.setReachable(false);
        }
        LogLines::clear();
        EXPECT_EQ(toldBy([&] { fresh.driver.reportCurrentStatusOfSettlements(fresh.id, cashier()); }), c.told);
        EXPECT_TRUE(LogLines::containsPart(c.logged));
        const auto commands = fresh.sim.commands();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(fresh.sim.commands(0xFF38).size(), 1u);
        const std::size_t made = fresh.sim.state().fsDocuments.size() - before;
        EXPECT_EQ(made, c.told == Told::notDone ? 0u : 1u);
    }
}

TEST_P(Operations, XReportCancelsWhatWasLeftOpen)
{
    s.openReceipt();
    EXPECT_TRUE(driver().printXReport(id(), cashier()));
    EXPECT_EQ(only(s.codes(), {0x88, 0x40}), (Codes{0x88, 0x40}));
    const auto receipts = s.sim.state().closedReceipts;
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_TRUE(receipts.back().cancelled);
}

TEST_P(Operations, TextDocumentPrintsItsLinesAndSkipsFiscalPositions)
{
    s.loadProperties();
    tarvelon::FiscalString fiscal;
    fiscal.Name = "Товар";
    fiscal.Quantity = 1;
    fiscal.PriceWithDiscount = fiscal.AmountWithDiscount = 10;
    fiscal.VATRate = "none";
    const std::vector<tarvelon::Position> positions = {
        tarvelon::TextString{"Первая строка"}, fiscal, tarvelon::Barcode{"EAN13", "", "4601234567893"},
        tarvelon::TextString{"Вторая строка"}};
    EXPECT_TRUE(driver().printTextDocument(id(), positions));
    // No cancel, no print mode, no receipt: the lines, then the end of the document.
    EXPECT_EQ(s.codes(), (Codes{0x10, 0x17, 0xC2, 0x17, 0x53, 0x10}));
    EXPECT_EQ(s.sim.state().printedBarcodes, (std::vector<uint64_t>{460123456789}));
    ASSERT_EQ(s.sim.commands(0x53).size(), 1u);
    EXPECT_EQ(s.sim.commands(0x53).at(0).number("parameter"), 0u);
    const auto lines = s.sim.state().printedLines;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, std::string("Первая строка").size()), "Первая строка");
    EXPECT_EQ(lines[1].substr(0, std::string("Вторая строка").size()), "Вторая строка");
}

// A barcode the device cannot print is refused before anything is printed:
// not a slip cut short after its first lines.
TEST_P(Operations, TextDocumentWithAnUnprintableBarcodePrintsNothing)
{
    s.loadProperties();
    const std::vector<tarvelon::Position> positions = {tarvelon::TextString{"Первая строка"},
                                                       tarvelon::Barcode{"EAN13", "", "46012345A7893"}};
    EXPECT_EQ(outcomeOf([&] { driver().printTextDocument(id(), positions); }),
              (Outcome{code::invalidAttribute, "ValueBase64"}));
    EXPECT_TRUE(s.codes().empty());
}

// ---- cash in and out ----

struct CashCase {
    const char* name;
    std::variant<int64_t, double> amount;
    uint16_t command;    // 0: nothing is sent
    uint64_t hundredths; // what the command carries
};

class Cash : public Operations {
protected:
    bool move(const std::variant<int64_t, double>& amount)
    {
        return std::visit([&](auto a) { return driver().cashInOutcome(id(), cashier(), a); }, amount);
    }
};

TEST_P(Cash, AmountsReachTheDeviceRoundedAndRangeChecked)
{
    constexpr int64_t widest = (int64_t{1} << 40) - 1;
    const CashCase cases[] = {
        {"whole units as hundredths", int64_t{1500}, 0x50, 1500},
        {"a double", 15.5, 0x50, 1550},
        {"half a hundredth out, away from zero", -12.345, 0x51, 1235},
        {"zero is cash in", 0.0, 0x50, 0},
        {"zero hundredths", int64_t{0}, 0x50, 0},
        {"negative hundredths", int64_t{-1}, 0x51, 1},
        {"the widest field", widest, 0x50, static_cast<uint64_t>(widest)},
        {"the widest field out", -widest, 0x51, static_cast<uint64_t>(widest)},
        {"one beyond the field", widest + 1, 0, 0},
        {"one beyond the field out", -widest - 1, 0, 0},
        {"the smallest int64", std::numeric_limits<int64_t>::min(), 0, 0},
        {"a double beyond the field", 1e13, 0, 0},
        {"a negative double beyond the field", -1e13, 0, 0},
        {"not a number", std::nan(""), 0, 0},
        {"infinity", std::numeric_limits<double>::infinity(), 0, 0},
        {"minus infinity", -std::numeric_limits<double>::infinity(), 0, 0},
    };
    // Room for every cash out.
    ASSERT_EQ(s.native().cashIn(static_cast<uint64_t>(widest)).result, 0);
    ASSERT_EQ(shiftOpen(), 2);
    for (const auto& c : cases) {
        s.sim.clearCommands();
        LogLines::clear();
        const Outcome outcome = outcomeOf([&] { move(c.amount); });
        const Codes cash = only(s.codes(), {0x50, 0x51});
        if (c.command == 0) {
            EXPECT_EQ(outcome, (Outcome{code::badParameterType, ""})) << c.name;
            EXPECT_TRUE(s.codes().empty()) << c.name;
            EXPECT_TRUE(LogLines::containsPart("cannot be carried by the device")) << c.name;
            continue;
        }
        EXPECT_EQ(outcome, Outcome{}) << c.name;
        ASSERT_EQ(cash, (Codes{c.command})) << c.name;
        EXPECT_EQ(s.sim.commands(c.command).at(0).number("amount"), c.hundredths) << c.name;
        // Every cash movement ends in the cash register as the host sees it.
        if (c.command == 0x51 && c.hundredths == static_cast<uint64_t>(widest)) {
            ASSERT_EQ(s.native().cashIn(static_cast<uint64_t>(widest)).result, 0);
        }
    }
}

TEST_P(Cash, TheCashiersNameAndThePrintModeGoWithIt)
{
    ASSERT_EQ(shiftOpen(), 2);
    s.sim.clearCommands();
    EXPECT_TRUE(driver().cashInOutcome(id(), cashier(false), 12.5));
    EXPECT_EQ(s.sim.tableText(2, 30, 2), "Иванова");
    EXPECT_EQ(printModeWrites(), (std::vector<uint64_t>{2, 0}));
    EXPECT_EQ(s.sim.state().cashInDrawer, 1250u);
    // Nothing is cancelled before a cash movement.
    EXPECT_TRUE(only(s.codes(), {0x88, 0xFF08}).empty());
}

// A receipt left open by an earlier failure is cancelled before the cash
// moves, as before a receipt: the device would refuse cash behind it.
TEST_P(Cash, AReceiptLeftOpenIsCancelledFirst)
{
    s.openReceipt();
    ASSERT_EQ(s.sim.state().mode, 8);
    EXPECT_EQ(outcomeOf([&] { driver().cashInOutcome(id(), cashier(), 7.0); }), Outcome{});
    EXPECT_EQ(only(s.codes(), {0x88, 0x50}), (Codes{0x88, 0x50}));
    const auto state = s.sim.state();
    EXPECT_EQ(state.cashInDrawer, 700u);
    EXPECT_FALSE(state.openReceipt.has_value());
    ASSERT_EQ(state.closedReceipts.size(), 1u);
    EXPECT_TRUE(state.closedReceipts.back().cancelled);
}

TEST_P(Cash, ARefusedCashOutIsTheDevicesError)
{
    ASSERT_EQ(shiftOpen(), 2);
    EXPECT_EQ(outcomeOf([&] { driver().cashInOutcome(id(), cashier(), -1.0); }), (Outcome{code::kktError, "70"}));
    EXPECT_EQ(s.sim.state().cashInDrawer, 0u);
}

TEST_P(Cash, AClosedShiftIsOpenedAfterwardsWhateverTheSetting)
{
    ASSERT_FALSE(driver().settings().AutoOpenShift);
    EXPECT_TRUE(driver().cashInOutcome(id(), cashier(), int64_t{500}));
    EXPECT_EQ(only(s.codes(), {0x50, 0xE0}), (Codes{0x50, 0xE0}));
    EXPECT_TRUE(s.sim.state().shiftOpen);
}

// Once the device has moved the cash, the host is told so: a failure after it
// is logged, since a repeated call would move the cash a second time. A cash
// command left unanswered is looked up on the device.
TEST_P(Cash, TheHostIsToldWhetherTheCashMoved)
{
    struct FaultCase {
        const char* name;
        std::vector<kktsim::Fault> faults;
        bool moved;
        Told told;
        const char* logged;
    };
    const FaultCase cases[] = {
        {"the paper runs out", {kktsim::Fault::paperOut(0x50)}, true, Told::done, "Document printing failed!"},
        {"the shift opening is refused", {kktsim::Fault::result(0xE0, 0x4F)}, true, Told::done,
         "Shift opening after the cash operation failed: "},
        {"the shift opening goes unanswered", {kktsim::Fault::dropAfterExecute(0xE0)}, true, Told::done,
         "the shift is open: the command was executed"},
        {"the answer is lost", {kktsim::Fault::dropAfterExecute(0x50)}, true, Told::done,
         "the cash operation was made"},
        {"the answer is cut short", {kktsim::Fault::shortReply(0x50, 2)}, true, Told::done,
         "the cash operation was made"},
        // Over V2 the foreign answer is dropped and the request asked again
        // (the device answers a repeat without running it twice); over V1
        // the device holds no other answer, and is asked afterwards.
        {"the answer is a foreign one", {kktsim::Fault::wrongCode(0x50)}, true, Told::done,
         GetParam() == kktsim::Protocol::V2 ? "dropped while waiting for answer" : "the cash operation was made"},
        {"the command is lost", {kktsim::Fault::dropBeforeExecute(0x50)}, false, Told::notDone,
         "the cash operation was not made"},
        {"the device tells only when asked again",
         {kktsim::Fault::dropAfterExecute(0x50), kktsim::Fault::dropBeforeExecute(0x11, 3)}, true, Told::done,
         "the cash operation was made"},
        {"the device is gone", {kktsim::Fault::dropAfterExecute(0x50)}, true, Told::unknown,
         "the outcome of the cash operation is unknown"},
    };
    for (const auto& c : cases) {
        FacadeOnSim fresh(GetParam());
        fresh.loadProperties();
        for (const auto& f : c.faults) {
            fresh.sim.addFault(f);
        }
        if (c.told == Told::unknown) {
            fresh.sim.setReachable(false);
        }
        LogLines::clear();
        // A cash movement makes no fiscal document: a cashier told that its
        // outcome is unknown is sent to the drawer's total, not to the last
        // receipt.
        const auto sentToTheDrawer = [&](const tarvelon::OutcomeUnknownException& e) {
            EXPECT_EQ(e.subject, tarvelon::OutcomeUnknownException::Subject::CashMovement) << c.name;
            EXPECT_NE(e.message(tarvelon::languageRussian).find("проверьте сумму наличных в ККТ"), std::string::npos)
                << c.name;
        };
        const Told told = toldBy([&] { fresh.driver.cashInOutcome(fresh.id, cashier(), 25.0); }, sentToTheDrawer);
        EXPECT_EQ(told, c.told) << c.name;
        EXPECT_TRUE(LogLines::containsPart(c.logged)) << c.name;
        EXPECT_EQ(fresh.sim.commands(0x50).size(), 1u) << c.name;
        EXPECT_EQ(fresh.sim.state().cashInDrawer, c.moved ? 2500u : 0u) << c.name;
    }
}

// The facade's waits cost nothing, but the time its exchanges really take
// counts too: the asking after a lost answer is measured as the host sees it.
class HybridClock : public facadetest::FakeClock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now() + elapsed; }
};

// The device is asked after a lost answer until the command's budget and then
// 15 s have passed, and no attempt outlives that: one that starts half a
// second before the end (here a connection into a device that takes it and
// never answers) gets half a second, not a whole timeout.
TEST_P(Cash, AskingAfterALostAnswerEndsAtItsLimit)
{
    constexpr int32_t timeoutMs = 2500;
    const auto limit = std::chrono::milliseconds(timeoutMs) + std::chrono::seconds(15);
    kktsim::Simulator sim;
    const uint16_t port = sim.startTcp(GetParam());
    auto clock = std::make_shared<HybridClock>();
    Drv1C driver(nullptr, clock);
    facadetest::connectSettings(driver, port, GetParam());
    driver.setParameter("Timeout", timeoutMs);
    const std::string deviceId = driver.open();
    driver.getDevice(deviceId).properties();

    // The answer is lost; then every attempt fails at once (its status
    // request dropped) until 16.5 s have passed, when the device takes the
    // next request and falls silent.
    // (The cash road reads the long status twice before its command.)
    sim.addFault(kktsim::Fault::dropAfterExecute(0x50));
    sim.addFault(kktsim::Fault::dropBeforeExecute(0x11, 3));
    std::chrono::steady_clock::time_point start{};
    clock->onSleep = [&](std::size_t) {
        if (clock->now() - start > limit - std::chrono::milliseconds(1000)) {
            sim.clearFaults();
            sim.addFault(kktsim::Fault::goSilent(0x11));
        } else {
            sim.addFault(kktsim::Fault::dropBeforeExecute(0x11));
        }
    };
    start = clock->now();
    const Outcome outcome = outcomeOf([&] { driver.cashInOutcome(deviceId, cashier(), 25.0); });
    const auto took = clock->now() - start;
    EXPECT_EQ(outcome.code, code::ioError);
    EXPECT_TRUE(LogLines::containsPart("device unreachable: the outcome of the cash operation is unknown"));
    // A last attempt given a whole timeout would end 2 s late.
    EXPECT_LE(took, limit + std::chrono::milliseconds(1000))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_GE(took, limit - std::chrono::milliseconds(1000));
}

// The answer to the command that opens or closes the shift goes missing: the
// device is asked, and the host is told the shift's real state (a repeated
// call would only be refused). The device is asked for as long as the
// command itself may take and a device that does not answer is given after
// it: 50 s and 15 s for the shift opening.
TEST_P(Operations, AShiftCommandLeftUnansweredIsLookedUp)
{
    struct FaultCase {
        const char* name;
        bool open;  // the road: opening (0xE0) or closing (0x41) the shift
        std::vector<kktsim::Fault> faults;
        Told told;
        const char* logged;
        // The device takes no connection after the fault until this much of
        // the facade's time has passed; "unknown" rows: for the whole call.
        std::chrono::seconds away{0};
    };
    const FaultCase cases[] = {
        {"opening, answer lost", true, {kktsim::Fault::dropAfterExecute(0xE0)}, Told::done,
         "the shift is open: the command was executed"},
        {"opening, answer cut short", true, {kktsim::Fault::shortReply(0xE0, 1)}, Told::done,
         "the shift is open: the command was executed"},
        {"opening, command lost", true, {kktsim::Fault::dropBeforeExecute(0xE0)}, Told::notDone,
         "the shift is still closed: the command was not executed"},
        {"opening, device tells only when asked again", true,
         {kktsim::Fault::dropAfterExecute(0xE0), kktsim::Fault::dropBeforeExecute(0x11, 2)}, Told::done,
         "the shift is open: the command was executed"},
        {"opening, device gone", true, {kktsim::Fault::dropAfterExecute(0xE0)}, Told::unknown,
         "the device does not answer: whether the shift is open is unknown"},
        // Later than the 15 s a silent device is given, within the opening's
        // own 50 s.
        {"opening, device back 25 s later", true, {kktsim::Fault::dropAfterExecute(0xE0)}, Told::done,
         "the shift is open: the command was executed", std::chrono::seconds(25)},
        {"closing, device gone", false, {kktsim::Fault::dropAfterExecute(0x41)}, Told::unknown,
         "the device does not answer: whether the shift is closed is unknown"},
        {"closing, answer lost", false, {kktsim::Fault::dropAfterExecute(0x41)}, Told::done,
         "the shift is closed: the command was executed"},
        {"closing, answer cut short", false, {kktsim::Fault::shortReply(0x41, 1)}, Told::done,
         "the shift is closed: the command was executed"},
        {"closing, command lost", false, {kktsim::Fault::dropBeforeExecute(0x41)}, Told::notDone,
         "the shift is still open: the command was not executed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FacadeOnSim fresh(GetParam());
        startShiftRoad(fresh, c.open);
        for (const auto& f : c.faults) {
            fresh.sim.addFault(f);
        }
        if (c.told == Told::unknown || c.away.count() > 0) {
            fresh.sim.setReachable(false);
        }
        if (c.away.count() > 0) {
            // The clock moves only by the facade's pauses: however long each
            // attempt takes in real time, the device is back after the same
            // attempts.
            fresh.clock->onSleep = [&](std::size_t) {
                if (fresh.clock->elapsed >= c.away) {
                    fresh.sim.setReachable(true);
                }
            };
        }
        LogLines::clear();
        const Told told = toldBy([&] {
            if (c.open) {
                fresh.driver.openShift(fresh.id, cashier());
            } else {
                fresh.driver.closeShift(fresh.id, cashier());
            }
        });
        EXPECT_EQ(told, c.told);
        EXPECT_TRUE(LogLines::containsPart(c.logged));
        const bool changed = fresh.sim.state().shiftOpen == c.open;
        EXPECT_EQ(changed, c.told != Told::notDone);
        EXPECT_GE(fresh.clock->elapsed, c.away);
    }
}

// Once the shift command has opened or closed the shift, the host is told
// so: a reading after it that fails (refused, or the connection gone) leaves
// its figures out of the answer and is logged, but never fails the call.
TEST_P(Operations, AShiftThatChangedIsDoneWhateverTheReadingsAfterIt)
{
    struct FaultCase {
        const char* name;
        bool open; // the road: opening (0xE0) or closing (0x41) the shift
        kktsim::Fault fault;
        const char* logged;   // what was not read
        const char* leftOut;  // an attribute the answer goes without
    };
    // Before the shift command the preparation reads the long status and the
    // storage status once each: the faults break the reads after it.
    const FaultCase cases[] = {
        {"opening, long status refused", true, kktsim::Fault::result(0x11, 0x73, 2), "long status", nullptr},
        {"opening, shift parameters refused", true, kktsim::Fault::result(0xFF40, 0x73), "shift parameters",
         "ShiftNumber"},
        {"opening, storage status refused", true, kktsim::Fault::result(0xFF01, 0x73, 2), "fiscal-storage status",
         "DateTime"},
        {"opening, connection lost", true, kktsim::Fault::dropBeforeExecute(0xFF40), "shift parameters",
         "FNError"},
        {"closing, long status refused", false, kktsim::Fault::result(0x11, 0x73, 2), "long status", nullptr},
        {"closing, exchange status refused", false, kktsim::Fault::result(0xFF39, 0x73), "exchange status",
         "BacklogDocumentsCounter"},
        {"closing, cash register refused", false, kktsim::Fault::result(0x1A, 0x73), "cash register",
         "CashBalance"},
        {"closing, connection lost", false, kktsim::Fault::dropAfterExecute(0x11, 2), "shift parameters",
         "ShiftNumber"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FacadeOnSim fresh(GetParam());
        startShiftRoad(fresh, c.open);
        fresh.sim.addFault(c.fault);
        LogLines::clear();
        std::string answer;
        const Outcome outcome = outcomeOf([&] {
            tinyxml2::XMLPrinter printer(nullptr, true);
            if (c.open) {
                tarvelon::writeOpenShiftOutput(fresh.driver.openShift(fresh.id, cashier()), printer);
            } else {
                tarvelon::writeCloseShiftOutput(fresh.driver.closeShift(fresh.id, cashier()), printer);
            }
            answer = printer.CStr();
        });
        EXPECT_EQ(outcome, Outcome{});
        EXPECT_EQ(fresh.sim.state().shiftOpen, c.open);
        EXPECT_NE(answer.find(c.open ? R"( ShiftState="2")" : R"( ShiftState="1")"), std::string::npos) << answer;
        if (c.leftOut != nullptr) {
            EXPECT_EQ(answer.find(std::string(" ") + c.leftOut + "="), std::string::npos) << answer;
        }
        EXPECT_TRUE(LogLines::containsPart(fmt::format("{} not read after the document (", c.logged)));
    }
}

TEST_P(Operations, DrawerAndLineLength)
{
    EXPECT_TRUE(driver().openCashDrawer(id()));
    ASSERT_EQ(s.sim.commands(0x28).size(), 1u);
    EXPECT_EQ(s.sim.commands(0x28).at(0).number("drawerNumber"), 0u);

    EXPECT_EQ(driver().getLineLength(id()), 48); // 576 dots of 12
    const auto fonts = s.sim.commands(0x26);
    ASSERT_FALSE(fonts.empty());
    EXPECT_EQ(fonts.back().number("fontNumber"), 1u);

    kktsim::ModelConfig model;
    model.font1Width = 0;
    s.sim.setModel(model);
    EXPECT_EQ(outcomeOf([&] { driver().getLineLength(id()); }),
              (Outcome{code::internalError, "font 1 reports a character width of 0"}));
}

TEST_P(Operations, AnUnknownDeviceIdIsRefusedBeforeAnythingIsSent)
{
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"openShift", [&] { driver().openShift("7", cashier()); }},
        {"closeShift", [&] { driver().closeShift("7", cashier()); }},
        {"getCurrentStatus", [&] { driver().getCurrentStatus("7"); }},
        {"getDataKKT", [&] { driver().getDataKKT("7"); }},
        {"reportCurrentStatusOfSettlements", [&] { driver().reportCurrentStatusOfSettlements("7", cashier()); }},
        {"printXReport", [&] { driver().printXReport("7", cashier()); }},
        {"printTextDocument", [&] { driver().printTextDocument("7", {}); }},
        {"cashInOutcome", [&] { driver().cashInOutcome("7", cashier(), 1.0); }},
        {"cashInOutcome hundredths", [&] { driver().cashInOutcome("7", cashier(), int64_t{100}); }},
        {"openCashDrawer", [&] { driver().openCashDrawer("7"); }},
        {"getLineLength", [&] { driver().getLineLength("7"); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(outcomeOf(call), (Outcome{code::badDeviceId, ""})) << name;
    }
    EXPECT_TRUE(s.codes().empty());
}

INSTANTIATE_TEST_SUITE_P(Protocols, Operations, facadetest::everyProtocol, facadetest::ParamName{});
INSTANTIATE_TEST_SUITE_P(Protocols, Cash, facadetest::everyProtocol, facadetest::ParamName{});

// ---- registration data ----

std::string registrationXml(const tarvelon::TableParametersKKT& data)
{
    tinyxml2::XMLPrinter printer(nullptr, true);
    tarvelon::writeTableParametersKKT(data, printer);
    return printer.CStr();
}

class RegistrationData : public ::testing::TestWithParam<std::tuple<kktsim::Protocol, int>> {
protected:
    RegistrationData()
    {
        auto& sim = s.sim;
        sim.setTableText(18, 1, 2, "7712345678");
        sim.setTableText(18, 1, 3, "0001234567012345");
        sim.setTableText(18, 1, 4, "9960440300012345");
        sim.setTableNumber(18, 1, 5, 0x15);
        sim.setTableNumber(18, 1, 6, 0xA5);
        sim.setTableText(18, 1, 7, "ООО \"Ромашка\" & партнёры");
        sim.setTableText(18, 1, 9, "г. Тверь, ул. Советская, 5");
        sim.setTableText(18, 1, 10, "ОФД Платформа");
        sim.setTableText(18, 1, 12, "9715260691");
        sim.setTableText(18, 1, 13, "www.nalog.gov.ru");
        sim.setTableText(18, 1, 14, "Торговый зал");
        sim.setTableText(18, 1, 15, "cheki@romashka.example");
        sim.setTableNumber(18, 1, 16, 0x41);
        sim.setTableNumber(18, 1, 21, 0x5A);
        sim.setTableText(24, 1, 1, "AV-000123");
    }

    tarvelon::TableParametersKKT expected() const
    {
        tarvelon::TableParametersKKT d;
        d.KKTNumber = "0001234567012345";
        d.KKTSerialNumber = "0000000000123456";
        d.FirmwareVersion = "C.1.1146 15.06.2024";
        d.Fiscal = true;
        d.FFDVersionFN = "1.2";
        d.FFDVersionKKT = "1.2";
        d.FNSerialNumber = "9960440300012345";
        d.DocumentNumber = "1";
        d.DateTime = iso(s.sim.state().fsDocuments.front().dateTime);
        d.CompanyName = "ООО \"Ромашка\" & партнёры";
        d.INN = "7712345678";
        d.SaleAddress = "г. Тверь, ул. Советская, 5";
        d.SaleLocation = "Торговый зал";
        d.TaxationSystems = "0,2,4";
        // Work mode 0xA5: bits 0, 2, 5 and 7.
        d.IsEncrypted = true;
        d.IsAutomatic = true;
        d.IsOnlineOnly = true;
        d.IsOnline = true;
        d.IsWholesaleTrade = true;
        // Extended flags 0x5A: bits 1, 3, 4 and 6.
        d.IsGambling = true;
        d.IsAutomaticPrinter = true;
        d.IsMarking = true;
        d.IsAssurance = true;
        d.AgentTypes = "0,6";
        d.AutomaticNumber = "AV-000123";
        d.OFDCompany = "ОФД Платформа";
        d.OFDCompanyINN = "9715260691";
        d.FNSURL = "www.nalog.gov.ru";
        d.SenderEmail = "cheki@romashka.example";
        return d;
    }

    // Fields of the fiscal-storage table read, in order.
    std::vector<uint64_t> fsFieldsRead() const
    {
        std::vector<uint64_t> fields;
        for (const auto& r : s.sim.commands(0x1F)) {
            if (r.number("table") == 18u) {
                fields.push_back(r.number("field").value_or(0));
            }
        }
        return fields;
    }

    FacadeOnSim s{std::get<0>(GetParam()), facadetest::familyConfig(std::get<1>(GetParam()))};
};

TEST_P(RegistrationData, AllAttributesFromTheDevice)
{
    s.loadProperties();
    const auto data = s.driver.getDataKKT(s.id);
    EXPECT_EQ(registrationXml(data), registrationXml(expected()));
    EXPECT_EQ(fsFieldsRead(), (std::vector<uint64_t>{6, 21, 3, 1, 4, 7, 2, 9, 14, 5, 16, 10, 12, 13, 15}));
    EXPECT_EQ(only(s.codes(), {0xFF01, 0x11, 0xFF09}), (Codes{0xFF01, 0x11, 0xFF09}));
}

TEST_P(RegistrationData, TheOtherFlagsAndAnOlderFormat)
{
    s.sim.setTableNumber(18, 1, 6, 0x5A);
    s.sim.setTableNumber(18, 1, 21, 0xA5);
    s.sim.setFsFlags(0x02, 0);
    s.sim.setFormatVersion(2);
    auto want = expected();
    want.Fiscal = false;
    want.FFDVersionFN = want.FFDVersionKKT = "1.0.5";
    want.IsEncrypted = want.IsAutomatic = want.IsOnlineOnly = want.IsOnline = want.IsWholesaleTrade = false;
    want.IsOffline = want.IsService = want.BSOSing = want.IsCateringServices = true;
    want.IsGambling = want.IsAutomaticPrinter = want.IsMarking = want.IsAssurance = false;
    want.IsExcisable = want.IsLottery = want.IsPawnshop = want.IsVendingMachine = true;
    // Not an automat: its number is neither read nor answered.
    want.AutomaticNumber.clear();
    EXPECT_EQ(registrationXml(s.driver.getDataKKT(s.id)), registrationXml(want));
    for (const auto& r : s.sim.commands(0x1F)) {
        EXPECT_NE(r.number("table"), 24u);
    }
}

TEST_P(RegistrationData, OldFirmwareHasEveryTaxationSystem)
{
    kktsim::ModelConfig model = facadetest::familyConfig(std::get<1>(GetParam())).model;
    model.firmwareVersion = "B3";
    s.sim.setModel(model);
    s.loadProperties();
    const auto data = s.driver.getDataKKT(s.id);
    EXPECT_EQ(data.TaxationSystems, "0,1,2,3,4,5");
    EXPECT_EQ(data.FirmwareVersion, "B.3.1146 15.06.2024");
    EXPECT_EQ(fsFieldsRead(), (std::vector<uint64_t>{6, 21, 3, 1, 4, 7, 2, 9, 14, 16, 10, 12, 13, 15}));
}

TEST_P(RegistrationData, AStorageWithoutRegistrationGivesNoNumberAndNoDate)
{
    for (const int result : {1, 2}) {
        s.sim.addFault(kktsim::Fault::result(0xFF09, static_cast<uint8_t>(result)));
        const auto data = s.driver.getDataKKT(s.id);
        EXPECT_EQ(data.DocumentNumber, "0") << result;
        EXPECT_EQ(data.DateTime, "") << result;
        EXPECT_EQ(data.INN, "7712345678") << result;
    }
    s.sim.addFault(kktsim::Fault::result(0xFF09, 3));
    EXPECT_EQ(outcomeOf([&] { s.driver.getDataKKT(s.id); }), (Outcome{code::kktError, "3"}));
}

INSTANTIATE_TEST_SUITE_P(ProtocolsAndFamilies, RegistrationData, facadetest::everyProtocolAndFamily,
                         facadetest::ParamName{});

TEST(OperationsWithoutDevice, UnsupportedMethodsAndTheRevision)
{
    Drv1C driver(nullptr);
    EXPECT_EQ(driver.getInterfaceRevision(), 4001);
    LogLines::clear();
    EXPECT_EQ(outcomeOf([&] { driver.getLocalizationPattern(); }), (Outcome{code::notSupported, ""}));
    EXPECT_EQ(outcomeOf([&] { driver.setLocalization(); }), (Outcome{code::notSupported, ""}));
    EXPECT_EQ(outcomeOf([&] { driver.printCheckCopy(); }), (Outcome{code::notSupported, ""}));
    EXPECT_EQ(LogLines::count("Drv1C::getLocalizationPattern"), 1u);
    EXPECT_EQ(LogLines::count("Drv1C::setLocalization"), 1u);
}

TEST(OperationHelpers, ShiftStateFromMode)
{
    for (int mode = 0; mode < 256; ++mode) {
        const int expected = (mode == 2 || mode == 8 || mode == 13 || mode == 14) ? 2 : mode == 3 ? 3 : 1;
        EXPECT_EQ(tarvelon::shiftStateFromMode(static_cast<uint8_t>(mode)), expected) << mode;
    }
}

TEST(OperationHelpers, BitMaskToList)
{
    EXPECT_EQ(tarvelon::bitMaskToList(0x15, 6), "0,2,4");
    EXPECT_EQ(tarvelon::bitMaskToList(63, 6), "0,1,2,3,4,5");
    EXPECT_EQ(tarvelon::bitMaskToList(0x80, 7), "");
    EXPECT_EQ(tarvelon::bitMaskToList(0xFF, 0), "");
    EXPECT_EQ(tarvelon::bitMaskToList(0x41, 7), "0,6");
    EXPECT_EQ(tarvelon::bitMaskToList(~uint64_t{0}, 200), tarvelon::bitMaskToList(~uint64_t{0}, 64));
}

TEST(OperationHelpers, FormatVersionText)
{
    const std::pair<uint64_t, const char*> cases[] = {{0, "1.0"}, {1, "1.0"},   {2, "1.0.5"},
                                                      {3, "1.1"}, {4, "1.2"},   {7, "1.0.5"},
                                                      {255, "1.0.5"}};
    for (const auto& [codeValue, text] : cases) {
        EXPECT_EQ(tarvelon::formatVersionText(codeValue), text) << codeValue;
    }
}

TEST(OperationHelpers, DateToIsoText)
{
    EXPECT_EQ(tarvelon::dateToIsoText({25, 6, 30}), "2025-06-30T00:00:00");
    EXPECT_EQ(tarvelon::dateToIsoText({25, 0, 30}), "");
    EXPECT_EQ(tarvelon::dateToIsoText({0, 1, 1}), "2000-01-01T00:00:00");
}

} // namespace
