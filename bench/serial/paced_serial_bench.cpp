// Receipts over a serial line paced like a real one: the driver opens one end
// of a pseudo-terminal pair, a relay passes every byte on to the simulator's
// pseudo-terminal and back no sooner than a UART at 115200 baud would (one
// byte per 86.8 us, each direction on its own), and the simulator answers at
// once. The same bytes are then replayed by a bare client on a fresh simulator
// and line: each step writes what the driver wrote and reads as many bytes as
// the device answered. Reported per receipt: the real time of the driver and
// of the replay, the wire time of all the bytes both sides sent, and the
// ratios; a driver that adds no idle gaps of its own stays close to the replay
// (whose distance from the wire time is the relay's and the simulator's).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/commands/native_fiscal_printer.hpp"
#include "core/protocol/connection_parameters.hpp"
#include "sim/simulator.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::nanoseconds byteTime{86806}; // 10 bits at 115200 baud

void makeRaw(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

// The conversation on the line: what the host wrote, then how many bytes the
// device answered before the host wrote again.
struct Step {
    std::vector<uint8_t> sent;
    std::size_t answered = 0;
};

struct Recording {
    std::mutex mutex;
    std::vector<Step> steps;

    void hostWrote(const uint8_t* data, std::size_t n)
    {
        std::lock_guard lock(mutex);
        if (steps.empty() || steps.back().answered > 0) {
            steps.emplace_back();
        }
        steps.back().sent.insert(steps.back().sent.end(), data, data + n);
    }
    void deviceWrote(std::size_t n)
    {
        std::lock_guard lock(mutex);
        if (!steps.empty()) {
            steps.back().answered += n;
        }
    }
    std::size_t size()
    {
        std::lock_guard lock(mutex);
        return steps.size();
    }
};

// Bytes from `in` to `out`, each written when the previous one would have
// left the wire and it would have arrived itself.
void pump(int in, int out, const std::atomic<bool>& running, std::atomic<uint64_t>& bytes, Recording& recording,
          bool fromHost)
{
    // Wake-ups as exact as the kernel allows.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::deque<std::pair<uint8_t, Clock::time_point>> line;
    Clock::time_point lastDue{};
    std::array<uint8_t, 4096> buffer{};
    while (running.load(std::memory_order_relaxed)) {
        auto now = Clock::now();
        std::chrono::nanoseconds wait = std::chrono::milliseconds(10);
        if (!line.empty()) {
            wait = std::max(std::chrono::nanoseconds(0), line.front().second - now);
        }
        pollfd p{in, POLLIN, 0};
        if (wait > std::chrono::microseconds(20)) {
            const timespec ts{0, static_cast<long>(wait.count() - 10000)};
            ppoll(&p, 1, &ts, nullptr);
        } else {
            const timespec zero{0, 0};
            ppoll(&p, 1, &zero, nullptr);
        }
        now = Clock::now();
        if ((p.revents & POLLIN) != 0) {
            const ssize_t n = read(in, buffer.data(), buffer.size());
            if (n > 0) {
                if (fromHost) {
                    recording.hostWrote(buffer.data(), static_cast<std::size_t>(n));
                } else {
                    recording.deviceWrote(static_cast<std::size_t>(n));
                }
            }
            for (ssize_t i = 0; i < n; ++i) {
                lastDue = std::max(lastDue, now) + byteTime;
                line.emplace_back(buffer[static_cast<std::size_t>(i)], lastDue);
            }
        } else if ((p.revents & (POLLHUP | POLLERR)) != 0 && line.empty()) {
            // The other end is closed for now (between two openings).
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::size_t due = 0;
        while (due < line.size() && line[due].second <= now) {
            buffer[due] = line[due].first;
            ++due;
            if (due == buffer.size()) {
                break;
            }
        }
        if (due > 0) {
            const ssize_t written = write(out, buffer.data(), due);
            if (written > 0) {
                bytes.fetch_add(static_cast<uint64_t>(written), std::memory_order_relaxed);
                line.erase(line.begin(), line.begin() + written);
            }
        }
    }
}

class PacedLine {
public:
    explicit PacedLine(const std::string& devicePath)
    {
        int slave = -1;
        std::array<char, 256> name{};
        if (openpty(&master_, &slave, name.data(), nullptr, nullptr) != 0) {
            return;
        }
        makeRaw(slave);
        // Kept open so that the master end never sees a hang-up.
        slave_ = slave;
        hostPath_ = name.data();
        device_ = open(devicePath.c_str(), O_RDWR | O_NOCTTY);
        if (device_ < 0) {
            return;
        }
        makeRaw(device_);
        running_ = true;
        toDevice_ = std::thread(pump, master_, device_, std::cref(running_), std::ref(sent_), std::ref(recording_),
                                true);
        toHost_ = std::thread(pump, device_, master_, std::cref(running_), std::ref(received_),
                              std::ref(recording_), false);
    }
    ~PacedLine()
    {
        running_ = false;
        if (toDevice_.joinable()) {
            toDevice_.join();
        }
        if (toHost_.joinable()) {
            toHost_.join();
        }
        for (int fd : {device_, slave_, master_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    bool ready() const { return running_; }
    const std::string& hostPath() const { return hostPath_; }
    uint64_t bytes() const { return sent_.load() + received_.load(); }
    Recording& recording() { return recording_; }

private:
    int master_ = -1;
    int slave_ = -1;
    int device_ = -1;
    std::string hostPath_;
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> received_{0};
    Recording recording_;
    std::thread toDevice_;
    std::thread toHost_;
};

// Writes every step's bytes to `fd` and reads back as many as the device
// answered; false when an answer falls short within a second.
bool replay(int fd, const std::vector<Step>& steps, std::size_t first, std::size_t last)
{
    std::array<uint8_t, 4096> buffer{};
    for (std::size_t i = first; i < last; ++i) {
        const Step& step = steps[i];
        for (std::size_t done = 0; done < step.sent.size();) {
            const ssize_t n = write(fd, step.sent.data() + done, step.sent.size() - done);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        for (std::size_t got = 0; got < step.answered;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) {
                return false;
            }
            const ssize_t n = read(fd, buffer.data(), std::min(buffer.size(), step.answered - got));
            if (n <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    return true;
}

void BM_PacedReceipt(benchmark::State& state, kktsim::Protocol p)
{
    const int positions = static_cast<int>(state.range(0));
    const int receipts = static_cast<int>(state.range(1));
    for (auto _ : state) {
        // The driver.
        kktsim::Simulator sim;
        std::string devicePath;
        try {
            devicePath = sim.startPty(p);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        PacedLine paced(devicePath);
        if (!paced.ready()) {
            state.SkipWithError("no pseudo-terminal pair");
            return;
        }
        const std::string uri = "serial://" + paced.hostPath() + "?baudrate=115200&timeout=5000" +
                                (p == kktsim::Protocol::V2 ? "&protocol=v2" : "");
        Clock::duration driverTime{};
        uint64_t bytes = 0;
        std::size_t firstStep = 0;
        std::size_t lastStep = 0;
        {
            quenor::NativeFiscalPrinter printer(quenor::getProtocolFromString(uri, quenor::createIoLayer(uri)),
                                                false);
            if (printer.open().result != 0 || (printer.setPassword(1), printer.openShift().result != 0)) {
                state.SkipWithError("the register did not open a shift");
                return;
            }
            std::array<uint64_t, 16> payments{};
            payments[0] = 100u * static_cast<uint64_t>(positions);
            const std::array<uint64_t, 10> taxes{};
            // Whatever the opening left on the line has passed.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            firstStep = paced.recording().size();
            const uint64_t bytesBefore = paced.bytes();
            const auto start = Clock::now();
            for (int r = 0; r < receipts; ++r) {
                bool ok = printer.openCheck(0).result == 0;
                for (int i = 0; ok && i < positions; ++i) {
                    ok = printer.fsOperateV2(1, 1000000, 100, 100, 0, 0, 0, 4, 1, "Position").result == 0;
                }
                ok = ok && printer.closeFsCheckEx3(payments, 0, taxes, 1, "").result == 0;
                if (!ok) {
                    state.SkipWithError("a receipt command failed");
                    return;
                }
            }
            driverTime = Clock::now() - start;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            bytes = paced.bytes() - bytesBefore;
            lastStep = paced.recording().size();
        }
        std::vector<Step> steps;
        {
            std::lock_guard lock(paced.recording().mutex);
            steps = paced.recording().steps;
        }

        // The same bytes from a bare client, on a fresh simulator and line.
        kktsim::Simulator fresh;
        PacedLine line(fresh.startPty(p));
        const int fd = open(line.hostPath().c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) {
            state.SkipWithError("cannot open the replay's line");
            return;
        }
        makeRaw(fd);
        bool ok = replay(fd, steps, 0, firstStep);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto start = Clock::now();
        ok = ok && replay(fd, steps, firstStep, lastStep);
        const Clock::duration replayTime = Clock::now() - start;
        close(fd);
        if (!ok) {
            state.SkipWithError("the replay's answers fell short");
            return;
        }

        const double wire = static_cast<double>(bytes) * std::chrono::duration<double>(byteTime).count();
        const double driver = std::chrono::duration<double>(driverTime).count();
        const double bare = std::chrono::duration<double>(replayTime).count();
        state.counters["bytes_per_receipt"] = static_cast<double>(bytes) / receipts;
        state.counters["wire_ms"] = wire / receipts * 1e3;
        state.counters["driver_ms"] = driver / receipts * 1e3;
        state.counters["replay_ms"] = bare / receipts * 1e3;
        state.counters["driver_to_wire"] = driver / wire;
        state.counters["replay_to_wire"] = bare / wire;
        state.counters["driver_to_replay"] = driver / bare;
    }
}

void BM_PacedReceiptV1(benchmark::State& state) { BM_PacedReceipt(state, kktsim::Protocol::V1); }
void BM_PacedReceiptV2(benchmark::State& state) { BM_PacedReceipt(state, kktsim::Protocol::V2); }

// Positions per receipt, receipts per run; one run per repetition.
BENCHMARK(BM_PacedReceiptV1)->Args({1, 20})->Args({10, 5})->Args({100, 2})->Iterations(1)->Repetitions(3)
    ->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacedReceiptV2)->Args({1, 20})->Args({10, 5})->Args({100, 2})->Iterations(1)->Repetitions(3)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
