// receipt-run: whole receipts through the typed command API against a kkt-sim
// process (so that this process holds the driver alone). Prints the resident
// size every --every receipts and, at the end, real and CPU time per receipt
// and per position of the receipts after the warm-up.
//
//   receipt-run [--protocol v1|v2] [--receipts N] [--positions P] [--every K] [--warmup W]
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "core/commands/native_fiscal_printer.hpp"
#include "core/protocol/connection_parameters.hpp"

// The process environment, handed to posix_spawn so that kkt-sim starts with the same variables as
// this process.
extern char** environ;

namespace {

// Reads the VmRSS line of /proc/self/status and returns its number in kilobytes. strtol skips the
// blanks after the six characters of "VmRSS:" and stops at " kB". Returns -1 when the file cannot
// be read or has no such line.
long residentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// User plus system CPU time of this process alone. The simulator runs as a separate process, so
// its work is not counted here. For example, 1 s 200000 us of user time and 0 s 300000 us of
// system time give 1.5.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A kkt-sim process on an ephemeral port; stopped with the object.
class SimulatorProcess {
public:
    explicit SimulatorProcess(const std::string& protocol)
    {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, stdout becomes the write end of the pipe, and the child's copy of the read
        // end is closed.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string program = QUENOR_KKT_SIM;
        std::string listen = "127.0.0.1:0";
        std::string p = protocol;
        std::array<char*, 8> argv{program.data(), const_cast<char*>("--listen"), listen.data(),
                                  const_cast<char*>("--protocol"), p.data(), const_cast<char*>("--quiet"), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent must close its own copy of the write end. Otherwise read() below would never
        // see end-of-file if the child exits, or is never spawned, before it prints a line.
        close(out[1]);
        // "listening on 127.0.0.1:PORT"
        std::string line;
        char c = 0;
        // Reads one byte at a time so that nothing past the first line is consumed. The read
        // blocks until the simulator prints that line, so the constructor returns only once the
        // simulator is listening.
        while (read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(out[0]);
        const auto colon = line.rfind(':');
        if (colon != std::string::npos) {
            port_ = std::atoi(line.c_str() + colon + 1);
        }
    }
    // SIGTERM followed by waitpid reaps the child, so no zombie process outlives the object.
    ~SimulatorProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    std::string protocol = "v1";
    long receipts = 10000;
    int positions = 10;
    long every = 1000;
    long warmup = 100;
    // Options come as name-value pairs; a final name with no value after it is ignored. atol and
    // atoi turn non-numeric values into 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--protocol") {
            protocol = value;
        } else if (name == "--receipts") {
            receipts = std::atol(value);
        } else if (name == "--positions") {
            positions = std::atoi(value);
        } else if (name == "--every") {
            every = std::atol(value);
        } else if (name == "--warmup") {
            warmup = std::atol(value);
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // every is the divisor in r % every, and positions scales the payment. A receipt count of 0 or
    // less simply skips the loop.
    if (every <= 0 || positions <= 0 || warmup < 0) {
        std::fprintf(stderr, "--every and --positions must be positive, --warmup not negative\n");
        return 2;
    }
    SimulatorProcess sim(protocol);
    if (sim.port() == 0) {
        std::fprintf(stderr, "kkt-sim did not start\n");
        return 1;
    }
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(sim.port()) + "?timeout=5000&protocol=" + protocol;
    quenor::NativeFiscalPrinter printer(quenor::getProtocolFromString(uri, quenor::createIoLayer(uri)), false);
    if (printer.open().result != 0) {
        std::fprintf(stderr, "could not connect to %s\n", uri.c_str());
        return 1;
    }
    printer.setPassword(1);
    if (printer.openShift().result != 0) {
        std::fprintf(stderr, "could not open the shift\n");
        return 1;
    }
    std::array<uint64_t, 16> payments{};
    // The first payment slot grows with the number of positions: 10 positions pay 1000. The taxes
    // stay all zero.
    payments[0] = 100u * static_cast<uint64_t>(positions);
    const std::array<uint64_t, 10> taxes{};
    auto wallStart = std::chrono::steady_clock::now();
    double cpuStart = cpuSeconds();
    long afterWarmup = -1;
    // Receipts are counted from 1, so r == warmup is reached right after the last warm-up receipt.
    // With a warm-up of 0, the start points set before the loop stay in place and afterWarmup
    // stays -1.
    for (long r = 1; r <= receipts; ++r) {
        bool ok = printer.openCheck(0).result == 0;
        for (int i = 0; ok && i < positions; ++i) {
            ok = printer.fsOperateV2(1, 1000000, 100, 100, 0, 0, 0, 4, 1, "Position").result == 0;
        }
        ok = ok && printer.closeFsCheckEx3(payments, 0, taxes, 1, "").result == 0;
        if (!ok) {
            std::fprintf(stderr, "receipt %ld failed\n", r);
            return 1;
        }
        // Restarting the clocks here means the time covers receipts warmup+1 to receipts, which
        // matches counted below: 10000 receipts with a warm-up of 100 time 9900 receipts.
        if (r == warmup) {
            wallStart = std::chrono::steady_clock::now();
            cpuStart = cpuSeconds();
            afterWarmup = residentKilobytes();
        }
        // The output is flushed so that a reader on a pipe sees each line as it is printed.
        if (r % every == 0) {
            std::printf("receipts %ld rss_kb %ld\n", r, residentKilobytes());
            std::fflush(stdout);
        }
    }
    const double counted = static_cast<double>(receipts - warmup);
    // Nothing is reported when the warm-up covers every receipt. CPU time per position divides
    // once more: 9.9 s over 9900 receipts of 10 positions gives 100 us per position.
    if (counted > 0) {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        const double cpu = cpuSeconds() - cpuStart;
        std::printf("protocol %s positions %d receipts %.0f: real %.1f us/receipt, cpu %.1f us/receipt, "
                    "%.2f us/position; rss_kb after warm-up %ld, at end %ld\n",
                    protocol.c_str(), positions, counted, wall / counted * 1e6, cpu / counted * 1e6,
                    cpu / counted / positions * 1e6, afterWarmup, residentKilobytes());
    }
    return 0;
}
