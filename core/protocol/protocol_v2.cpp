#include "core/protocol/protocol_v2.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "toolkit/log/logging.hpp"

namespace quenor {

ProtocolV2::ProtocolV2(std::unique_ptr<ostrel::IoLayer> io)
    : PrinterProtocol(std::move(io), ostrel::getLogger(fmt::format("ProtocolV2_{}", static_cast<const void*>(this))),
                      bufferSizeV2)
{
}

ProtocolV2::~ProtocolV2() { disconnect(); }

int64_t ProtocolV2::limitIoTo(const Deadline& deadline)
{
    // Each wait is bounded by what is left of the command's budget, so no
    // command outlives it by a whole stream timeout.
    const int64_t left = deadline.remaining();
    io_->setTimeout(left < timeout() ? left : timeout());
    return left;
}

bool ProtocolV2::connectImpl()
{
    const int64_t budget = withinLimit(timeout());
    Deadline deadline(budget);
    io_->setTimeout(budget);
    if (!io_->open()) {
        return false;
    }
    for (bool first = true; !deadline.expired(); first = false) {
        if (!first) {
            io_->clear();
        }
        if (!io_->isOpen()) {
            return false;
        }
        if (sync()) {
            return true;
        }
    }
    logger_->error("can't synchronize packets in {}ms. stopping...", deadline.elapsed());
    return false;
}

namespace {

// Content of a packet: LEN (2), packet number (2), body.
constexpr std::size_t bodyInContent = 4;

// The packet for `content` with the dump ranges of `bodySecrets`: each secret
// and the CRC after them are shown as the masks of their unescaped bytes, so
// the dump looks the same whichever of their bytes needed escaping.
void packetWithSecrets(std::vector<uint8_t>& packet, const uint8_t* content, std::size_t size,
                       const BodyRanges& bodySecrets, ostrel::SecretRanges& secrets, PacketSpans& spans)
{
    ByteSpans& inContent = spans.inContent;
    inContent.clear();
    for (const auto& [offset, length] : bodySecrets) {
        if (bodyInContent + offset < size) {
            inContent.emplace_back(bodyInContent + offset, std::min(length, size - bodyInContent - offset));
        }
    }
    ByteSpans& mapped = spans.mapped;
    buildV2Packet(packet, content, size, inContent, &mapped);
    secrets.clear();
    for (std::size_t i = 0; i < mapped.size(); ++i) {
        const std::size_t shown = i < inContent.size() ? inContent[i].second : 2;
        secrets.emplace_back(mapped[i].first, mapped[i].second, shown);
    }
}

} // namespace

bool ProtocolV2::writeAll(const std::vector<uint8_t>& packet, const ostrel::SecretRanges& secrets,
                          const Deadline& deadline)
{
    std::size_t sent = 0;
    while (sent < packet.size()) {
        limitIoTo(deadline);
        const int64_t n = writeFrom(packet.data(), packet.size(), sent, secrets);
        if (n < 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
        if (sent < packet.size() && deadline.expired()) {
            return false;
        }
    }
    return true;
}

bool ProtocolV2::sync()
{
    const BaseCommand handshake(0);
    BaseResponse response;
    response.result = -1;
    response.code = 0;
    LentStream lent(commandBuffer(), bufferSize());
    ByteStream& stream = *lent;
    ExchangeContext context(handshake, this, response, Deadline(withinLimit(lockedTimeoutForCommand(0))), &stream);
    stream.reset(false);
    const StoredTimeoutScope budget(*this, context.deadline.budget());
    replySecrets_.clear();
    static const std::vector<uint8_t> packet = {v2::START, 0x00, 0x00, 0x0F, 0x1D};
    if (!writeAll(packet, {}, context.deadline)) {
        return false;
    }
    response.result = receive(-1, context);
    return response.result == 0;
}

int32_t ProtocolV2::receive(int32_t expected, ExchangeContext& context)
{
    const Deadline& deadline = context.deadline;
    ByteStream& stream = *context.stream;
    auto& storage = stream.storage();
    V2PacketAssembler assembler(storage.data(), storage.size());
    // A reply that carries a secret, or may be a late one that does, is
    // dumped once, whole and masked.
    const bool holdDump = !replySecrets_.empty() || lateSecretsPending();
    HeldReplyDump held(*io_, holdDump);
    // Since a packet that was not the answer: the answer is expected to follow
    // within the guard, or the device may have answered the wrong request.
    std::optional<Deadline> quiet;
    for (;;) {
        const std::size_t want = assembler.want();
        if (want == 0) {
            return -1;
        }
        if (limitIoTo(deadline) <= 0 && assembler.started()) {
            return -1;
        }
        if (quiet && !assembler.started()) {
            if (quiet->expired()) {
                // Asked again: the device answers a repeated request again
                // without running it twice.
                return -1;
            }
            io_->setTimeout(std::min(quiet->remaining(), deadline.remaining()));
        }
        const int64_t n = io_->read(assembler.readPointer(), want);
        if (n < 0) {
            return -1;
        }
        const auto status = assembler.accept(static_cast<std::size_t>(n));
        if (status == V2PacketAssembler::Status::Invalid) {
            return -1;
        }
        if (status == V2PacketAssembler::Status::Packet) {
            const std::size_t length = assembler.length();
            const uint8_t* body = storage.data() + 1 + bodyInContent;
            const std::size_t bodyLength = length >= 2 ? length - 2 : 0;
            const std::optional<uint16_t> echoed = echoedCode(body, bodyLength);
            // The hand-shake takes any packet; a command only the answer
            // with its own number and code.
            const bool own =
                expected == -1 || (assembler.number() == expected && echoed == context.command.code);
            if (held.holding()) {
                // The same bytes as received: escaping is fixed by the content.
                ostrel::SecretRanges secrets;
                std::vector<uint8_t> shown;
                PacketSpans spans;
                packetWithSecrets(shown, storage.data() + 1, 2 + length,
                                  answerSecrets(body, bodyLength, own ? replySecrets_ : BodyRanges{}), secrets,
                                  spans);
                held.release(shown.data(), shown.size(), secrets);
            }
            if (!own) {
                // An answer to an earlier request, come late: dropped. The
                // request is not sent again for it, which would only bring
                // one more answer for a later command to drop, unless the line
                // then stays quiet. The packet number goes on from this
                // command's own.
                logger_->warn("answer {} to {:02X} dropped while waiting for answer {} to {:02X}", assembler.number(),
                              echoed.value_or(0), expected, context.command.code);
                assembler = V2PacketAssembler(storage.data(), storage.size());
                quiet.emplace(settleGuard());
                if (holdDump) {
                    held.hold();
                }
                continue;
            }
            stream.seekRead(0);
            stream.seekEnd(3 + length);
            stream.seekRead(5);
            packetNumber_ = static_cast<uint16_t>(assembler.number() + 1);
            answeredCode_ = echoed;
            return 0;
        }
        if (!assembler.started() && (deadline.expired() || !io_->isOpen())) {
            return -1;
        }
        if (n == 0 && deadline.expired()) {
            return -1;
        }
    }
}

int32_t ProtocolV2::exchange(const BaseCommand& command, ExchangeContext& context)
{
    if (!command.isValid(context_)) {
        return 51;
    }
    // The unescaped packet and the packet itself are built in buffers kept
    // from the previous command.
    LentStream lentContent(contentBuffer_, 0);
    ByteStream& content = *lentContent;
    content.reset(false);
    const uint8_t header[4] = {0, 0, 0, 0};
    content.write(header, sizeof header);
    command.serialize(content, context_);
    const std::size_t n = content.endPosition();
    if (n - bodyInContent > maxBodyLength()) {
        logger_->error("too large data to transfer asked {} while max {}", n - bodyInContent, maxBodyLength());
        return requestTooLong;
    }
    content.seekEnd(0);
    content.writeInt(static_cast<uint16_t>(n - 2), 2);
    content.writeInt(packetNumber_, 2);
    content.seekEnd(n);
    const uint16_t number = packetNumber_;

    const uint8_t* body = content.storage().data() + bodyInContent;
    KeptRoom<ostrel::SecretRanges> keptSecrets(requestDumpSecrets_);
    ostrel::SecretRanges& secrets = *keptSecrets;
    LentStream lentPacket(packetBuffer_, 0);
    std::vector<uint8_t>& packet = lentPacket->storage();
    // What the dump would mask matters only while the dump is written.
    if (io_->dumpsTraffic()) {
        KeptRoom<BodyRanges> keptBodySecrets(requestBodySecrets_);
        KeptRoom<PacketSpans> keptSpans(packetSpans_);
        requestSecrets(*keptBodySecrets, command, body, n - bodyInContent);
        packetWithSecrets(packet, content.storage().data(), n, *keptBodySecrets, secrets, *keptSpans);
        replySecrets_ = replySecrets(body, n - bodyInContent);
    } else {
        buildV2Packet(packet, content.storage().data(), n);
        replySecrets_.clear();
    }

    const Deadline& deadline = context.deadline;
    answeredCode_.reset();
    const auto settle = [&](bool answered) {
        settleLateReplies(command.code, true, replySecrets_, answered ? answeredCode_ : std::nullopt);
    };
    for (;;) {
        if (!writeAll(packet, secrets, deadline)) {
            break;
        }
        if (receive(number, context) == 0) {
            settle(true);
            return 0;
        }
        if (deadline.expired()) {
            break;
        }
    }
    settle(false);
    // The device may yet answer this request, and it takes a repeated number
    // for a repeated request: the next command must not carry this one's number.
    if (packetNumber_ == number) {
        packetNumber_ = static_cast<uint16_t>(number + 1);
    }
    return -1;
}

} // namespace quenor
