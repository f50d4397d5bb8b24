// ProcessCheck with 1, 10 and 100 positions through the add-in, as the
// platform calls it (the host harness loads the library), against the
// simulator answering at once over loopback TCP. Reported per receipt: real
// time and CPU time of the calling thread (the simulator runs in its own; the
// harness's own work on the call's texts is included), CPU per position, and
// the heap allocations of the call. The share per position is the difference
// to a receipt of one position, measured before the timed loop
// (allocs_per_position); the call's fixed share, the harness's work on the
// call's texts included, cancels out.
//
// Run once with QUENOR_LOG_FLAGS=0 and once with the flags absent.
//
// QUENOR_BENCH_ITERATIONS=n fixes every benchmark's iteration count, so that a
// profiler's totals from two runs of different counts give the cost of one
// call with the set-up cancelled out.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "bench/support/count_allocations.hpp"
#include "harness/component.hpp"
#include "harness/library.hpp"
#include "harness/memory_manager.hpp"
#include "sim/simulator.hpp"

namespace {

using addinharness::Value;
using quenor::bench::threadAllocations;

// A check package of `positions` positions of 1.00 each, paid in cash.
std::string checkPackage(int positions)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CheckPackage>\n"
                      "  <Parameters CashierName=\"Иванова А.П.\" CashierINN=\"\" OperationType=\"1\" "
                      "TaxationSystem=\"0\" CustomerEmail=\"\" CustomerPhone=\"\"/>\n  <Positions>\n";
    for (int i = 0; i < positions; ++i) {
        xml += "    <FiscalString Name=\"Хлеб пшеничный\" Quantity=\"1\" PriceWithDiscount=\"1.00\" "
               "AmountWithDiscount=\"1.00\" DiscountAmount=\"0\" Department=\"1\" VATRate=\"none\" "
               "VATAmount=\"0\" PaymentMethod=\"4\" CalculationSubject=\"1\" MeasureOfQuantity=\"0\"/>\n";
    }
    xml += "  </Positions>\n  <Payments Cash=\"" + std::to_string(positions) +
           ".00\" ElectronicPayment=\"0\" PrePayment=\"0\" PostPayment=\"0\" Barter=\"0\"/>\n</CheckPackage>\n";
    return xml;
}

const char* inputParameters = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InputParameters>\n"
                              "  <Parameters CashierName=\"Иванова А.П.\" CashierINN=\"\" PrintRequired=\"true\"/>\n"
                              "</InputParameters>\n";

addinharness::AddinLibrary& library()
{
    static addinharness::AddinLibrary loaded(addinharness::AddinLibrary::defaultPath());
    return loaded;
}

// A component with a device open on a simulator and its shift open.
struct OpenDevice {
    kktsim::Simulator sim;
    addinharness::TrackingMemoryManager memory;
    addinharness::HostConnection connection;
    std::unique_ptr<addinharness::Component> component;
    std::string id;
    std::string problem;

    explicit OpenDevice(kktsim::Protocol p)
    {
        const uint16_t port = sim.startTcp(p);
        component = std::make_unique<addinharness::Component>(library(), memory, connection);
        auto& c = *component;
        const int protocolType = p == kktsim::Protocol::V2 ? 1 : 0;
        const std::map<std::string, Value> settings = {
            {"ConnectionType", Value::integer(1)},         {"IPAddress", Value::string("127.0.0.1")},
            {"TCPPort", Value::string(std::to_string(port))}, {"ProtocolType", Value::integer(protocolType)},
            {"Timeout", Value::integer(10000)},             {"AdminPassword", Value::integer(30)}};
        for (const auto& [name, value] : settings) {
            if (!c.call("SetParameter", {Value::string(name), value}).performed) {
                problem = "SetParameter " + name;
                return;
            }
        }
        const auto opened = c.call("Open", {Value::out()});
        if (!opened.result.isTrue() || opened.params.empty()) {
            problem = "Open: " + c.lastError().text;
            return;
        }
        id = opened.params[0].text;
        const auto shift = c.call("OpenShift", {Value::string(id), Value::string(inputParameters), Value::out()});
        if (!shift.result.isTrue()) {
            problem = "OpenShift: " + c.lastError().text;
        }
    }
    ~OpenDevice()
    {
        if (component && !id.empty()) {
            component->call("Close", {Value::string(id)});
        }
    }
};

void BM_ProcessCheck(benchmark::State& state, kktsim::Protocol p)
{
    OpenDevice device(p);
    if (!device.problem.empty()) {
        state.SkipWithError(device.problem.c_str());
        return;
    }
    const int positions = static_cast<int>(state.range(0));
    const Value package = Value::string(checkPackage(positions));
    const Value id = Value::string(device.id);
    // A receipt of one position, twice: the first call may set up what every
    // later call reuses.
    const Value single = Value::string(checkPackage(1));
    uint64_t singleAllocations = 0;
    for (int i = 0; i < 2; ++i) {
        const uint64_t before = threadAllocations();
        const auto outcome = device.component->call("ProcessCheck", {id, Value::boolean(false), single, Value::out()});
        singleAllocations = threadAllocations() - before;
        if (!outcome.result.isTrue()) {
            state.SkipWithError(("ProcessCheck: " + device.component->lastError().text).c_str());
            return;
        }
    }
    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t before = threadAllocations();
        const auto outcome = device.component->call("ProcessCheck", {id, Value::boolean(false), package, Value::out()});
        allocations += threadAllocations() - before;
        if (!outcome.result.isTrue()) {
            state.SkipWithError(("ProcessCheck: " + device.component->lastError().text).c_str());
            break;
        }
        if (state.iterations() % 256 == 0) {
            // The simulator's command log is its own memory, not the driver's.
            state.PauseTiming();
            device.sim.clearCommands();
            state.ResumeTiming();
        }
    }
    state.counters["positions"] = positions;
    const double perReceipt = static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.counters["allocs_per_receipt"] = perReceipt;
    if (positions > 1) {
        state.counters["allocs_per_position"] =
            (perReceipt - static_cast<double>(singleAllocations)) / static_cast<double>(positions - 1);
    }
    state.counters["cpu_s_per_position"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * positions,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ProcessCheckV1(benchmark::State& state) { BM_ProcessCheck(state, kktsim::Protocol::V1); }
void BM_ProcessCheckV2(benchmark::State& state) { BM_ProcessCheck(state, kktsim::Protocol::V2); }

void configure(benchmark::internal::Benchmark* b)
{
    b->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
    if (const char* fixed = std::getenv("QUENOR_BENCH_ITERATIONS"); fixed != nullptr && std::atoll(fixed) > 0)
        b->Iterations(std::atoll(fixed));
}

BENCHMARK(BM_ProcessCheckV1)->Apply(configure);
BENCHMARK(BM_ProcessCheckV2)->Apply(configure);

} // namespace
