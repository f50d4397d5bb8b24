// Every device command of the operations that make documents or move money,
// each instance of it (a command sent twice in a road is broken the first
// time and the second), in every way the simulator can break it, over V1 and
// V2, through the add-in as the platform calls it; a slice runs over a
// pseudo-terminal paced like a serial line, and the commands of the first
// call after Open (which reads the device's properties) and of the
// reconnection that settles a lost closing answer are broken too. Each
// cell checks that the host was told the truth: success only when the
// document exists, an error code when it does not, and "the outcome is
// unknown" only where the device could not tell, i.e. when it stayed out of
// reach through the whole settlement after running the closing command.
// The next calls then leave no receipt or storage document open and make
// exactly one document, and no call outlives a bound derived from the
// configured timeout and the add-in's documented waits. The faults that fired
// are counted per kind; a cell whose fault never fired is a failure. The
// matrix is printed as a table.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "tests/addin/reliability/sim_host.hpp"

namespace reliability {
namespace {

using namespace std::chrono_literals;

// Short, so that the faults that wait out the timeout keep the matrix quick.
constexpr int32_t timeoutMs = 300;

// A late or slow answer comes this long after the command, the timeout long
// gone.
constexpr std::chrono::milliseconds lateBy{3 * timeoutMs};

// A dead peer on a serial line comes back within the time a lost answer is
// asked about, so the device can tell what it did.
constexpr std::chrono::milliseconds deadFor = noAnswerLimit / 3;

// QUENOR_MATRIX_FULL=1: every instance of every command of every road, every
// column. Otherwise the first instance of each command (and the second table
// reading and writing of the receipt's road, see secondTableCommand), and the
// commands every receipt road begins and ends with (status, storage status,
// cashier's table, the document's readings after the close) are broken only on
// the receipt's road; a read-only command is dropped only after it ran (before
// or after is all one to the driver when the command changes nothing); a NAK
// on the shift opening's command, which waits out its 50 s budget three times,
// its other lost answers, and the printing that never ends (the print wait of
// three minutes a cell) are left to the full run.
bool fullMatrix()
{
    const char* full = std::getenv("QUENOR_MATRIX_FULL");
    return full != nullptr && std::string(full) == "1";
}

// The commands that make a road's effect: the closes of receipts and
// corrections, the shift's opening and closing, the cash entry, the marking
// code's check.
bool closing(uint16_t code)
{
    static const std::vector<uint16_t> codes = {0xFF45, 0xFF76, 0xFF4A, 0xFF77, 0xE0, 0x41, 0x50, 0xFF61};
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// One command as the device receives it in a road: its code and which
// instance of the code it is (1: the first).
struct Instance {
    uint16_t code = 0;
    unsigned occurrence = 1;
};

// Where the broken command is sent.
enum class Stage {
    Road,        // by the road's call
    Open,        // by the road's call as the first after Open (the device's properties are read)
    Settlement,  // after the answer of the road's closing command was lost
};

struct Column {
    const char* name;
    std::function<kktsim::Fault(Instance)> fault;
    // Whether the broken command's answer may go missing, so that the driver
    // asks the device about it.
    bool lostAnswer = false;
    // The device stays out of reach from the broken command until the call
    // has returned.
    bool gone = false;
    // Leaves the device printing for ever (until the cell clears it).
    bool printsForever = false;
    // Runs out of paper (put back when the call has returned).
    bool paperOut = false;
};

const std::vector<Column>& columns()
{
    using F = kktsim::Fault;
    static const std::vector<Column> all = {
        {"refused", [](Instance i) { return F::result(i.code, 0x73, i.occurrence); }},
        {"late", [](Instance i) { return F::late(i.code, lateBy, i.occurrence); }, true},
        {"slow", [](Instance i) { return F::slowAnswer(i.code, lateBy, i.occurrence); }, true},
        {"short", [](Instance i) { return F::shortReply(i.code, i.code > 0xFF ? 3 : 2, i.occurrence); }, true},
        {"cut", [](Instance i) { return F::cutFrame(i.code, 3, i.occurrence); }, true},
        {"checksum", [](Instance i) { return F::badChecksum(i.code, i.occurrence); }, true},
        {"wrong-code", [](Instance i) { return F::wrongCode(i.code, i.occurrence); }, true},
        {"stale", [](Instance i) { return F::staleAnswer(i.code, i.occurrence); }, true},
        {"nak", [](Instance i) { return F::nakInsteadOfAck(i.code, i.occurrence); }, true},
        {"stray", [](Instance i) { return F::strayBytes(i.code, {0x00, 0x11, 0x06}, i.occurrence); }},
        {"drop-before", [](Instance i) { return F::dropBeforeExecute(i.code, i.occurrence); }, true},
        {"drop-after", [](Instance i) { return F::dropAfterExecute(i.code, i.occurrence); }, true},
        // A peer that dies without a FIN: nothing answered, nothing closed,
        // until the host closes the connection (a serial line has no such
        // thing: there the device comes back after deadFor).
        {"dead", [](Instance i) { return F::goSilent(i.code, deadFor, i.occurrence); }, true},
        {"gone", [](Instance i) { return F::dropAfterExecute(i.code, i.occurrence); }, true, true},
        {"printing", [](Instance i) { return F::stuckSubmode(i.code, 5, lateBy, i.occurrence); }},
        {"print-never", [](Instance i) { return F::stuckSubmode(i.code, 5, {}, i.occurrence); }, false, false, true},
        {"paper-out", [](Instance i) { return F::paperOut(i.code, i.occurrence); }, false, false, false, true},
    };
    return all;
}

// The second table reading and writing of the receipt's road: the reading of
// the print-mode field, right after that of the format version, so that a
// stale answer to it carries a value that is no print mode at all; and the
// writing of the cashier's name, right after that of T1F14.
bool secondTableCommand(Road road, Instance instance)
{
    return road == Road::Receipt && instance.occurrence == 2 && (instance.code == 0x1F || instance.code == 0x1E);
}

bool inShortMatrix(kktsim::Protocol protocol, Road road, Instance instance, const Column& column, Stage stage)
{
    static const std::vector<uint16_t> shared = {0x10, 0x11, 0xFF01, 0x1F, 0x1E, 0xFF40, 0xFF0A};
    static const std::vector<uint16_t> readOnly = {0x10,   0x11, 0xFF01, 0x1F, 0xFF40, 0xFF0A, 0xFF39,
                                                   0x1A,   0xF7, 0xFC,   0x26, 0x2D,   0x2E,   0xFF03};
    const auto has = [](const std::vector<uint16_t>& list, uint16_t c) {
        return std::find(list.begin(), list.end(), c) != list.end();
    };
    const std::string name = column.name;
    const uint16_t code = instance.code;
    if ((instance.occurrence != 1 && !secondTableCommand(road, instance)) || stage != Stage::Road ||
        column.printsForever) {
        return false;
    }
    if (road != Road::Receipt && road != Road::OpenShift && road != Road::CloseShift && has(shared, code)) {
        return false;
    }
    if ((road == Road::OpenShift || road == Road::CloseShift) && has(shared, code) && code != 0xFF40) {
        return false;
    }
    if (name == "drop-before" && has(readOnly, code)) {
        return false;
    }
    // The faults that look like one of the columns before them to the driver
    // (a lost or foreign answer, the device busy), the dead peer and the
    // unreachable device break the closing commands, and the long status on
    // the receipt's road. A stale answer to a command that follows one of its
    // own code is no foreign answer: it reads as the device's own.
    static const std::vector<std::string> alike = {"slow",  "cut",  "wrong-code", "stale",
                                                   "dead",  "gone", "printing",   "paper-out"};
    if (std::find(alike.begin(), alike.end(), name) != alike.end() && !closing(code) &&
        !(road == Road::Receipt && code == 0x11) && !(name == "stale" && secondTableCommand(road, instance))) {
        return false;
    }
    // A lost answer of the shift opening's command is settled after its 50 s
    // budget: those cells are left to the full run. Over V1 a foreign answer
    // (another code, a stale one) is such a loss too: it is never taken, and
    // the device sends no other.
    static const std::vector<std::string> lost = {"nak", "cut", "dead", "gone"};
    static const std::vector<std::string> foreign = {"wrong-code", "stale"};
    const auto in = [&name](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    return !(code == 0xE0 && (in(lost) || (protocol == kktsim::Protocol::V1 && in(foreign))));
}

// Whether a full run breaks the instance in this column. The printing that
// never ends costs the print wait of three minutes a cell: it breaks the
// closing commands, after which a document prints; every instance is broken
// in all the other columns.
bool inFullMatrix(Instance instance, const Column& column, Stage stage)
{
    return !column.printsForever || (stage == Stage::Road && closing(instance.code));
}

std::size_t receiptsOn(const SimHost& host)
{
    const auto documents = host.sim.state().fsDocuments;
    return static_cast<std::size_t>(std::count_if(documents.begin(), documents.end(),
                                                  [](const kktsim::FiscalDocument& d) { return d.type == 3; }));
}

kktsim::DeviceConfig configFor(Road road)
{
    kktsim::DeviceConfig config;
    config.autoOpenShiftOnReceipt = true;
    if (road == Road::OldCorrection) {
        config.formatVersion = 2;  // corrections take the one-command road
    }
    return config;
}

bool shiftOpen(const SimHost& host) { return host.sim.state().shiftOpen; }

// Puts the device where the road starts: a shift open (by the first receipt,
// as the device is configured to do), except for opening one.
void prepare(SimHost& host, Road road)
{
    if (road != Road::OpenShift) {
        const Answer first = host.run(Road::Receipt);
        ASSERT_TRUE(first.ok) << first.text;
    }
}

// The instances of the commands in `records`, in order.
std::vector<Instance> instancesOf(const std::vector<kktsim::CommandRecord>& records, std::size_t from = 0)
{
    std::vector<Instance> instances;
    std::map<uint16_t, unsigned> seen;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const unsigned occurrence = ++seen[records[i].code];
        if (i >= from) {
            instances.push_back({records[i].code, occurrence});
        }
    }
    return instances;
}

// The instance of the road's closing command.
std::optional<Instance> closingOf(const std::vector<Instance>& instances)
{
    for (const Instance& instance : instances) {
        if (closing(instance.code)) {
            return instance;
        }
    }
    return std::nullopt;
}

// The commands one fault-free run of the road sends (Stage::Road), those of
// the road as the first call after Open (Stage::Open), or those sent after
// the closing command's answer was lost (Stage::Settlement, counted from the
// start of the road).
std::vector<Instance> instancesOf(kktsim::Protocol protocol, Road road, Line line, Stage stage,
                                  std::optional<Instance> closingInstance)
{
    SimHost host(protocol, configFor(road), timeoutMs, 30, line);
    prepare(host, road);
    if (stage == Stage::Open) {
        host.reopen();
    }
    host.sim.clearCommands();
    if (stage == Stage::Settlement) {
        if (!closingInstance) {
            return {};
        }
        host.sim.addFault(kktsim::Fault::dropAfterExecute(closingInstance->code, closingInstance->occurrence));
    }
    const Answer answer = host.run(road);
    const std::vector<kktsim::CommandRecord> records = host.sim.commands();
    if (stage != Stage::Settlement) {
        EXPECT_TRUE(answer.ok) << answer.text;
        return instancesOf(records);
    }
    std::size_t dropped = records.size();
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!records[i].faults.empty()) {
            dropped = i;
            break;
        }
    }
    return instancesOf(records, dropped + 1);
}

// The fired faults of the whole matrix, per kind.
std::map<std::string, unsigned>& firedTotal()
{
    static std::map<std::string, unsigned> fired;
    return fired;
}

struct Cell {
    std::string verdict;
    Clock::duration took{};
    bool failed = false;
};

// What one cell tells, in the table's words.
enum class Outcome { Made, NotMade, Unknown, Error };

// One cell: what the host was told ("ok", "E<code>", "?+1" / "?+0" for an
// unknown outcome and what the device turned out to hold), or "FAIL".
Cell runCell(kktsim::Protocol protocol, Road road, Line line, Stage stage, Instance instance,
             std::optional<Instance> closingInstance, std::size_t roadExchanges, std::size_t openExchanges,
             const Column& column, std::map<Outcome, unsigned>& outcomes)
{
    const char* stageName = stage == Stage::Open ? " (Open)" : stage == Stage::Settlement ? " (settlement)" : "";
    const std::string where = fmt::format("{} {}{}{} {:04X}#{} {}", protocolName(protocol), roadName(road),
                                          line == Line::Pty ? " pty" : "", stageName, instance.code,
                                          instance.occurrence, column.name);
    SCOPED_TRACE(where);
    const int failuresBefore = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    Cell cell;
    {
        SimHost host(protocol, configFor(road), timeoutMs, 30, line);
        prepare(host, road);
        if (stage == Stage::Open) {
            host.reopen();
        }
        const uint64_t before = host.effect(road);
        const std::size_t documentsBefore = host.sim.state().fsDocuments.size();
        host.sim.clearCommands();
        const kktsim::Fault fault = column.fault(instance);
        if (stage == Stage::Settlement) {
            host.sim.addFault(kktsim::Fault::dropAfterExecute(closingInstance->code, closingInstance->occurrence));
        }
        host.sim.addFault(fault);
        if (column.gone) {
            // The device is reached no more once the broken command ran.
            host.sim.setReachable(false);
        }
        const Answer answer = host.run(road);
        host.sim.clearFaults();
        host.sim.setReachable(true);
        host.sim.setStuckSubmode(std::nullopt);
        if (column.paperOut) {
            host.sim.setPaperOut(false);
        }
        cell.took = answer.took;
        const uint64_t made = host.effect(road) - before;

        // The fault must have fired, or the cell tested nothing.
        bool fired = false;
        for (const kktsim::CommandRecord& record : host.sim.commands()) {
            for (const std::string& name : record.faults) {
                ++firedTotal()[name];
                fired = fired || name == kktsim::Fault::name(fault.kind);
            }
        }
        EXPECT_TRUE(fired) << "the fault never fired";

        // The road's commands (the first call after Open also reads the
        // device's properties), and after a failure the cancellation and the
        // readings that settle it.
        const std::size_t exchanges = std::max(roadExchanges, openExchanges) + 4;
        const std::chrono::milliseconds printWait =
            column.printsForever ? printWaitLimit : column.paperOut ? printWaitLimit : noAnswerLimit;
        const CallBound bound =
            callBound(timeoutMs, exchanges, instance.code, column.lostAnswer || stage == Stage::Settlement, printWait);
        const std::string overrun = bound.overrun(answer.took);
        EXPECT_TRUE(overrun.empty()) << "the call outlived its bound: " << overrun;

        // The device could not tell only when it ran the closing command and
        // was out of reach from then on.
        const bool mayBeUnknown = column.gone && stage == Stage::Road && closingInstance &&
                                  instance.code == closingInstance->code &&
                                  instance.occurrence == closingInstance->occurrence;
        {
            if (answer.ok) {
                cell.verdict = "ok";
                ++outcomes[Outcome::Made];
                EXPECT_EQ(made, 1u) << "success reported, device effect " << made;
            } else {
                EXPECT_NE(answer.code, 0) << "a failure without an error code";
                if (answer.unknown) {
                    cell.verdict = fmt::format("?+{}", made);
                    ++outcomes[Outcome::Unknown];
                    EXPECT_LE(made, 1u);
                    EXPECT_TRUE(mayBeUnknown) << "\"unknown\" answered although the device was there to tell (made "
                                              << made << ")";
                } else {
                    cell.verdict = fmt::format("E{}", answer.code);
                    ++outcomes[made == 0 ? Outcome::NotMade : Outcome::Error];
                    // A marking code checked whose answer was lost is no
                    // document; the host asks again.
                    if (road != Road::RequestKM) {
                        EXPECT_EQ(made, 0u) << "failure reported (" << answer.text << ") but the device made it";
                    }
                }
            }
            if (mayBeUnknown && road != Road::RequestKM && made == 1) {
                EXPECT_TRUE(answer.unknown) << "made on a device out of reach, answered " << cell.verdict;
            }
            if (road != Road::CashIn && road != Road::RequestKM) {
                EXPECT_LE(host.sim.state().fsDocuments.size() - documentsBefore, 1u) << "a document made twice";
            }
            if (column.name == std::string("dead") && line == Line::Pty) {
                // The dead serial peer comes back deadFor after the fault
                // fired, which was before the call returned.
                std::this_thread::sleep_for(deadFor);
            }
            if (!answer.ok) {
                // The driver never reconnects by itself, and not every error
                // of a call whose connection broke says "no connection".
                host.reopen();
            }
        }

        // The next calls: the shift as the road left it put right, then a sale.
        if (road == Road::OpenShift && !shiftOpen(host)) {
            const Answer again = host.run(Road::OpenShift);
            EXPECT_TRUE(again.ok) << "OpenShift after the fault: " << again.text;
        }
        if (road == Road::CloseShift && shiftOpen(host)) {
            const Answer again = host.run(Road::CloseShift);
            EXPECT_TRUE(again.ok) << "CloseShift after the fault: " << again.text;
        }
        // A call answered with success may have lost the connection after its
        // document: the next one says "no connection" without making anything,
        // and the host opens the device again and repeats it.
        const CallBound nextBound =
            callBound(timeoutMs, std::max(roadExchanges, openExchanges) + 4, 0x10, false, noAnswerLimit);
        const std::size_t receiptsBefore = receiptsOn(host);
        Answer next = host.run(Road::Receipt);
        EXPECT_EQ(nextBound.overrun(next.took), "");
        if (!next.ok && next.code == 6 && !next.unknown && receiptsOn(host) == receiptsBefore) {
            host.reopen();
            next = host.run(Road::Receipt);
            EXPECT_EQ(nextBound.overrun(next.took), "");
        }
        EXPECT_TRUE(next.ok) << "the next receipt: " << next.text;
        const kktsim::DeviceState state = host.sim.state();
        EXPECT_EQ(receiptsOn(host), receiptsBefore + (next.ok ? 1 : 0)) << "the next receipt's documents";
        EXPECT_FALSE(state.openReceipt.has_value()) << "a receipt left open";
        EXPECT_NE(state.mode, 8) << "a receipt left open";
        EXPECT_EQ(state.fsDocumentOpen, 0) << "a storage document left open";
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(answer.took).count();
        if (took > 5 * timeoutMs) {
            cell.verdict += fmt::format(" {:.1f}s", static_cast<double>(took) / 1000);
        }
    }
    if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != failuresBefore) {
        cell.verdict = "FAIL " + cell.verdict;
        cell.failed = true;
    }
    return cell;
}

struct MatrixCase {
    kktsim::Protocol protocol;
    Road road;
    Line line = Line::Tcp;
};

// Over the paced pseudo-terminal the short run breaks the first instances of
// the receipt's commands with the faults a serial line shows most.
bool inShortPtySlice(Instance instance, const Column& column)
{
    static const std::vector<std::string> names = {"late", "cut", "nak", "drop-after", "dead"};
    return instance.occurrence == 1 && std::find(names.begin(), names.end(), std::string(column.name)) != names.end();
}

struct Tally {
    std::map<Outcome, unsigned> outcomes;
    Clock::duration took{};
    unsigned cells = 0;
};

class FaultMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(FaultMatrix, EveryCommandEveryFault)
{
    const kktsim::Protocol protocol = GetParam().protocol;
    const Road road = GetParam().road;
    const Line line = GetParam().line;
    const std::vector<Instance> roadInstances = instancesOf(protocol, road, line, Stage::Road, std::nullopt);
    ASSERT_FALSE(roadInstances.empty());
    const std::optional<Instance> closingInstance = closingOf(roadInstances);
    const std::vector<Instance> openInstances = instancesOf(protocol, road, line, Stage::Open, std::nullopt);
    const bool full = fullMatrix();
    // QUENOR_MATRIX_CELL="FF45#1 nak" runs one cell only (when looking into it).
    const char* only = std::getenv("QUENOR_MATRIX_CELL");

    std::ostringstream table;
    table << fmt::format("\n{} {}{} (timeout {} ms; E<n>: error n; ?+n: outcome unknown, n made; -: not run)\n",
                         protocolName(protocol), roadName(road), line == Line::Pty ? " over a paced pseudo-terminal" : "",
                         timeoutMs);
    table << fmt::format("| {:<13} |", "command");
    for (const Column& column : columns()) {
        table << fmt::format(" {:<11} |", column.name);
    }
    table << "\n|---------------|" << std::string(columns().size() * 14, '-') << "\n";
    std::map<std::string, Tally> tallies;

    const auto runStage = [&](Stage stage, const std::vector<Instance>& instances) {
        for (const Instance& instance : instances) {
            const char* mark = stage == Stage::Open ? "O " : stage == Stage::Settlement ? "S " : "";
            table << fmt::format("| {:<13} |", fmt::format("{}{:04X}#{}", mark, instance.code, instance.occurrence));
            for (const Column& column : columns()) {
                bool run = false;
                if (only != nullptr) {
                    run = fmt::format("{:04X}#{} {}", instance.code, instance.occurrence, column.name) == only;
                } else if (full) {
                    run = inFullMatrix(instance, column, stage);
                } else {
                    run = inShortMatrix(protocol, road, instance, column, stage) &&
                          (line == Line::Tcp || inShortPtySlice(instance, column));
                }
                // An unreachable device is one whose closing answer is lost;
                // after it the settlement's own faults are the point.
                if (stage != Stage::Road && column.gone) {
                    run = false;
                }
                // A serial line is one connection that never drops: the device
                // answers on it whether it takes new ones or not.
                if (line == Line::Pty && column.gone) {
                    run = false;
                }
                if (!run) {
                    table << fmt::format(" {:<11} |", "-");
                    continue;
                }
                Tally& tally = tallies[column.name];
                const Cell cell = runCell(protocol, road, line, stage, instance, closingInstance, roadInstances.size(),
                                          openInstances.size(), column, tally.outcomes);
                tally.took += cell.took;
                ++tally.cells;
                table << fmt::format(" {:<11} |", cell.verdict);
            }
            table << "\n";
        }
    };
    runStage(Stage::Road, roadInstances);
    // Open and the settlement's reconnection are the same on every road: the
    // receipt's road breaks them.
    if (road == Road::Receipt && (full || only != nullptr)) {
        runStage(Stage::Open, openInstances);
        runStage(Stage::Settlement, instancesOf(protocol, road, line, Stage::Settlement, closingInstance));
    }
    table << fmt::format("\nper fault kind: cells, made, not made, unknown, error, seconds in the broken calls\n");
    for (const auto& [name, tally] : tallies) {
        const auto& outcomes = tally.outcomes;
        const auto count = [&](Outcome outcome) {
            const auto it = outcomes.find(outcome);
            return it == outcomes.end() ? 0u : it->second;
        };
        table << fmt::format("  {:<12} {:>4} {:>4} {:>4} {:>4} {:>4} {:>8.1f}\n", name, tally.cells,
                             count(Outcome::Made), count(Outcome::NotMade), count(Outcome::Unknown),
                             count(Outcome::Error),
                             std::chrono::duration<double>(tally.took).count());
    }
    std::cout << table.str() << std::flush;
}

const MatrixCase cases[] = {
    {kktsim::Protocol::V1, Road::Receipt},     {kktsim::Protocol::V2, Road::Receipt},
    {kktsim::Protocol::V1, Road::Correction},  {kktsim::Protocol::V2, Road::Correction},
    {kktsim::Protocol::V1, Road::OldCorrection}, {kktsim::Protocol::V2, Road::OldCorrection},
    {kktsim::Protocol::V1, Road::OpenShift},   {kktsim::Protocol::V2, Road::OpenShift},
    {kktsim::Protocol::V1, Road::CloseShift},  {kktsim::Protocol::V2, Road::CloseShift},
    {kktsim::Protocol::V1, Road::CashIn},      {kktsim::Protocol::V2, Road::CashIn},
    {kktsim::Protocol::V1, Road::RequestKM},   {kktsim::Protocol::V2, Road::RequestKM},
    {kktsim::Protocol::V1, Road::Receipt, Line::Pty}, {kktsim::Protocol::V2, Road::Receipt, Line::Pty},
};

// The fired faults of the whole run, per kind.
class FiredFaults : public ::testing::Environment {
public:
    void TearDown() override
    {
        std::cout << "\nfaults fired, per kind:";
        for (const auto& [name, count] : firedTotal()) {
            std::cout << " " << name << " " << count << ";";
        }
        std::cout << "\n" << std::flush;
    }
};

[[maybe_unused]] const auto* const firedFaults = ::testing::AddGlobalTestEnvironment(new FiredFaults);

std::string caseName(const ::testing::TestParamInfo<MatrixCase>& info)
{
    const std::string road = info.param.road == Road::OldCorrection ? "ProcessCorrectionCheckOld"
                                                                    : roadName(info.param.road);
    return road + "_" + protocolName(info.param.protocol) + (info.param.line == Line::Pty ? "_Pty" : "");
}

INSTANTIATE_TEST_SUITE_P(Roads, FaultMatrix, ::testing::ValuesIn(cases), caseName);

} // namespace
} // namespace reliability
