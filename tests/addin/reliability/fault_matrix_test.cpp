// Every device command of the operations that make documents or move money,
// broken once in every way the simulator can break it, over V1 and V2, through
// the add-in as the platform calls it. Each cell checks that the host was told
// the truth (success only when the document exists, an error code otherwise,
// "unknown" only as the last resort), that the next calls leave no receipt or
// storage document open and make exactly one document, and that no call
// outlived a bound computed from the configured timeout. The matrix is printed
// as a table.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "tests/addin/reliability/sim_host.hpp"

namespace reliability {
namespace {

using namespace std::chrono_literals;

// Short, so that the faults that wait out the timeout keep the matrix quick.
constexpr int32_t timeoutMs = 300;

// The longest a call may take when `code` is broken: every exchange of the
// road waiting out the timeout a few times, the reconnection and questions
// after a lost answer, and the driver's own limit on a device that stops
// answering while it prints. Generous on purpose: it catches a call that
// hangs, it measures no speed. The shift opening's command has a budget of
// 50 s of its own; every other command has the configured timeout.
std::chrono::milliseconds callBound(uint16_t code)
{
    const int64_t budget = code == 0xE0 ? 50000 : timeoutMs;
    return std::chrono::milliseconds(4 * budget + 60 * timeoutMs) + 20s;
}

// QUENOR_MATRIX_FULL=1: every command of every road. Otherwise the commands
// every receipt road begins and ends with (status, storage status, cashier's
// table, the document's readings after the close) are broken only on the
// receipt's road; a read-only command is dropped only after it ran (before or
// after is all one to the driver when the command changes nothing); and a NAK
// on the shift opening's command, which waits out its 50 s budget three times,
// is left to the full run.
bool fullMatrix()
{
    const char* full = std::getenv("QUENOR_MATRIX_FULL");
    return full != nullptr && std::string(full) == "1";
}

bool inShortMatrix(Road road, uint16_t code, const std::string& column)
{
    static const std::vector<uint16_t> shared = {0x10, 0x11, 0xFF01, 0x1F, 0x1E, 0xFF40, 0xFF0A};
    static const std::vector<uint16_t> readOnly = {0x10,   0x11, 0xFF01, 0x1F, 0xFF40, 0xFF0A, 0xFF39,
                                                   0x1A,   0xF7, 0xFC,   0x26, 0x2D,   0x2E,   0xFF03};
    const auto has = [](const std::vector<uint16_t>& list, uint16_t c) {
        return std::find(list.begin(), list.end(), c) != list.end();
    };
    if (road != Road::Receipt && road != Road::OpenShift && road != Road::CloseShift && has(shared, code)) {
        return false;
    }
    if ((road == Road::OpenShift || road == Road::CloseShift) && has(shared, code) && code != 0xFF40) {
        return false;
    }
    if (column == "drop-before" && has(readOnly, code)) {
        return false;
    }
    return !(code == 0xE0 && column == "nak");
}

std::size_t receiptsOn(const SimHost& host)
{
    const auto documents = host.sim.state().fsDocuments;
    return static_cast<std::size_t>(std::count_if(documents.begin(), documents.end(),
                                                  [](const kktsim::FiscalDocument& d) { return d.type == 3; }));
}

struct Column {
    const char* name;
    std::function<kktsim::Fault(uint16_t)> fault;
};

const std::vector<Column>& columns()
{
    static const std::vector<Column> all = {
        {"refused", [](uint16_t code) { return kktsim::Fault::result(code, 0x73); }},
        {"late", [](uint16_t code) { return kktsim::Fault::late(code, std::chrono::milliseconds(3 * timeoutMs)); }},
        {"short", [](uint16_t code) { return kktsim::Fault::shortReply(code, code > 0xFF ? 3 : 2); }},
        {"checksum", [](uint16_t code) { return kktsim::Fault::badChecksum(code); }},
        {"nak", [](uint16_t code) { return kktsim::Fault::nakInsteadOfAck(code); }},
        {"stray", [](uint16_t code) { return kktsim::Fault::strayBytes(code, {0x00, 0x11, 0x06}); }},
        {"drop-before", [](uint16_t code) { return kktsim::Fault::dropBeforeExecute(code); }},
        {"drop-after", [](uint16_t code) { return kktsim::Fault::dropAfterExecute(code); }},
    };
    return all;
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

// The host's answer to a failed call: it lets the device go and opens it
// again (the driver never reconnects by itself, and not every error of a call
// whose connection broke says "no connection").
void reopenAfter(SimHost& host, const Answer& answer)
{
    if (!answer.ok) {
        host.reopen();
    }
}

// The device commands of one fault-free run of the road, in order, each once.
std::vector<uint16_t> commandsOf(kktsim::Protocol protocol, Road road)
{
    SimHost host(protocol, configFor(road), timeoutMs);
    prepare(host, road);
    host.sim.clearCommands();
    const Answer answer = host.run(road);
    EXPECT_TRUE(answer.ok) << answer.text;
    std::vector<uint16_t> codes;
    for (const kktsim::CommandRecord& record : host.sim.commands()) {
        if (std::find(codes.begin(), codes.end(), record.code) == codes.end()) {
            codes.push_back(record.code);
        }
    }
    return codes;
}

// One cell: what the host was told ("ok", "E<code>", "?+1" / "?+0" for an
// unknown outcome and what the device turned out to hold), or "FAIL".
std::string runCell(kktsim::Protocol protocol, Road road, uint16_t code, const Column& column)
{
    const std::string where = fmt::format("{} {} {:04X} {}", protocolName(protocol), roadName(road), code, column.name);
    SCOPED_TRACE(where);
    const int failuresBefore = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    std::string verdict;
    {
        SimHost host(protocol, configFor(road), timeoutMs);
        prepare(host, road);
        const uint64_t before = host.effect(road);
        const std::size_t documentsBefore = host.sim.state().fsDocuments.size();
        host.sim.addFault(column.fault(code));
        const Answer answer = host.run(road);
        host.sim.clearFaults();
        const uint64_t made = host.effect(road) - before;

        EXPECT_LE(answer.took, callBound(code)) << "the call outlived its bound";
        if (answer.ok) {
            verdict = "ok";
            EXPECT_EQ(made, 1u) << "success reported, device effect " << made;
        } else {
            EXPECT_NE(answer.code, 0) << "a failure without an error code";
            if (answer.unknown) {
                verdict = fmt::format("?+{}", made);
                EXPECT_LE(made, 1u);
            } else {
                verdict = fmt::format("E{}", answer.code);
                // A marking code checked whose answer was lost is no document;
                // the host asks again.
                if (road != Road::RequestKM) {
                    EXPECT_EQ(made, 0u) << "failure reported (" << answer.text << ") but the device made it";
                }
            }
        }
        if (road != Road::CashIn && road != Road::RequestKM) {
            EXPECT_LE(host.sim.state().fsDocuments.size() - documentsBefore, 1u) << "a document made twice";
        }

        // The next calls: the shift as the road left it put right, then a sale.
        reopenAfter(host, answer);
        if (road == Road::OpenShift && !shiftOpen(host)) {
            const Answer again = host.run(Road::OpenShift);
            EXPECT_TRUE(again.ok) << "OpenShift after the fault: " << again.text;
            EXPECT_LE(again.took, callBound(0xE0));
        }
        if (road == Road::CloseShift && shiftOpen(host)) {
            const Answer again = host.run(Road::CloseShift);
            EXPECT_TRUE(again.ok) << "CloseShift after the fault: " << again.text;
        }
        // A call answered with success may have lost the connection after its
        // document: the next one says "no connection" without making anything,
        // and the host opens the device again and repeats it.
        const std::size_t receiptsBefore = receiptsOn(host);
        Answer next = host.run(Road::Receipt);
        EXPECT_LE(next.took, callBound(code));
        if (!next.ok && next.code == 6 && !next.unknown && receiptsOn(host) == receiptsBefore) {
            host.reopen();
            next = host.run(Road::Receipt);
            EXPECT_LE(next.took, callBound(code));
        }
        EXPECT_TRUE(next.ok) << "the next receipt: " << next.text;
        const kktsim::DeviceState state = host.sim.state();
        EXPECT_EQ(receiptsOn(host), receiptsBefore + (next.ok ? 1 : 0)) << "the next receipt's documents";
        EXPECT_FALSE(state.openReceipt.has_value()) << "a receipt left open";
        EXPECT_NE(state.mode, 8) << "a receipt left open";
        EXPECT_EQ(state.fsDocumentOpen, 0) << "a storage document left open";
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(answer.took).count();
        if (took > 5 * timeoutMs) {
            verdict += fmt::format(" {:.1f}s", static_cast<double>(took) / 1000);
        }
    }
    if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != failuresBefore) {
        verdict = "FAIL " + verdict;
    }
    return verdict;
}

struct MatrixCase {
    kktsim::Protocol protocol;
    Road road;
};

class FaultMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(FaultMatrix, EveryCommandEveryFault)
{
    const auto [protocol, road] = GetParam();
    const std::vector<uint16_t> codes = commandsOf(protocol, road);
    ASSERT_FALSE(codes.empty());
    std::ostringstream table;
    table << fmt::format("\n{} {} (timeout {} ms; E<n>: error n; ?+n: outcome unknown, n made; -: full run only)\n",
                         protocolName(protocol), roadName(road), timeoutMs);
    table << fmt::format("| {:<7} |", "command");
    for (const Column& column : columns()) {
        table << fmt::format(" {:<11} |", column.name);
    }
    table << "\n|---------|" << std::string(columns().size() * 14, '-') << "\n";
    // QUENOR_MATRIX_CELL="0010 nak" runs one cell only (when looking into it).
    const char* only = std::getenv("QUENOR_MATRIX_CELL");
    for (const uint16_t code : codes) {
        table << fmt::format("| {:04X}    |", code);
        for (const Column& column : columns()) {
            if ((only != nullptr && fmt::format("{:04X} {}", code, column.name) != only) ||
                (only == nullptr && !fullMatrix() && !inShortMatrix(road, code, column.name))) {
                table << fmt::format(" {:<11} |", "-");
                continue;
            }
            table << fmt::format(" {:<11} |", runCell(protocol, road, code, column));
        }
        table << "\n";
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
};

std::string caseName(const ::testing::TestParamInfo<MatrixCase>& info)
{
    const std::string road = info.param.road == Road::OldCorrection ? "ProcessCorrectionCheckOld"
                                                                    : roadName(info.param.road);
    return road + "_" + protocolName(info.param.protocol);
}

INSTANTIATE_TEST_SUITE_P(Roads, FaultMatrix, ::testing::ValuesIn(cases), caseName);

} // namespace
} // namespace reliability
