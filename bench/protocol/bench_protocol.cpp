// Commands per second for the short status (0x10) over loopback TCP against
// the simulator: through the driver's protocols, and through two bare socket
// clients that send the same request bytes and read the same answer bytes: a
// blocking one that reads exactly the bytes it knows it needs (the head, then
// what the head announces), and a greedy one that takes whatever has arrived
// with each receive (one receive per answer, as a rule). The ratios to them
// show the driver's own share of a round trip.
//
// BM_Rounds runs the three clients in alternating rounds in one process, so
// that the machine's mood falls on all three alike, and reports the ratios:
// wall time against the blocking client, CPU time of the calling thread
// against the greedy client, the driver's heap allocations per command, and
// how often the driver and the greedy client were preempted per command.
//
// Run once with QUENOR_LOG_FLAGS=0 and once with the flags absent (every
// diagnostic bit on, the traffic dump written to QUENOR_LOG_PATH).
//
// QUENOR_BENCH_CPUS="<client>,<device>" places the rounds' threads: the
// calling thread, where the three clients run, on the first processor, and
// every other thread (the simulators') on the second, as a device is a
// machine of its own. Without it the system places them. When client and
// device share one processor, each wake-up of the simulator can preempt the
// client, and how often it does depends on how much the client has just run:
// the scheduler's share then weighs on the ratios as much as the clients' own
// work does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#if defined(__linux__)
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "bench/support/count_allocations.hpp"
#include "core/commands/command.hpp"
#include "core/protocol/connection_parameters.hpp"
#include "core/protocol/frame_v2.hpp"
#include "sim/simulator.hpp"

namespace {

using Status = quenor::TemplatePasswordCommand<0x10, quenor::BaseOperatorNumberResponse>;
using Bytes = std::vector<uint8_t>;
namespace asio = boost::asio;
using quenor::bench::threadAllocations;

// A client of the simulator that runs status commands; `failed` tells why it
// cannot (an empty text when it can).
class Client {
public:
    virtual ~Client() = default;
    virtual bool command() = 0;
    std::string failed;
};

class DriverClient : public Client {
public:
    explicit DriverClient(kktsim::Protocol p)
    {
        const uint16_t port = sim_.startTcp(p);
        const std::string uri = "tcp://127.0.0.1:" + std::to_string(port) + "?timeout=5000" +
                                (p == kktsim::Protocol::V2 ? "&protocol=v2" : "");
        protocol_ = quenor::getProtocolFromString(uri, quenor::createIoLayer(uri));
        if (!protocol_->connect()) {
            failed = "connect failed";
        }
    }

    bool command() override
    {
        const auto reply = protocol_->execute(Status(30));
        benchmark::DoNotOptimize(reply.operatorNumber);
        return reply.result == 0;
    }

private:
    kktsim::Simulator sim_;
    std::unique_ptr<quenor::PrinterProtocol> protocol_;
};

template <typename Range>
uint16_t crc16(const Range& d)
{
    uint16_t c = 0xFFFF;
    for (uint8_t b : d) {
        c ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) {
            c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
        }
    }
    return c;
}

void pushEscaped(Bytes& out, uint8_t b)
{
    if (b == 0x8F || b == 0x9F) {
        out.push_back(0x9F);
        out.push_back(b == 0x8F ? 0x81 : 0x83);
    } else {
        out.push_back(b);
    }
}

// The V2 packet of the status command numbered `number`, into `packet`
// (whose room is reused).
void statusPacket(uint16_t number, Bytes& packet)
{
    const std::array<uint8_t, 9> content = {0x07, 0x00, static_cast<uint8_t>(number),
                                            static_cast<uint8_t>(number >> 8), 0x10, 0x1E, 0x00, 0x00, 0x00};
    packet.clear();
    packet.push_back(0x8F);
    for (uint8_t b : content) {
        pushEscaped(packet, b);
    }
    const uint16_t c = crc16(content);
    pushEscaped(packet, static_cast<uint8_t>(c));
    pushEscaped(packet, static_cast<uint8_t>(c >> 8));
}

// What the bare clients share: a socket connected to a simulator of their own.
class SocketClient : public Client {
protected:
    explicit SocketClient(kktsim::Protocol p) : protocol_(p), socket_(io_)
    {
        const uint16_t port = sim_.startTcp(p);
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        socket_.set_option(asio::ip::tcp::no_delay(true));
    }

    kktsim::Protocol protocol_;
    kktsim::Simulator sim_;
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    std::array<uint8_t, 512> buffer_{};
    uint16_t number_ = 1;
    static constexpr uint8_t enq = 0x05;
    static constexpr uint8_t ack = 0x06;
    const Bytes v1Request = {0x02, 0x05, 0x10, 0x1E, 0x00, 0x00, 0x00, 0x0B};
    const Bytes v2Handshake = {0x8F, 0x00, 0x00, 0x0F, 0x1D};
};

// Reads exactly the bytes it knows are still missing.
class BlockingClient : public SocketClient {
public:
    explicit BlockingClient(kktsim::Protocol p) : SocketClient(p)
    {
        if (p == kktsim::Protocol::V1) {
            asio::write(socket_, asio::buffer(&enq, 1));
            readExactly(buffer_.data(), 1); // NAK
        } else {
            asio::write(socket_, asio::buffer(v2Handshake));
            number_ = static_cast<uint16_t>(readPacket() + 1);
        }
    }

    bool command() override
    {
        if (protocol_ == kktsim::Protocol::V1) {
            asio::write(socket_, asio::buffer(v1Request));
            readExactly(buffer_.data(), 3); // ACK STX LEN
            readExactly(buffer_.data() + 3, buffer_[2] + 1u);
            asio::write(socket_, asio::buffer(&ack, 1));
        } else {
            Bytes packet;
            statusPacket(number_, packet);
            asio::write(socket_, asio::buffer(packet));
            number_ = static_cast<uint16_t>(readPacket() + 1);
        }
        return true;
    }

private:
    void readExactly(uint8_t* data, std::size_t n) { asio::read(socket_, asio::buffer(data, n)); }

    // Reads exactly the raw bytes still missing (at least one per unescaped
    // byte), unescaping as they come; answers the packet's number.
    uint16_t readPacket()
    {
        uint8_t b = 0;
        do {
            readExactly(&b, 1);
        } while (b != 0x8F);
        Bytes content;
        bool escape = false;
        std::size_t target = 4;
        while (content.size() < target) {
            const std::size_t want = target - content.size();
            readExactly(buffer_.data(), want);
            for (std::size_t i = 0; i < want; ++i) {
                if (escape) {
                    content.push_back(buffer_[i] == 0x81 ? 0x8F : 0x9F);
                    escape = false;
                } else if (buffer_[i] == 0x9F) {
                    escape = true;
                } else {
                    content.push_back(buffer_[i]);
                }
            }
            if (content.size() >= 2) {
                target = 4u + (content[0] | (content[1] << 8));
            }
        }
        return static_cast<uint16_t>(content[2] | (content[3] << 8));
    }
};

// Takes whatever has arrived with each receive, and receives again only while
// the answer is not complete.
class GreedyClient : public SocketClient {
public:
    explicit GreedyClient(kktsim::Protocol p) : SocketClient(p)
    {
        if (p == kktsim::Protocol::V1) {
            asio::write(socket_, asio::buffer(&enq, 1));
            receive(1); // NAK
        } else {
            asio::write(socket_, asio::buffer(v2Handshake));
            number_ = static_cast<uint16_t>(readPacket() + 1);
        }
    }

    bool command() override
    {
        if (protocol_ == kktsim::Protocol::V1) {
            socket_.send(asio::buffer(v1Request));
            std::size_t have = receive(3); // ACK STX LEN
            receive(3 + buffer_[2] + 1u, have);
            socket_.send(asio::buffer(&ack, 1));
        } else {
            statusPacket(number_, packet_);
            socket_.send(asio::buffer(packet_));
            number_ = static_cast<uint16_t>(readPacket() + 1);
        }
        return true;
    }

private:
    Bytes packet_;

    // Receives until at least `n` bytes are in the buffer; answers how many are.
    std::size_t receive(std::size_t n, std::size_t have = 0)
    {
        while (have < n) {
            have += socket_.receive(asio::buffer(buffer_.data() + have, buffer_.size() - have));
        }
        return have;
    }

    // Unescapes what has come so far, in place of nothing (it only counts
    // and keeps the head), and receives again until the announced length is in.
    uint16_t readPacket()
    {
        std::size_t have = 0;
        for (;;) {
            have = receive(have + 1, have);
            std::array<uint8_t, 4> head{};
            std::size_t count = 0;
            bool escape = false;
            bool started = false;
            for (std::size_t i = 0; i < have; ++i) {
                uint8_t b = buffer_[i];
                if (!started) {
                    started = b == 0x8F;
                    continue;
                }
                if (escape) {
                    b = b == 0x81 ? 0x8F : 0x9F;
                    escape = false;
                } else if (b == 0x9F) {
                    escape = true;
                    continue;
                }
                if (count < head.size()) {
                    head[count] = b;
                }
                ++count;
            }
            if (count >= 4 && count >= 4u + (head[0] | (head[1] << 8))) {
                return static_cast<uint16_t>(head[2] | (head[3] << 8));
            }
        }
    }
};

template <typename Kind>
void run(benchmark::State& state, kktsim::Protocol p)
{
    Kind client(p);
    if (!client.failed.empty()) {
        state.SkipWithError(client.failed.c_str());
        return;
    }
    for (auto _ : state) {
        if (!client.command()) {
            state.SkipWithError("command failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_DriverV1(benchmark::State& state) { run<DriverClient>(state, kktsim::Protocol::V1); }
void BM_RawSocketV1(benchmark::State& state) { run<BlockingClient>(state, kktsim::Protocol::V1); }
void BM_GreedySocketV1(benchmark::State& state) { run<GreedyClient>(state, kktsim::Protocol::V1); }
void BM_DriverV2(benchmark::State& state) { run<DriverClient>(state, kktsim::Protocol::V2); }
void BM_RawSocketV2(benchmark::State& state) { run<BlockingClient>(state, kktsim::Protocol::V2); }
void BM_GreedySocketV2(benchmark::State& state) { run<GreedyClient>(state, kktsim::Protocol::V2); }

// Round trips share the machine with everything else running: the minimum
// over repetitions is the steadiest figure for comparing the clients.
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_DriverV1)->UseRealTime()->ComputeStatistics("min", minimum);
BENCHMARK(BM_RawSocketV1)->UseRealTime()->ComputeStatistics("min", minimum);
BENCHMARK(BM_GreedySocketV1)->UseRealTime()->ComputeStatistics("min", minimum);
BENCHMARK(BM_DriverV2)->UseRealTime()->ComputeStatistics("min", minimum);
BENCHMARK(BM_RawSocketV2)->UseRealTime()->ComputeStatistics("min", minimum);
BENCHMARK(BM_GreedySocketV2)->UseRealTime()->ComputeStatistics("min", minimum);

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// How often the calling thread has been preempted so far (0 where unknown).
double involuntarySwitches()
{
#if defined(__linux__)
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) == 0) {
        return static_cast<double>(usage.ru_nivcsw);
    }
#endif
    return 0;
}

// Places the calling thread and the process's other threads as `cpus`
// ("<client>,<device>", see the top of this file) asks; false when it cannot
// be followed.
bool placeClientAndDevice([[maybe_unused]] const char* cpus)
{
#if defined(__linux__)
    int client = -1;
    int device = -1;
    if (std::sscanf(cpus, "%d,%d", &client, &device) != 2 || client < 0 || device < 0 || client >= CPU_SETSIZE ||
        device >= CPU_SETSIZE) {
        return false;
    }
    cpu_set_t clientSet;
    CPU_ZERO(&clientSet);
    CPU_SET(client, &clientSet);
    cpu_set_t deviceSet;
    CPU_ZERO(&deviceSet);
    CPU_SET(device, &deviceSet);
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return false;
    }
    bool placed = true;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const auto tid = static_cast<pid_t>(std::atoi(entry->d_name));
        const cpu_set_t& set = tid == self ? clientSet : deviceSet;
        placed = ::sched_setaffinity(tid, sizeof set, &set) == 0 && placed;
    }
    ::closedir(tasks);
    return placed;
#else
    return false;
#endif
}

// The three clients in alternating rounds of `commandsPerRound` commands each
// (each iteration is one round of each). The figures per command are the
// minimum over the rounds of each client: the round least disturbed by the
// rest of the machine.
void BM_Rounds(benchmark::State& state, kktsim::Protocol p)
{
    constexpr int commandsPerRound = 200;
    DriverClient driver(p);
    BlockingClient blocking(p);
    GreedyClient greedy(p);
    if (!driver.failed.empty()) {
        state.SkipWithError(driver.failed.c_str());
        return;
    }
    // The simulators' threads exist now: each client has started its own.
    if (const char* cpus = std::getenv("QUENOR_BENCH_CPUS"); cpus != nullptr && !placeClientAndDevice(cpus)) {
        state.SkipWithError("QUENOR_BENCH_CPUS could not be followed");
        return;
    }
    std::array<Client*, 3> clients{&driver, &blocking, &greedy};
    std::array<double, 3> wall{1e9, 1e9, 1e9};
    std::array<double, 3> cpu{1e9, 1e9, 1e9};
    std::array<double, 3> preempted{0, 0, 0};
    uint64_t allocations = 0;
    uint64_t driverCommands = 0;
    uint64_t round = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < clients.size(); ++k) {
            // The order turns each round, so that no client always follows the same one.
            const std::size_t i = (k + round) % clients.size();
            const uint64_t allocationsBefore = threadAllocations();
            const double wallBefore = wallSeconds();
            const double cpuBefore = threadCpuSeconds();
            const double preemptedBefore = involuntarySwitches();
            for (int n = 0; n < commandsPerRound; ++n) {
                if (!clients[i]->command()) {
                    state.SkipWithError("command failed");
                    return;
                }
            }
            cpu[i] = std::min(cpu[i], (threadCpuSeconds() - cpuBefore) / commandsPerRound);
            preempted[i] += involuntarySwitches() - preemptedBefore;
            wall[i] = std::min(wall[i], (wallSeconds() - wallBefore) / commandsPerRound);
            if (i == 0) {
                allocations += threadAllocations() - allocationsBefore;
                driverCommands += commandsPerRound;
            }
        }
        ++round;
    }
    state.counters["driver_wall_us"] = wall[0] * 1e6;
    state.counters["blocking_wall_us"] = wall[1] * 1e6;
    state.counters["greedy_wall_us"] = wall[2] * 1e6;
    state.counters["driver_cpu_us"] = cpu[0] * 1e6;
    state.counters["greedy_cpu_us"] = cpu[2] * 1e6;
    state.counters["wall_vs_blocking"] = wall[0] / wall[1];
    state.counters["wall_vs_greedy"] = wall[0] / wall[2];
    state.counters["cpu_vs_greedy"] = cpu[0] / cpu[2];
    // Preemptions per command: what the placement of the threads costs each client.
    state.counters["driver_preempted"] = preempted[0] / static_cast<double>(driverCommands);
    state.counters["greedy_preempted"] = preempted[2] / static_cast<double>(driverCommands);
    state.counters["allocs_per_command"] = static_cast<double>(allocations) / static_cast<double>(driverCommands);
}

void BM_RoundsV1(benchmark::State& state) { BM_Rounds(state, kktsim::Protocol::V1); }
void BM_RoundsV2(benchmark::State& state) { BM_Rounds(state, kktsim::Protocol::V2); }

BENCHMARK(BM_RoundsV1)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundsV2)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

// The framing work alone, without I/O.
void BM_FrameV2(benchmark::State& state)
{
    const Bytes content = {0x07, 0x00, 0x01, 0x00, 0x10, 0x1E, 0x00, 0x00, 0x00};
    for (auto _ : state) {
        const quenor::ByteSpans secrets{{5, 4}};
        quenor::ByteSpans mapped;
        auto packet = quenor::buildV2Packet(content.data(), content.size(), secrets, &mapped);
        benchmark::DoNotOptimize(packet.data());
    }
}
BENCHMARK(BM_FrameV2);

} // namespace

namespace {

// The per-command buffer of each protocol.
void BM_CommandBuffer(benchmark::State& state)
{
    for (auto _ : state) {
        ByteStream stream(static_cast<std::size_t>(state.range(0)));
        stream.reset(false);
        benchmark::DoNotOptimize(stream.storage().data());
    }
}
BENCHMARK(BM_CommandBuffer)->Arg(384)->Arg(131078);

} // namespace
