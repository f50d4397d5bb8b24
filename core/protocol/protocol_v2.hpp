#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/protocol/frame_v2.hpp"
#include "core/protocol/printer_protocol.hpp"

namespace quenor {

// Room for the places of a packet's secrets while it is built.
struct PacketSpans {
    ByteSpans inContent;
    ByteSpans mapped;

    void swap(PacketSpans& other) noexcept
    {
        inContent.swap(other.inContent);
        mapped.swap(other.mapped);
    }
    void clear()
    {
        inContent.clear();
        mapped.clear();
    }
};

// Numbered packets with byte stuffing and a CRC. A request is sent again when
// its answer arrives broken, or when an answer to another request came and
// then nothing, until the budget is spent; answers to other requests are read
// and dropped.
class ProtocolV2 : public PrinterProtocol {
public:
    static constexpr std::size_t bufferSizeV2 = 131078;

    explicit ProtocolV2(std::unique_ptr<ostrel::IoLayer> io);
    ~ProtocolV2() override;

    // The hand-shake: an empty packet, answered with any packet number.
    bool sync();
    // Receives the answer to the request numbered `expected` (any packet for
    // -1, the hand-shake) into the context's stream: 0 when it came. Packets
    // answering other requests, or echoing another command's code, are
    // dropped and the read goes on; -1 for a broken packet, when the line
    // stays quiet for the settle guard after a dropped packet (the request is
    // to be sent again), or when the budget is spent first.
    int32_t receive(int32_t expected, ExchangeContext& context);

    uint16_t packetNumber() const { return packetNumber_; }
    // LEN counts the packet number too.
    std::size_t maxBodyLength() const override { return v2::maxLength - 2; }

protected:
    bool connectImpl() override;
    int32_t exchange(const BaseCommand& command, ExchangeContext& context) override;

private:
    // Sets the byte stream's timeout to what is left of `deadline` (at most
    // the stored timeout) and answers what is left (zero or less once the
    // deadline has passed).
    int64_t limitIoTo(const Deadline& deadline);
    // Writes the whole packet; false on a failure or when the deadline passes.
    bool writeAll(const std::vector<uint8_t>& packet, const ostrel::SecretRanges& secrets, const Deadline& deadline);

    uint16_t packetNumber_ = 1;
    // Secrets of the reply to the command being exchanged.
    BodyRanges replySecrets_;
    SpareBuffer contentBuffer_;
    SpareBuffer packetBuffer_;
    // Room for the secrets of a request and their places in its packet, kept
    // from one command for the next.
    ostrel::SecretRanges requestDumpSecrets_;
    BodyRanges requestBodySecrets_;
    PacketSpans packetSpans_;
    // The code echoed by the answer taken for the command being exchanged.
    std::optional<uint16_t> answeredCode_;
};

} // namespace quenor
