// Receipts and cash operations through the add-in against the simulator, with
// faults drawn at random for about one command in a hundred, over V1 and V2.
// Reproducible from the seed, which is printed. At the end the simulator's
// fiscal storage holds exactly the receipts the host was told were made (plus
// those whose outcome was unknown and turned out made), the cash register
// exactly the cash operations reported done, nothing is left open, and the
// process's resident memory has not grown after the warm-up beyond what the
// simulator itself keeps per document.
//
//   QUENOR_SOAK_RECEIPTS=10000 QUENOR_SOAK_SEED=7 build/tests/addin/reliability/addin_soak_test
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>

#include <fmt/format.h>

#include "tests/addin/reliability/sim_host.hpp"

namespace reliability {
namespace {

using namespace std::chrono_literals;

constexpr int32_t timeoutMs = 300;

// Under a sanitizer freed memory is held back on purpose (the address
// sanitizer's quarantine): resident memory says nothing there. GCC names the
// sanitizers with macros, clang through __has_feature.
#if defined(__has_feature)
#define QUENOR_SOAK_SANITIZED (__has_feature(address_sanitizer) || __has_feature(thread_sanitizer))
#else
#define QUENOR_SOAK_SANITIZED 0
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || QUENOR_SOAK_SANITIZED
constexpr bool residentMemoryTells = false;
#else
constexpr bool residentMemoryTells = true;
#endif

uint64_t setting(const char* name, uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// Resident memory of this process in kB.
uint64_t residentKb()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    statm >> size >> resident;
    return resident * 4;
}

kktsim::Fault randomFault(std::mt19937_64& random, uint16_t code)
{
    switch (random() % 8) {
    case 0: return kktsim::Fault::result(code, 0x73);
    case 1: return kktsim::Fault::late(code, std::chrono::milliseconds(3 * timeoutMs));
    case 2: return kktsim::Fault::shortReply(code, code > 0xFF ? 3 : 2);
    case 3: return kktsim::Fault::badChecksum(code);
    case 4: return kktsim::Fault::nakInsteadOfAck(code);
    case 5: return kktsim::Fault::strayBytes(code, {0x00, 0x11, 0x06});
    case 6: return kktsim::Fault::dropBeforeExecute(code);
    default: return kktsim::Fault::dropAfterExecute(code);
    }
}

std::size_t receiptsOn(const kktsim::DeviceState& state)
{
    std::size_t n = 0;
    for (const auto& document : state.fsDocuments) {
        n += document.type == 3 ? 1 : 0;
    }
    return n;
}

struct Tally {
    uint64_t ok = 0;
    uint64_t failed = 0;
    uint64_t unknownMade = 0;
    uint64_t unknownNotMade = 0;
    uint64_t faults = 0;
};

class Soak : public ::testing::TestWithParam<kktsim::Protocol> {};

TEST_P(Soak, ReceiptsAndCashWithRandomFaults)
{
    const kktsim::Protocol protocol = GetParam();
    const uint64_t receipts = setting("QUENOR_SOAK_RECEIPTS", 100);
    const uint64_t seed = setting("QUENOR_SOAK_SEED", 20);
    std::cout << fmt::format("soak {}: {} receipts, seed {} (QUENOR_SOAK_SEED)\n", protocolName(protocol), receipts,
                             seed)
              << std::flush;
    std::mt19937_64 random(seed);

    kktsim::DeviceConfig config;
    config.autoOpenShiftOnReceipt = true;
    SimHost host(protocol, config, timeoutMs);
    ASSERT_FALSE(host.id.empty());

    // The commands each operation sends, from one fault-free run of each.
    std::vector<uint16_t> receiptCodes;
    std::vector<uint16_t> cashCodes;
    for (const Road road : {Road::Receipt, Road::CashIn}) {
        host.sim.clearCommands();
        const Answer answer = host.run(road);
        ASSERT_TRUE(answer.ok) << answer.text;
        for (const auto& record : host.sim.commands()) {
            (road == Road::Receipt ? receiptCodes : cashCodes).push_back(record.code);
        }
    }
    Tally receiptTally;
    Tally cashTally;
    receiptTally.ok = 1;
    cashTally.ok = 1;

    const uint64_t warmUp = std::max<uint64_t>(20, receipts / 10);
    uint64_t residentAfterWarmUp = 0;
    Clock::duration longest{};
    const Clock::time_point started = Clock::now();
    for (uint64_t i = 0; i < receipts; ++i) {
        // Every tenth operation moves cash instead of selling.
        const Road road = i % 10 == 9 ? Road::CashIn : Road::Receipt;
        Tally& tally = road == Road::Receipt ? receiptTally : cashTally;
        std::string drawn;
        for (const uint16_t code : road == Road::Receipt ? receiptCodes : cashCodes) {
            if (random() % 100 == 0) {
                const kktsim::Fault fault = randomFault(random, code);
                host.sim.addFault(fault);
                drawn += fmt::format(" {:04X} {}", code, kktsim::Fault::name(fault.kind));
                ++tally.faults;
            }
        }
        const kktsim::DeviceState before = host.sim.state();
        const Answer answer = host.run(road);
        const std::vector<kktsim::CommandRecord> commands = host.sim.commands();
        host.sim.clearFaults();
        host.sim.clearCommands();
        const kktsim::DeviceState after = host.sim.state();
        longest = std::max(longest, answer.took);
        // A receipt moves its cash payment too: counted with the receipt.
        const uint64_t made = road == Road::Receipt ? receiptsOn(after) - receiptsOn(before)
                                                    : (after.cashInDrawer - before.cashInDrawer) / cashStep;
        if (road == Road::Receipt) {
            ASSERT_EQ(after.cashInDrawer - before.cashInDrawer, made * cashStep) << "receipt " << i << ", seed " << seed;
        }
        std::string where = fmt::format("operation {} ({}), seed {}, faults:{}", i, roadName(road), seed, drawn);
        // What the device saw, should a check below fail.
        where += "; commands:";
        for (const auto& record : commands) {
            where += fmt::format(" {:X}{}/{}", record.code, record.executed ? "" : "(not run)", record.result);
            for (const auto& fault : record.faults) {
                where += "!" + fault;
            }
        }
        if (answer.ok) {
            ++tally.ok;
            ASSERT_EQ(made, 1u) << where << ": reported made";
        } else if (answer.unknown) {
            ASSERT_LE(made, 1u) << where;
            ++(made == 1 ? tally.unknownMade : tally.unknownNotMade);
        } else {
            ++tally.failed;
            ASSERT_EQ(made, 0u) << where << ": reported failed (" << answer.text << ")";
        }
        ASSERT_LE(answer.took, 60s) << where;
        if (!answer.ok) {
            host.reopen();
            ASSERT_FALSE(host.id.empty()) << where;
        }
        if (i + 1 == warmUp) {
            residentAfterWarmUp = residentKb();
        }
    }
    const kktsim::DeviceState state = host.sim.state();
    EXPECT_EQ(receiptsOn(state), receiptTally.ok + receiptTally.unknownMade) << "receipts lost or doubled";
    // Each receipt is paid 100.00 in cash, each cash operation brings 100.00.
    EXPECT_EQ(state.cashInDrawer,
              (receiptTally.ok + receiptTally.unknownMade + cashTally.ok + cashTally.unknownMade) * cashStep)
        << "cash lost or doubled";
    EXPECT_FALSE(state.openReceipt.has_value());
    EXPECT_EQ(state.fsDocumentOpen, 0);

    const uint64_t residentAtEnd = residentKb();
    const uint64_t grown = residentAtEnd > residentAfterWarmUp ? residentAtEnd - residentAfterWarmUp : 0;
    const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() / 1000.0;
    std::cout << fmt::format(
                     "soak {}: {:.0f} s; receipts ok {} failed {} unknown {}+{} (made+not), {} faults; cash ok {} "
                     "failed {} unknown {}+{}, {} faults; longest call {} ms; resident {} kB after warm-up, {} kB "
                     "at the end\n",
                     protocolName(protocol), seconds, receiptTally.ok, receiptTally.failed, receiptTally.unknownMade,
                     receiptTally.unknownNotMade, receiptTally.faults, cashTally.ok, cashTally.failed,
                     cashTally.unknownMade, cashTally.unknownNotMade, cashTally.faults,
                     std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(), residentAfterWarmUp,
                     residentAtEnd)
              << std::flush;
    // The simulator keeps every document and receipt it made (a few kB each);
    // beyond that the memory stays flat.
    if (residentMemoryTells) {
        EXPECT_LE(grown, 8192 + 4 * receipts) << "resident memory grew after the warm-up";
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, Soak, ::testing::Values(kktsim::Protocol::V1, kktsim::Protocol::V2),
                         [](const auto& info) { return protocolName(info.param); });

} // namespace
} // namespace reliability
