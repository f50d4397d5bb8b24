// Receipts and cash operations through the add-in against the simulator, with
// faults drawn at random for about one command in a hundred (any instance of
// any command, of every kind the simulator has that ends by itself, also on
// the first call after the host opened the device again, which reads its
// properties), over V1 and V2.
// Reproducible from the seed, which is printed. Every fault is one-shot, so
// the device is always there to tell: each operation must end "made" or "not
// made", never "unknown". A fault is in play for an operation when one was
// drawn for it, or when one fired on a command of it or of the operation
// before it (whose failure may leave the device for this one to put right);
// an operation with no fault in play must succeed, so that one fault cannot
// lock the till for every operation after it. The run reports its longest run
// of failed operations. At the end the simulator's fiscal storage holds
// exactly the receipts the host was told were made, the cash register exactly
// the cash operations reported done, and nothing is left open. The simulator
// runs in a process of its own (it keeps every document it made), so that
// this process's heap in use stays flat after the warm-up: the driver keeps
// nothing per operation.
//
//   QUENOR_SOAK_RECEIPTS=10000 QUENOR_SOAK_SEED=7 build/tests/addin/reliability/addin_soak_test
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "tests/addin/reliability/sim_host.hpp"

extern char** environ;

namespace reliability {
namespace {

using namespace std::chrono_literals;

constexpr int32_t timeoutMs = 300;

// Under a sanitizer freed memory is held back on purpose (the address
// sanitizer's quarantine) and the allocator is not glibc's: the heap in use
// says nothing there. GCC names the sanitizers with macros, clang through
// __has_feature.
#if defined(__has_feature)
#define QUENOR_SOAK_SANITIZED (__has_feature(address_sanitizer) || __has_feature(thread_sanitizer))
#else
#define QUENOR_SOAK_SANITIZED 0
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || QUENOR_SOAK_SANITIZED || !defined(__GLIBC__)
constexpr bool heapTells = false;
#else
constexpr bool heapTells = true;
#endif

// What the heap may grow after the warm-up however many operations follow:
// allocator slack and the few containers that grow by doubling. A driver
// keeping 1 kB an operation passes it within 100 operations.
constexpr uint64_t heapSlackBytes = 64 * 1024;

uint64_t setting(const char* name, uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// Bytes of this process's heap in use.
uint64_t heapInUse()
{
#if defined(__GLIBC__)
    return mallinfo2().uordblks;
#else
    return 0;
#endif
}

// The simulator in its own process (sim_process), driven over pipes.
class SimProcess {
public:
    explicit SimProcess(kktsim::Protocol protocol)
    {
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        std::string program = QUENOR_SIM_PROCESS;
        std::string version = protocol == kktsim::Protocol::V2 ? "v2" : "v1";
        char* argv[] = {program.data(), version.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) {
            throw std::runtime_error("cannot start " + program);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        fcntl(toChild[1], F_SETFD, FD_CLOEXEC);
        fcntl(fromChild[0], F_SETFD, FD_CLOEXEC);
        to_ = fdopen(toChild[1], "w");
        from_ = fdopen(fromChild[0], "r");
        std::istringstream first(line());
        std::string word;
        first >> word >> port;
    }

    ~SimProcess()
    {
        std::fputs("quit\n", to_);
        std::fclose(to_);
        std::fclose(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    void addFault(const kktsim::Fault& fault)
    {
        std::string hex;
        for (const uint8_t b : fault.bytes) {
            hex += fmt::format("{:02X}", b);
        }
        ask(fmt::format("fault {} {} {} {} {} {}", static_cast<int>(fault.kind), fault.code.value_or(0),
                        fault.occurrence, fault.value, fault.delay.count(), hex.empty() ? "-" : hex));
    }
    void clearFaults() { ask("clear-faults"); }
    void clearCommands() { ask("clear-commands"); }

    struct State {
        uint64_t receipts = 0;
        uint64_t cash = 0;
        int receiptOpen = 0;
        int storageDocumentOpen = 0;
        int mode = 0;
    };
    State state()
    {
        std::istringstream in(ask("state"));
        std::string word;
        State state;
        in >> word >> state.receipts >> state.cash >> state.receiptOpen >> state.storageDocumentOpen >> state.mode;
        return state;
    }

    struct Command {
        uint16_t code = 0;
        bool executed = false;
        int result = -1;
        std::vector<std::string> faults;
    };
    std::vector<Command> commands()
    {
        std::istringstream head(ask("commands"));
        std::string word;
        std::size_t count = 0;
        head >> word >> count;
        std::vector<Command> records;
        for (std::size_t i = 0; i < count; ++i) {
            std::istringstream in(line());
            Command record;
            std::string code;
            std::string faults;
            int executed = 0;
            in >> code >> executed >> record.result >> faults;
            record.code = static_cast<uint16_t>(std::stoul(code, nullptr, 16));
            record.executed = executed != 0;
            std::istringstream names(faults);
            for (std::string name; faults != "-" && std::getline(names, name, ',');) {
                record.faults.push_back(name);
            }
            records.push_back(record);
        }
        return records;
    }

    uint16_t port = 0;

private:
    std::string line()
    {
        char buffer[512];
        if (std::fgets(buffer, sizeof buffer, from_) == nullptr) {
            throw std::runtime_error("the simulator's process ended");
        }
        std::string text = buffer;
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }
    std::string ask(const std::string& request)
    {
        std::fputs((request + "\n").c_str(), to_);
        std::fflush(to_);
        return line();
    }

    pid_t pid_ = 0;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
};

// One command as it comes in an operation: its code and which instance of
// the code it is.
struct Instance {
    uint16_t code = 0;
    unsigned occurrence = 1;
};

std::vector<Instance> instancesOf(const std::vector<SimProcess::Command>& records)
{
    std::vector<Instance> instances;
    std::map<uint16_t, unsigned> seen;
    for (const auto& record : records) {
        instances.push_back({record.code, ++seen[record.code]});
    }
    return instances;
}

// A fault of every kind the device recovers from by itself, drawn at random.
kktsim::Fault randomFault(std::mt19937_64& random, Instance at)
{
    using F = kktsim::Fault;
    const std::chrono::milliseconds lateBy{3 * timeoutMs};
    switch (random() % 14) {
    case 0: return F::result(at.code, 0x73, at.occurrence);
    case 1: return F::late(at.code, lateBy, at.occurrence);
    case 2: return F::slowAnswer(at.code, lateBy, at.occurrence);
    case 3: return F::shortReply(at.code, at.code > 0xFF ? 3 : 2, at.occurrence);
    case 4: return F::cutFrame(at.code, 3, at.occurrence);
    case 5: return F::badChecksum(at.code, at.occurrence);
    case 6: return F::wrongCode(at.code, at.occurrence);
    case 7: return F::staleAnswer(at.code, at.occurrence);
    case 8: return F::nakInsteadOfAck(at.code, at.occurrence);
    case 9: return F::strayBytes(at.code, {0x00, 0x11, 0x06}, at.occurrence);
    case 10: return F::dropBeforeExecute(at.code, at.occurrence);
    case 11: return F::dropAfterExecute(at.code, at.occurrence);
    case 12: return F::goSilent(at.code, {}, at.occurrence);
    default: return F::stuckSubmode(at.code, 5, lateBy, at.occurrence);
    }
}

struct Tally {
    uint64_t ok = 0;
    uint64_t failed = 0;
    uint64_t unknown = 0;
    uint64_t faultsDrawn = 0;
};

class Soak : public ::testing::TestWithParam<kktsim::Protocol> {};

TEST_P(Soak, ReceiptsAndCashWithRandomFaults)
{
    const kktsim::Protocol protocol = GetParam();
    const uint64_t operations = setting("QUENOR_SOAK_RECEIPTS", 100);
    const uint64_t seed = setting("QUENOR_SOAK_SEED", 20);
    std::cout << fmt::format("soak {}: {} operations, seed {} (QUENOR_SOAK_SEED)\n", protocolName(protocol),
                             operations, seed)
              << std::flush;
    std::mt19937_64 random(seed);

    SimProcess device(protocol);
    ASSERT_NE(device.port, 0);
    SimHost host(protocol, {}, timeoutMs, 30, Line::Tcp, device.port);
    ASSERT_FALSE(host.id.empty());

    // The commands each operation sends from one fault-free run of each: the
    // first receipt after Open also reads the device's properties.
    std::vector<Instance> openingCommands;
    std::vector<Instance> receiptCommands;
    std::vector<Instance> cashCommands;
    for (auto* commands : {&openingCommands, &receiptCommands, &cashCommands}) {
        device.clearCommands();
        const Answer answer = host.run(commands == &cashCommands ? Road::CashIn : Road::Receipt);
        ASSERT_TRUE(answer.ok) << answer.text;
        *commands = instancesOf(device.commands());
    }
    device.clearCommands();
    Tally receiptTally;
    Tally cashTally;
    receiptTally.ok = 2;
    cashTally.ok = 1;
    std::map<std::string, uint64_t> fired;

    // The longest an operation may take: its exchanges, a broken one's, the
    // settlement of a lost answer (its reconnection is Open's commands) and
    // the wait for printing on a device that does not answer; then the host
    // opening the device again.
    const std::size_t longest = std::max(openingCommands.size(), cashCommands.size()) + 4;
    const CallBound bound = callBound(timeoutMs, longest, 0x10, true, noAnswerLimit);
    // Open itself only connects (a V2 device shakes hands).
    const CallBound openBound = callBound(timeoutMs, 1, 0x10, false, {});

    const uint64_t warmUp = std::max<uint64_t>(20, operations / 10);
    uint64_t heapAfterWarmUp = 0;
    Clock::duration slowest{};
    const Clock::time_point started = Clock::now();
    bool opened = false;
    // Whether a fault fired on a command of the operation before.
    bool firedBefore = false;
    // Operations that failed with no fault in play; the failed operations in a row.
    uint64_t failedWithoutFault = 0;
    uint64_t failedInARow = 0;
    uint64_t longestFailedRun = 0;
    uint64_t longestFailedRunFrom = 0;
    for (uint64_t i = 0; i < operations; ++i) {
        // Every tenth operation moves cash instead of selling.
        const Road road = i % 10 == 9 ? Road::CashIn : Road::Receipt;
        Tally& tally = road == Road::Receipt ? receiptTally : cashTally;
        std::string drawn;
        const std::vector<Instance>& candidates =
            road == Road::CashIn ? cashCommands : opened ? openingCommands : receiptCommands;
        opened = false;
        for (const Instance& instance : candidates) {
            if (random() % 100 == 0) {
                const kktsim::Fault fault = randomFault(random, instance);
                device.addFault(fault);
                drawn += fmt::format(" {:04X}#{} {}", instance.code, instance.occurrence,
                                     kktsim::Fault::name(fault.kind));
                ++tally.faultsDrawn;
            }
        }
        const SimProcess::State before = device.state();
        const Answer answer = host.run(road);
        device.clearFaults();
        const SimProcess::State after = device.state();
        slowest = std::max(slowest, answer.took);
        // A receipt moves its cash payment too: counted with the receipt.
        const uint64_t made =
            road == Road::Receipt ? after.receipts - before.receipts : (after.cash - before.cash) / cashStep;
        std::string where = fmt::format("operation {} ({}), seed {}, faults:{}", i, roadName(road), seed, drawn);
        // What the device saw, should a check below fail.
        const std::vector<SimProcess::Command> commands = device.commands();
        where += "; commands:";
        bool firedHere = false;
        for (const auto& record : commands) {
            where += fmt::format(" {:X}{}/{}", record.code, record.executed ? "" : "(not run)", record.result);
            for (const auto& fault : record.faults) {
                where += "!" + fault;
                ++fired[fault];
                firedHere = true;
            }
        }
        const bool faultInPlay = !drawn.empty() || firedHere || firedBefore;
        firedBefore = firedHere;
        if (answer.ok) {
            failedInARow = 0;
        } else if (++failedInARow > longestFailedRun) {
            longestFailedRun = failedInARow;
            longestFailedRunFrom = i + 1 - failedInARow;
        }
        if (!answer.ok && !faultInPlay) {
            // A few are enough to tell what went wrong; the count follows at the end.
            if (++failedWithoutFault <= 3) {
                ADD_FAILURE() << where << ": failed with no fault in play (" << answer.text << ")";
            }
        }
        if (road == Road::Receipt) {
            ASSERT_EQ(after.cash - before.cash, made * cashStep) << where;
        }
        if (answer.ok) {
            ++tally.ok;
            ASSERT_EQ(made, 1u) << where << ": reported made";
        } else if (answer.unknown) {
            ++tally.unknown;
            ADD_FAILURE() << where << ": \"unknown\" answered although the device was there to tell (made " << made
                          << ")";
        } else {
            ++tally.failed;
            ASSERT_EQ(made, 0u) << where << ": reported failed (" << answer.text << ")";
        }
        ASSERT_EQ(bound.overrun(answer.took), "") << where;

        // The host opens the device again after a failure, and now and then
        // for no reason (a till restarted); the next receipt then reads the
        // device's properties, and its faults are drawn among those commands.
        device.clearCommands();
        if (!answer.ok || random() % 20 == 0) {
            const Clock::time_point opening = Clock::now();
            host.reopen();
            const Clock::duration openTook = Clock::now() - opening;
            ASSERT_FALSE(host.id.empty()) << where;
            // Each failed Open has its own bound; the host tries up to ten times.
            EXPECT_LE(openTook, 10 * (openBound.total() + 200ms)) << where;
            opened = true;
        }
        device.clearCommands();
        if (i + 1 == warmUp) {
            heapAfterWarmUp = heapInUse();
        }
    }
    const SimProcess::State state = device.state();
    EXPECT_EQ(state.receipts, receiptTally.ok) << "receipts lost or doubled";
    // Each receipt is paid 100.00 in cash, each cash operation brings 100.00.
    EXPECT_EQ(state.cash, (receiptTally.ok + cashTally.ok) * cashStep) << "cash lost or doubled";
    EXPECT_EQ(state.receiptOpen, 0);
    EXPECT_EQ(state.storageDocumentOpen, 0);

    const uint64_t heapAtEnd = heapInUse();
    const uint64_t grown = heapAtEnd > heapAfterWarmUp ? heapAtEnd - heapAfterWarmUp : 0;
    const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() / 1000.0;
    std::string firedText;
    uint64_t firedCount = 0;
    for (const auto& [name, count] : fired) {
        firedText += fmt::format("{}{} {}", firedText.empty() ? " " : ", ", name, count);
        firedCount += count;
    }
    std::cout << fmt::format("soak {}: {:.0f} s; receipts ok {} failed {} unknown {}; cash ok {} failed {} unknown {}; "
                             "failed with no fault in play {}; longest run of failures {} (from operation {}); "
                             "faults drawn {}, fired {}:{}; slowest call {} ms (bound {} ms); heap in use {} B after "
                             "warm-up, {} B at the end\n",
                             protocolName(protocol), seconds, receiptTally.ok, receiptTally.failed,
                             receiptTally.unknown, cashTally.ok, cashTally.failed, cashTally.unknown,
                             failedWithoutFault, longestFailedRun, longestFailedRunFrom,
                             receiptTally.faultsDrawn + cashTally.faultsDrawn, firedCount, firedText,
                             std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(),
                             bound.total().count(), heapAfterWarmUp, heapAtEnd)
              << std::flush;
    EXPECT_EQ(failedWithoutFault, 0u) << "operations failed with no fault in play; the longest run of failures is "
                                  << longestFailedRun << " operations from operation " << longestFailedRunFrom;
    // Faults drawn for instances a faulted operation never reached do not
    // fire; most do.
    EXPECT_GE(2 * firedCount, receiptTally.faultsDrawn + cashTally.faultsDrawn) << "most drawn faults never fired";
    if (heapTells) {
        EXPECT_LE(grown, heapSlackBytes) << "the heap grew after the warm-up";
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, Soak, ::testing::Values(kktsim::Protocol::V1, kktsim::Protocol::V2),
                         [](const auto& info) { return protocolName(info.param); });

} // namespace
} // namespace reliability
