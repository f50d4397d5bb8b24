// Whole receipts through the typed command API over loopback TCP against the
// simulator (answering at once): open, N positions, close. Reported per
// receipt: real and CPU time of the driver's thread (the simulator runs in a
// thread of its own), and the heap allocations the driver made for the
// receipt's commands and for each position.
//
// Run once with QUENOR_LOG_FLAGS=0 and once with the flags absent (every
// diagnostic bit on, the traffic dump written to QUENOR_LOG_PATH).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "bench/support/count_allocations.hpp"
#include "core/commands/native_fiscal_printer.hpp"
#include "core/protocol/connection_parameters.hpp"
#include "sim/simulator.hpp"

namespace {

using quenor::bench::threadAllocations;

struct Register {
    kktsim::Simulator sim;
    std::unique_ptr<quenor::NativeFiscalPrinter> printer;

    explicit Register(kktsim::Protocol p)
    {
        const uint16_t port = sim.startTcp(p);
        const std::string uri = "tcp://127.0.0.1:" + std::to_string(port) + "?timeout=5000" +
                                (p == kktsim::Protocol::V2 ? "&protocol=v2" : "");
        printer = std::make_unique<quenor::NativeFiscalPrinter>(
            quenor::getProtocolFromString(uri, quenor::createIoLayer(uri)), false);
    }

    bool ready()
    {
        if (printer->open().result != 0) {
            return false;
        }
        printer->setPassword(1);
        return printer->openShift().result == 0;
    }
};

// One receipt of `positions` positions of 1.00 each, paid in cash; the
// allocations of the positions and of the other commands are added up apart.
// Answers what failed, or an empty text.
std::string receipt(quenor::NativeFiscalPrinter& printer, int positions, uint64_t& positionAllocations,
                    uint64_t& otherAllocations)
{
    const uint64_t start = threadAllocations();
    if (const int32_t rc = printer.openCheck(0).result; rc != 0) {
        return "open: " + std::to_string(rc);
    }
    const uint64_t opened = threadAllocations();
    for (int i = 0; i < positions; ++i) {
        if (const int32_t rc = printer.fsOperateV2(1, 1000000, 100, 100, 0, 0, 0, 4, 1, "Position").result;
            rc != 0) {
            return "position: " + std::to_string(rc);
        }
    }
    const uint64_t positioned = threadAllocations();
    std::array<uint64_t, 16> payments{};
    payments[0] = 100u * static_cast<uint64_t>(positions);
    const std::array<uint64_t, 10> taxes{};
    if (const int32_t rc = printer.closeFsCheckEx3(payments, 0, taxes, 1, "").result; rc != 0) {
        return "close: " + std::to_string(rc);
    }
    positionAllocations += positioned - opened;
    otherAllocations += opened - start + threadAllocations() - positioned;
    return {};
}

void BM_Receipt(benchmark::State& state, kktsim::Protocol p)
{
    Register kkt(p);
    if (!kkt.ready()) {
        state.SkipWithError("the register did not open a shift");
        return;
    }
    const int positions = static_cast<int>(state.range(0));
    uint64_t positionAllocations = 0;
    uint64_t otherAllocations = 0;
    for (auto _ : state) {
        if (const std::string failed = receipt(*kkt.printer, positions, positionAllocations, otherAllocations);
            !failed.empty()) {
            state.SkipWithError(failed.c_str());
            break;
        }
        if (state.iterations() % 256 == 0) {
            // The simulator's command log is its own memory, not the driver's.
            state.PauseTiming();
            kkt.sim.clearCommands();
            state.ResumeTiming();
        }
    }
    const auto receipts = static_cast<double>(state.iterations());
    state.counters["positions"] = positions;
    state.counters["allocs_per_position"] = static_cast<double>(positionAllocations) / (receipts * positions);
    // Open and close: two commands per receipt.
    state.counters["allocs_per_command"] = static_cast<double>(otherAllocations) / (receipts * 2);
    state.counters["cpu_s_per_position"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * positions,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReceiptV1(benchmark::State& state) { BM_Receipt(state, kktsim::Protocol::V1); }
void BM_ReceiptV2(benchmark::State& state) { BM_Receipt(state, kktsim::Protocol::V2); }

BENCHMARK(BM_ReceiptV1)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiptV2)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// Allocations of one status query (0x10) and of one table read.
void BM_StatusAllocations(benchmark::State& state, kktsim::Protocol p)
{
    Register kkt(p);
    if (!kkt.ready()) {
        state.SkipWithError("the register did not open a shift");
        return;
    }
    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t before = threadAllocations();
        const auto status = kkt.printer->readShortStatus();
        allocations += threadAllocations() - before;
        if (status.result != 0) {
            state.SkipWithError("status failed");
            break;
        }
    }
    state.counters["allocs_per_command"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_StatusV1(benchmark::State& state) { BM_StatusAllocations(state, kktsim::Protocol::V1); }
void BM_StatusV2(benchmark::State& state) { BM_StatusAllocations(state, kktsim::Protocol::V2); }

BENCHMARK(BM_StatusV1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusV2)->Unit(benchmark::kMicrosecond);

} // namespace
