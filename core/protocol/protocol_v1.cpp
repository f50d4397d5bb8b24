#include "core/protocol/protocol_v1.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "toolkit/log/logging.hpp"

namespace quenor {

ProtocolV1::ProtocolV1(std::unique_ptr<ostrel::IoLayer> io)
    : PrinterProtocol(std::move(io), ostrel::getLogger(fmt::format("ProtocolV1_{}", static_cast<const void*>(this))),
                      bufferSizeV1)
{
}

ProtocolV1::~ProtocolV1() { disconnect(); }

void ProtocolV1::setAckTimeout(int64_t milliseconds)
{
    // An ACK timeout equal to the command timeout, which is what a URI
    // without ack_timeout gives, is no separate ACK timeout: a command with a
    // longer budget of its own (a shift opening, QUENOR_CMD_TIMEOUTS) keeps it
    // whole instead of being cut to the URI's timeout.
    ackTimeoutApplies_ = milliseconds != timeout();
    if (milliseconds == ackTimeout_) {
        return;
    }
    ackTimeout_ = milliseconds;
    if (timeout() < milliseconds) {
        logger_->warn("ACK timeout > timeout");
    }
    if (milliseconds < 1000) {
        logger_->warn("ack_timeout too short <1 second");
    }
}

void ProtocolV1::setPlainTransferActive(bool on)
{
    if (on != plainTransferActive_) {
        plainTransferActive_ = on;
        logger_->info("plain transfer mode {}", on ? "enabled" : "disabled");
    }
}

void ProtocolV1::setPlainTransferMode(bool on)
{
    plainTransferForced_ = on;
    setPlainTransferActive(on);
}

int64_t ProtocolV1::limitIoTo(const Deadline& deadline)
{
    const int64_t left = deadline.remaining();
    io_->setTimeout(left);
    return left;
}

ostrel::SecretRanges ProtocolV1::frameSecrets(const BodyRanges& secrets, std::size_t bodyOffset, std::size_t bodyLength,
                                              bool withChecksum)
{
    ostrel::SecretRanges ranges;
    frameSecrets(ranges, secrets, bodyOffset, bodyLength, withChecksum);
    return ranges;
}

void ProtocolV1::frameSecrets(ostrel::SecretRanges& ranges, const BodyRanges& secrets, std::size_t bodyOffset,
                              std::size_t bodyLength, bool withChecksum)
{
    ranges.clear();
    for (const auto& [offset, length] : secrets) {
        if (offset < bodyLength) {
            ranges.emplace_back(bodyOffset + offset, std::min(length, bodyLength - offset));
        }
    }
    // The LRC is the XOR of the body: beside a masked password it would give
    // the password's XOR away.
    if (!ranges.empty() && withChecksum) {
        ranges.emplace_back(bodyOffset + bodyLength, 1);
    }
}

bool ProtocolV1::writeControl(uint8_t byte, const Deadline& deadline)
{
    for (;;) {
        limitIoTo(deadline);
        const int64_t n = io_->write(&byte, 1);
        if (n < 0) {
            return false;
        }
        if (n == 1) {
            return true;
        }
        if (deadline.expired()) {
            return false;
        }
    }
}

bool ProtocolV1::connectImpl()
{
    const int64_t budget = withinLimit(timeout());
    Deadline deadline(budget);
    io_->setTimeout(budget);
    // A forced plain transfer is a property of the connection, not of one
    // session: a reconnect must not fall back to framed mode the device is not in.
    if (plainTransferForced_) {
        setPlainTransferActive(true);
    }
    // A new connection: nothing asked on it is owed yet.
    owed_.clear();
    if (!io_->open()) {
        synchronised_ = false;
        return false;
    }
    for (bool first = true;; first = false) {
        if (!first) {
            io_->clear();
            owed_.clear();
        }
        if (!io_->isOpen()) {
            synchronised_ = false;
            return false;
        }
        if (sync(deadline)) {
            synchronised_ = true;
            return true;
        }
        synchronised_ = false;
        if (deadline.expired()) {
            logger_->error("can't get NAK in {}ms. stopping...", deadline.elapsed());
            return false;
        }
    }
}

void ProtocolV1::onConnected()
{
    if (plainTransferRequested_) {
        switchToPlainTransfer();
    }
}

void ProtocolV1::disconnectImpl()
{
    PrinterProtocol::disconnectImpl();
    plainTransferActive_ = false;
}

bool ProtocolV1::switchToPlainTransfer()
{
    logger_->info("trying to switch to plain transfer");
    if (!io_->isPlainTransferSupported()) {
        logger_->error("plain transfer does not supported by underlying IO layer");
        return false;
    }
    try {
        const auto reply = execute(PlainTransferModeOnCommand());
        if (reply.result == 0) {
            setPlainTransferActive(true);
            logger_->info("successfully switched to plain transfer mode!");
            return true;
        }
        logger_->error("failed to switch to plain transfer: {}", getErrorText(reply.result, getMessagesLanguage()));
    } catch (const std::exception& e) {
        logger_->error("failed to switch to plain transfer: {}", e.what());
    } catch (...) {
        logger_->error("failed to switch to plain transfer: {}", "unknown error");
    }
    return false;
}

bool ProtocolV1::sync(Deadline& deadline)
{
    if (plainTransferActive_) {
        return true;
    }
    uint8_t buffer[bufferSizeV1];
    std::size_t received = 0;
    std::size_t index = 0;
    // While an answer with a secret may still come, what the device sends
    // back is dumped only once it is known: a NAK as it came, a pending
    // answer masked as its command's reply, anything else not at all.
    const bool holdDump = lateSecretsPending();
    struct DumpRelease {
        ostrel::IoLayer& io;
        bool active;
        ~DumpRelease()
        {
            if (active) {
                io.releaseReadDump(nullptr, 0, {});
            }
        }
    } dropHeld{*io_, holdDump};
    if (holdDump) {
        io_->holdReadDump();
    }
    const auto dumpAs = [&](const uint8_t* bytes, std::size_t size, const ostrel::SecretRanges& secrets) {
        if (holdDump) {
            io_->releaseReadDump(bytes, size, secrets);
            io_->holdReadDump();
        }
    };
    // The hand-shake ends on the device's NAK to an ENQ once no command's
    // answer is owed any more: the device answers in order, so the answers
    // still on their way come before that NAK. Replies to earlier ENQs may
    // follow it, but they are NAKs too (the device holds no answer) and every
    // reader counts and skips them. Replies are never cleared away unread,
    // since a dropped reply could not be counted; only when nothing is owed is
    // what waits in the input something never asked for (a repeat, noise).
    if (owed_.empty()) {
        io_->clear();
    }
    bool sendEnq = true;
    // Bytes that made no reply since the last one read: taken together as
    // one reply garbled on the way.
    bool garbled = false;
    // Since the last reply of this hand-shake, once there is one: what is
    // still owed must follow within the guard, or it is taken as lost.
    std::optional<Deadline> quiet;
    bool lastWasNak = false;
    while (limitIoTo(deadline) > 0) {
        if (sendEnq) {
            const uint8_t enq = v1::ENQ;
            const int64_t n = io_->write(&enq, 1);
            if (n < 0) {
                return false;
            }
            if (n == 1) {
                owed_.asked(V1Owed::Kind::EnqReply);
                sendEnq = false;
                // The reply to a new ENQ is waited for with the whole budget.
                quiet.reset();
            }
            continue;
        }
        while (index < received && !sendEnq) {
            const uint8_t byte = buffer[index];
            if (byte == v1::NAK) {
                dumpAs(buffer + index, 1, {});
                ++index;
                owed_.nakArrived();
                quiet.emplace(settleGuard());
                lastWasNak = true;
                if (!owed_.answerOwed()) {
                    forgetLateReplies();
                    return true;
                }
                continue;
            }
            if (byte != v1::ACK && byte != v1::FILLER) {
                ++index;
                garbled = true;
                continue;
            }
            const V1AnswerStatus answer = decodeV1Answer(buffer + index, received - index, false);
            if (answer.kind == V1AnswerStatus::NeedMore) {
                break;
            }
            if (answer.kind == V1AnswerStatus::Invalid) {
                ++index;
                garbled = true;
                continue;
            }
            garbled = false;
            // An answer the device still held, or one to an earlier command:
            // acknowledged, so that the device lets go of it, and dropped. One
            // that arrived broken is not acknowledged: the device sends it
            // again when asked.
            dumpAs(buffer + index, answer.frameSize,
                   frameSecrets(answerSecrets(buffer + index + answer.bodyOffset, answer.bodyLength, {}),
                                answer.bodyOffset, answer.bodyLength, true));
            index += answer.frameSize;
            if (answer.kind == V1AnswerStatus::Frame && !writeControl(v1::ACK, deadline)) {
                return false;
            }
            owed_.frameArrived();
            quiet.emplace(settleGuard());
            lastWasNak = false;
            // Nothing more owed: ask whether the device holds anything else.
            sendEnq = owed_.empty();
        }
        if (garbled && index == received) {
            garbled = false;
            owed_.frameArrived();
            quiet.emplace(settleGuard());
            lastWasNak = false;
            sendEnq = owed_.empty();
        }
        if (sendEnq) {
            continue;
        }
        std::memmove(buffer, buffer + index, received - index);
        received -= index;
        index = 0;
        if (received == sizeof buffer) {
            // Nothing sensible fills the buffer: drop its first byte.
            index = 1;
            continue;
        }
        if (quiet) {
            if (quiet->expired()) {
                // What is still owed did not come: lost.
                owed_.clear();
                received = 0;
                if (lastWasNak) {
                    forgetLateReplies();
                    return true;
                }
                sendEnq = true;
                continue;
            }
            io_->setTimeout(std::min(quiet->remaining(), deadline.remaining()));
        }
        const int64_t n = io_->read(buffer + received, sizeof buffer - received);
        if (n < 0) {
            logger_->error("read failed");
            return false;
        }
        received += static_cast<std::size_t>(n);
    }
    return false;
}

int32_t ProtocolV1::receive(std::vector<uint8_t>& storage, ExchangeContext& context)
{
    const Deadline& deadline = context.deadline;
    ByteStream& stream = *context.stream;
    const uint16_t code = context.command.code;
    std::size_t received = 0;
    // Whether the device has begun an answer in this exchange (its own or
    // not): it is there, and the ACK timeout is met.
    bool answered = false;
    // A reply that carries a secret, or may be a late one that does, is
    // dumped once, whole and masked.
    const bool holdDump = !replySecrets_.empty() || lateSecretsPending();
    HeldReplyDump held(*io_, holdDump);
    // What the bytes read so far make: decoded again only when they change.
    V1AnswerStatus status = decodeV1Answer(storage.data(), received, plainTransferActive_);
    // The answer is given up on: the device may still send it, or the rest of
    // it. `begun`: an answer had begun and is not counted yet; what follows of
    // it is noise to the next reader.
    const auto giveUp = [&](bool begun) {
        synchronised_ = false;
        if (!plainTransferActive_ && begun) {
            owed_.frameArrived();
        }
        return -1;
    };
    const auto fail = [&] { return giveUp(status.ackSeen); };
    for (;;) {
        // A budget used up to the millisecond still gets one last read that does not wait.
        if (limitIoTo(deadline) < 0) {
            return fail();
        }
        if (ackTimeoutApplies_ && !answered && !status.ackSeen) {
            const int64_t left = ackTimeout_ - deadline.elapsed();
            if (left <= 0) {
                logger_->warn("ack timeout...stopping");
                // The device may still answer this command; without a new
                // hand-shake that answer would be taken for the next command's.
                return fail();
            }
            // The first byte's wait is bounded by the command's budget too.
            io_->setTimeout(std::min(left, deadline.remaining()));
        }
        const std::size_t want = status.need > received ? status.need - received : 1;
        if (received + want > storage.size()) {
            return fail();
        }
        const int64_t n = io_->read(storage.data() + received, want);
        if (n < 0) {
            return fail();
        }
        if (n == 0) {
            // Once the length is known the rest must follow within the budget.
            if (status.lengthKnown || deadline.expired()) {
                return fail();
            }
            continue;
        }
        received += static_cast<std::size_t>(n);
        status = decodeV1Answer(storage.data(), received, plainTransferActive_);
        switch (status.kind) {
        case V1AnswerStatus::NeedMore:
            if (deadline.expired()) {
                return fail();
            }
            continue;
        case V1AnswerStatus::Invalid: {
            if (!status.ackSeen) {
                logger_->error("only 06 or FF expected here, got {:02X}", status.badByte);
                if (status.badByte == v1::NAK) {
                    // The device's reply to an ENQ of an earlier hand-shake,
                    // or its refusal of this command's frame.
                    owed_.nakArrived();
                }
            }
            synchronised_ = false;
            // Bytes already read may hold the start of the real answer (noise
            // before it): keep them from the next possible answer start on.
            const auto canStart = [](uint8_t b) { return b == v1::ACK || b == v1::FILLER || b == v1::NAK; };
            std::size_t next = storage[0] == v1::FILLER ? 2 : 1;
            while (next < received && !canStart(storage[next])) {
                ++next;
            }
            next = std::min(next, received);
            std::memmove(storage.data(), storage.data() + next, received - next);
            received -= next;
            status = decodeV1Answer(storage.data(), received, plainTransferActive_);
            continue;
        }
        case V1AnswerStatus::BadChecksum:
            answered = true;
            owed_.frameArrived();
            if (!writeControl(v1::NAK, deadline)) {
                return giveUp(false);
            }
            // The device sends the answer again.
            owed_.asked(V1Owed::Kind::Answer);
            synchronised_ = false;
            return -11;
        case V1AnswerStatus::Frame: {
            answered = true;
            const uint8_t* body = storage.data() + status.bodyOffset;
            const std::optional<uint16_t> echoed = echoedCode(body, status.bodyLength);
            const bool own = echoed == code;
            if (held.holding()) {
                held.release(storage.data(), status.frameSize,
                             frameSecrets(answerSecrets(body, status.bodyLength, own ? replySecrets_ : BodyRanges{}),
                                          status.bodyOffset, status.bodyLength, !plainTransferActive_));
            }
            if (!plainTransferActive_) {
                // Acknowledged whoever it belongs to, or the device keeps
                // sending it. The device answers in order: its answer to this
                // command comes after everything owed before it.
                if (own) {
                    owed_.clear();
                } else {
                    owed_.frameArrived();
                }
                if (!writeControl(v1::ACK, deadline)) {
                    return giveUp(false);
                }
            }
            if (!own) {
                // An answer to an earlier command, come late: never this
                // command's, whatever its bytes.
                logger_->warn("answer to {:02X} dropped while waiting for the answer to {:02X}",
                              echoed.value_or(0), code);
                std::memmove(storage.data(), storage.data() + status.frameSize, received - status.frameSize);
                received -= status.frameSize;
                if (holdDump) {
                    held.hold();
                }
                status = decodeV1Answer(storage.data(), received, plainTransferActive_);
                continue;
            }
            answeredCode_ = echoed;
            stream.seekRead(0);
            stream.seekEnd(status.bodyOffset + status.bodyLength);
            stream.seekRead(status.bodyOffset);
            return 0;
        }
        }
    }
}

int32_t ProtocolV1::exchange(const BaseCommand& command, ExchangeContext& context)
{
    replySecrets_.clear();
    requestSent_ = false;
    answeredCode_.reset();
    const int32_t rc = exchangeFrames(command, context);
    settleLateReplies(command.code, requestSent_, replySecrets_, rc == 0 ? answeredCode_ : std::nullopt);
    return rc;
}

int32_t ProtocolV1::exchangeFrames(const BaseCommand& command, ExchangeContext& context)
{
    if (!command.isValid(context_)) {
        return 51;
    }
    const Deadline& deadline = context.deadline;
    ByteStream& stream = *context.stream;
    enum class Phase { Build, Send, Receive } phase = Phase::Build;
    std::size_t sent = 0;
    KeptRoom<ostrel::SecretRanges> keptSecrets(requestDumpSecrets_);
    ostrel::SecretRanges& secrets = *keptSecrets;
    while (limitIoTo(deadline) > 0) {
        switch (phase) {
        case Phase::Build: {
            // A request the frame cannot carry is refused before the line is touched.
            stream.reset(false);
            const std::size_t header = plainTransferActive_ ? 1 : 2;
            if (!plainTransferActive_) {
                const uint8_t stx = v1::STX;
                stream.write(&stx, 1);
            }
            stream.seekEnd(header);
            command.serialize(stream, context_);
            const std::size_t length = stream.endPosition() - header;
            if (length > maxBodyLength()) {
                logger_->error("too large data to transfer asked {} while max {}", length, maxBodyLength());
                return requestTooLong;
            }
            auto& bytes = stream.storage();
            bytes[header - 1] = static_cast<uint8_t>(length);
            if (!plainTransferActive_) {
                const uint8_t lrc =
                    xorChecksum(bytes.data() + header, bytes.data() + header + length, static_cast<uint8_t>(length));
                stream.write(&lrc, 1);
            }
            const uint8_t* body = bytes.data() + header;
            // What the dump would mask matters only while the dump is written.
            if (io_->dumpsTraffic()) {
                KeptRoom<BodyRanges> bodySecrets(requestBodySecrets_);
                requestSecrets(*bodySecrets, command, body, length);
                frameSecrets(secrets, *bodySecrets, header, length, !plainTransferActive_);
                replySecrets_ = replySecrets(body, length);
            } else {
                secrets.clear();
                replySecrets_.clear();
            }
            if (checkStateType_ == CheckStateType::Enforced || !synchronised_) {
                synchronised_ = sync(context.deadline);
                if (!synchronised_) {
                    return -1;
                }
            }
            sent = 0;
            phase = Phase::Send;
            break;
        }
        case Phase::Send: {
            const int64_t n = writeFrom(stream.storage().data(), stream.endPosition(), sent, secrets);
            if (n < 0) {
                synchronised_ = false;
                return -1;
            }
            requestSent_ = requestSent_ || n > 0;
            sent += static_cast<std::size_t>(n);
            if (sent >= stream.endPosition()) {
                if (!plainTransferActive_) {
                    owed_.asked(V1Owed::Kind::Answer);
                }
                phase = Phase::Receive;
            }
            break;
        }
        case Phase::Receive: {
            const int32_t rc = receive(stream.storage(), context);
            if (rc == -1) {
                synchronised_ = false;
                return -1;
            }
            if (rc == -11) {
                synchronised_ = false;
                break;
            }
            return rc;
        }
        }
    }
    synchronised_ = false;
    return -1;
}

} // namespace quenor
