// Arbitrary answer bytes through both protocols' decoders and their receive
// loops over a scripted stream: never a crash, never a read outside the
// answer, always over by the command's deadline. Built a second time with the
// decoders only, which runs thousands of times faster.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <algorithm>
#include <memory>
#include <vector>

#include "core/commands/command.hpp"
#include "core/protocol/frame_v1.hpp"
#include "core/protocol/frame_v2.hpp"
#include "core/protocol/protocol_v1.hpp"
#include "core/protocol/protocol_v2.hpp"
#include "toolkit/io/testing/scripted_io.hpp"

namespace {

using Status = quenor::TemplatePasswordCommand<0x11, quenor::BaseOperatorDocumentNumberResponse>;

void decoders(const uint8_t* data, std::size_t size)
{
    for (bool plain : {false, true}) {
        for (std::size_t n = 0; n <= size; ++n) {
            const auto s = quenor::decodeV1Answer(data, n, plain);
            if (s.kind == quenor::V1AnswerStatus::Frame || s.kind == quenor::V1AnswerStatus::BadChecksum) {
                if (s.bodyOffset + s.bodyLength > n) {
                    std::abort();
                }
            }
        }
    }
    std::vector<uint8_t> copy(data, data + size);
    quenor::unstuffBytes(copy.data(), copy.data() + copy.size());

    // What the device owes, through any order of requests and replies.
    quenor::V1Owed owed;
    for (std::size_t i = 0; i < size; ++i) {
        switch (data[i] % 5) {
        case 0: owed.asked(quenor::V1Owed::Kind::Answer); break;
        case 1: owed.asked(quenor::V1Owed::Kind::EnqReply); break;
        case 2: owed.nakArrived(); break;
        case 3: owed.frameArrived(); break;
        default: owed.clear(); break;
        }
        if (owed.size() > quenor::V1Owed::capacity || (owed.empty() && owed.answerOwed())) {
            std::abort();
        }
    }

    // Feed the assembler in chunks of the sizes it asks for.
    std::vector<uint8_t> buffer(512);
    quenor::V2PacketAssembler assembler(buffer.data(), buffer.size());
    std::size_t offset = 0;
    while (offset < size) {
        const std::size_t want = assembler.want();
        if (want == 0) {
            break;
        }
        const std::size_t n = want < size - offset ? want : size - offset;
        std::copy(data + offset, data + offset + n, assembler.readPointer());
        offset += n;
        const auto status = assembler.accept(n);
        if (status == quenor::V2PacketAssembler::Status::Packet) {
            if (assembler.length() < 2 || assembler.length() + 5 > buffer.size()) {
                std::abort();
            }
            break;
        }
        if (status == quenor::V2PacketAssembler::Status::Invalid) {
            break;
        }
    }
}

template <typename Protocol>
void throughProtocol(const uint8_t* data, std::size_t size, bool plain)
{
    auto owned = std::make_unique<ostrel::testing::ScriptedIoLayer>(false, false);
    auto* io = owned.get();
    Protocol protocol(std::move(owned));
    protocol.setTimeout(3);
    if constexpr (std::is_same_v<Protocol, quenor::ProtocolV1>) {
        protocol.setAckTimeout(3);
        protocol.setPlainTransferMode(plain);
        io->feed({0x15});
    } else {
        // A hand-shake answer with packet number 1.
        io->feed({0x8F, 0x02, 0x00, 0x01, 0x00, 0x99, 0x5A});
    }
    if (!protocol.connect()) {
        return;
    }
    io->feed(std::vector<uint8_t>(data, data + size));
    // The second command reads what the first left, after a hand-shake over
    // it when the first did not take its answer.
    for (int command = 0; command < 2; ++command) {
        const auto start = std::chrono::steady_clock::now();
        protocol.execute(Status(30));
        // A hang, not a slow run: a campaign at low priority on a busy machine
        // once waited a second for the processor with a 3 ms budget.
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(5000)) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size > 4096) {
        return 0;
    }
    decoders(data, size);
#if !defined(QUENOR_FUZZ_DECODERS_ONLY)
    if (size > 0) {
        const uint8_t selector = data[0];
        ++data;
        --size;
        switch (selector % 3) {
        case 0:
            throughProtocol<quenor::ProtocolV1>(data, size, false);
            break;
        case 1:
            throughProtocol<quenor::ProtocolV1>(data, size, true);
            break;
        default:
            throughProtocol<quenor::ProtocolV2>(data, size, false);
            break;
        }
    }
#endif
    return 0;
}
