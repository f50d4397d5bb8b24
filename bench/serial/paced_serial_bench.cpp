// Receipts over a serial line paced like a real one: the simulator serves a
// pseudo-terminal as a 115200-baud line (each byte 86.8 us on the wire, each
// direction on its own; a request counts as received when its last byte has
// arrived, and the answer leaves byte by byte on that schedule), answers at
// once otherwise, and the driver opens the other end as a serial port.
// Reported per receipt: the driver's real time, the wire time of every byte
// both sides sent (bytes x 86.8 us), and their ratio. A driver that adds no
// idle gaps of its own stays close to 1: what is left above it is the
// driver's and the simulator's work and their wake-ups between the frames.
// As a floor, a bare client then sends the same requests to a fresh simulator
// on a fresh line and reads the same answers: the driver's time against the
// bare client's shows what the driver adds beyond the line and the rig.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/commands/native_fiscal_printer.hpp"
#include "core/protocol/connection_parameters.hpp"
#include "sim/framing.hpp"
#include "sim/simulator.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t baud = 115200;
constexpr double byteSeconds = 10.0 / baud;

uint64_t lineBytes(const kktsim::Simulator& sim)
{
    const kktsim::LineTraffic traffic = sim.traffic();
    return traffic.received + traffic.sent;
}

// What a bare client writes for one command and how many bytes it reads back.
struct Step {
    kktsim::Bytes sent;
    std::size_t answered = 0;
};

// The commands the device received, as a bare client would exchange them: V1
// the frame (with the host's ACK of the previous answer before it) and ACK +
// the answer frame; V2 the packet and the answer packet.
std::vector<Step> stepsOf(const kktsim::Simulator& sim, kktsim::Protocol p)
{
    std::vector<Step> steps;
    for (const auto& record : sim.commands()) {
        Step step;
        if (p == kktsim::Protocol::V1) {
            if (!steps.empty()) {
                step.sent.push_back(0x06);
            }
            step.sent.insert(step.sent.end(), record.wire.begin(), record.wire.end());
            step.answered = kktsim::wire::v1Frame(record.reply).size() + 1;
        } else {
            step.sent = record.wire;
            step.answered = kktsim::wire::v2Packet(record.packetNumber, record.reply).size();
        }
        steps.push_back(std::move(step));
    }
    return steps;
}

// Writes each step's bytes to `fd` and reads back as many as the device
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

// The bare client's time for steps [first, last) on a fresh paced line, the
// steps before them replayed untimed; negative when the replay fails.
double replayTime(kktsim::Protocol p, const std::vector<Step>& steps, std::size_t first, std::size_t last)
{
    kktsim::DeviceConfig config;
    config.lineBaud = baud;
    kktsim::Simulator sim(config);
    const std::string path = sim.startPty(p);
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    bool ok = replay(fd, steps, 0, first);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = Clock::now();
    ok = ok && replay(fd, steps, first, last);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    return ok ? seconds : -1;
}

void BM_PacedReceipt(benchmark::State& state, kktsim::Protocol p)
{
    const int positions = static_cast<int>(state.range(0));
    const int receipts = static_cast<int>(state.range(1));
    for (auto _ : state) {
        kktsim::DeviceConfig config;
        config.lineBaud = baud;
        kktsim::Simulator sim(config);
        std::string path;
        try {
            path = sim.startPty(p);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        const std::string uri = "serial://" + path + "?baudrate=115200&timeout=5000" +
                                (p == kktsim::Protocol::V2 ? "&protocol=v2" : "");
        quenor::NativeFiscalPrinter printer(quenor::getProtocolFromString(uri, quenor::createIoLayer(uri)), false);
        if (printer.open().result != 0 || (printer.setPassword(1), printer.openShift().result != 0)) {
            state.SkipWithError("the register did not open a shift");
            return;
        }
        std::array<uint64_t, 16> payments{};
        payments[0] = 100u * static_cast<uint64_t>(positions);
        const std::array<uint64_t, 10> taxes{};
        // Whatever the opening left on the line has passed.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t bytesBefore = lineBytes(sim);
        const std::size_t firstStep = sim.commands().size();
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
        const double driver = std::chrono::duration<double>(Clock::now() - start).count();
        // The last acknowledgement reaches the device after the driver is done with it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t bytes = lineBytes(sim) - bytesBefore;
        const double wire = static_cast<double>(bytes) * byteSeconds;
        const std::vector<Step> steps = stepsOf(sim, p);
        const double bare = replayTime(p, steps, firstStep, steps.size());
        if (bare <= 0) {
            state.SkipWithError("the replay's answers fell short");
            return;
        }
        state.SetIterationTime(driver);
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
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacedReceiptV2)->Args({1, 20})->Args({10, 5})->Args({100, 2})->Iterations(1)->Repetitions(3)
    ->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
