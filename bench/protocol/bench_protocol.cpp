// Commands per second for the short status (0x10) over loopback TCP against
// the simulator: through the driver's protocols, and through a bare socket
// client that sends the same request bytes and reads the same answer bytes.
// The ratio of the two shows the driver's own share of a round trip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "core/commands/command.hpp"
#include "core/protocol/connection_parameters.hpp"
#include "core/protocol/frame_v2.hpp"
#include "sim/simulator.hpp"

namespace {

using Status = quenor::TemplatePasswordCommand<0x10, quenor::BaseOperatorNumberResponse>;
using Bytes = std::vector<uint8_t>;
namespace asio = boost::asio;

void driver(benchmark::State& state, kktsim::Protocol p)
{
    kktsim::Simulator sim;
    const uint16_t port = sim.startTcp(p);
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(port) + "?timeout=5000" +
                            (p == kktsim::Protocol::V2 ? "&protocol=v2" : "");
    auto protocol = quenor::getProtocolFromString(uri, quenor::createIoLayer(uri));
    if (!protocol->connect()) {
        state.SkipWithError("connect failed");
        return;
    }
    for (auto _ : state) {
        const auto reply = protocol->execute(Status(30));
        if (reply.result != 0) {
            state.SkipWithError("command failed");
            break;
        }
        benchmark::DoNotOptimize(reply.operatorNumber);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void readExactly(asio::ip::tcp::socket& socket, uint8_t* data, std::size_t n)
{
    asio::read(socket, asio::buffer(data, n));
}

uint16_t crc16(const Bytes& d)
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

void raw(benchmark::State& state, kktsim::Protocol p)
{
    kktsim::Simulator sim;
    const uint16_t port = sim.startTcp(p);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    socket.set_option(asio::ip::tcp::no_delay(true));
    uint8_t buffer[512];
    if (p == kktsim::Protocol::V1) {
        const uint8_t enq = 0x05;
        asio::write(socket, asio::buffer(&enq, 1));
        readExactly(socket, buffer, 1); // NAK
        const Bytes request = {0x02, 0x05, 0x10, 0x1E, 0x00, 0x00, 0x00, 0x0B};
        const uint8_t ack = 0x06;
        for (auto _ : state) {
            asio::write(socket, asio::buffer(request));
            readExactly(socket, buffer, 3); // ACK STX LEN
            readExactly(socket, buffer + 3, buffer[2] + 1u);
            asio::write(socket, asio::buffer(&ack, 1));
        }
    } else {
        uint16_t number = 1;
        const Bytes handshake = {0x8F, 0x00, 0x00, 0x0F, 0x1D};
        asio::write(socket, asio::buffer(handshake));
        // Reads exactly the raw bytes still missing (at least one per
        // unescaped byte), unescaping as they come.
        auto readPacket = [&]() -> uint16_t {
            uint8_t b = 0;
            do {
                readExactly(socket, &b, 1);
            } while (b != 0x8F);
            Bytes content;
            bool escape = false;
            std::size_t target = 4;
            while (content.size() < target) {
                const std::size_t want = target - content.size();
                readExactly(socket, buffer, want);
                for (std::size_t i = 0; i < want; ++i) {
                    if (escape) {
                        content.push_back(buffer[i] == 0x81 ? 0x8F : 0x9F);
                        escape = false;
                    } else if (buffer[i] == 0x9F) {
                        escape = true;
                    } else {
                        content.push_back(buffer[i]);
                    }
                }
                if (content.size() >= 2) {
                    target = 4u + (content[0] | (content[1] << 8));
                }
            }
            return static_cast<uint16_t>(content[2] | (content[3] << 8));
        };
        number = static_cast<uint16_t>(readPacket() + 1);
        for (auto _ : state) {
            const Bytes content = {0x07, 0x00, static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                                   0x10, 0x1E, 0x00, 0x00, 0x00};
            Bytes packet{0x8F};
            for (uint8_t b : content) {
                pushEscaped(packet, b);
            }
            const uint16_t c = crc16(content);
            pushEscaped(packet, static_cast<uint8_t>(c));
            pushEscaped(packet, static_cast<uint8_t>(c >> 8));
            asio::write(socket, asio::buffer(packet));
            number = static_cast<uint16_t>(readPacket() + 1);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_DriverV1(benchmark::State& state) { driver(state, kktsim::Protocol::V1); }
void BM_RawSocketV1(benchmark::State& state) { raw(state, kktsim::Protocol::V1); }
void BM_DriverV2(benchmark::State& state) { driver(state, kktsim::Protocol::V2); }
void BM_RawSocketV2(benchmark::State& state) { raw(state, kktsim::Protocol::V2); }

// Round trips share the machine with everything else running: the minimum
// over repetitions is the steadiest figure for comparing the two clients.
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_DriverV1)->UseRealTime()->ComputeStatistics("min", minimum);
BENCHMARK(BM_RawSocketV1)->UseRealTime()->ComputeStatistics("min", minimum);
BENCHMARK(BM_DriverV2)->UseRealTime()->ComputeStatistics("min", minimum);
BENCHMARK(BM_RawSocketV2)->UseRealTime()->ComputeStatistics("min", minimum);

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
