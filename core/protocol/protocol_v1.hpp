#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/protocol/frame_v1.hpp"
#include "core/protocol/printer_protocol.hpp"

namespace quenor {

enum class CheckStateType : int {
    Auto = 0,     // ENQ hand-shake only while not synchronised
    Enforced = 1, // ENQ hand-shake before every exchange
};

// STX/LEN/LRC framing with the ENQ/ACK/NAK hand-shake, or plain transfer
// (LEN and body only) over streams that support it.
class ProtocolV1 : public PrinterProtocol {
public:
    static constexpr std::size_t bufferSizeV1 = 384;

    explicit ProtocolV1(std::unique_ptr<ostrel::IoLayer> io);
    ~ProtocolV1() override;

    void setAckTimeout(int64_t milliseconds);
    int64_t ackTimeout() const { return ackTimeout_; }
    void setCheckStateType(CheckStateType type) { checkStateType_ = type; }
    CheckStateType checkStateType() const { return checkStateType_; }
    // Plain transfer from the start, without asking the device; kept across
    // reconnects.
    void setPlainTransferMode(bool on);
    // Ask the device for plain transfer after each successful connect.
    void requestPlainTransfer(bool on) { plainTransferRequested_ = on; }
    bool plainTransferActive() const { return plainTransferActive_; }
    bool plainTransferRequested() const { return plainTransferRequested_; }
    bool synchronised() const { return synchronised_; }
    std::size_t maxBodyLength() const override { return v1::maxBody; }

    bool switchToPlainTransfer();
    // The ENQ hand-shake: true once the device waits for a command, told by
    // its NAK to an ENQ once no command's answer is owed any more. Answers
    // still on their way are acknowledged and dropped.
    bool sync(Deadline& deadline);
    // Reads the answer into `storage` from offset 0: 0 (body in the stream),
    // -1 failed, -11 bad checksum (NAK sent; the repeated answer is waited for).
    // Bytes that cannot start an answer are logged and skipped; a whole answer
    // echoing another code is acknowledged, logged and dropped.
    int32_t receive(std::vector<uint8_t>& storage, ExchangeContext& context);

protected:
    bool connectImpl() override;
    void onConnected() override;
    void disconnectImpl() override;
    int32_t exchange(const BaseCommand& command, ExchangeContext& context) override;
    void answerNotTaken() override { synchronised_ = false; }

private:
    int32_t exchangeFrames(const BaseCommand& command, ExchangeContext& context);
    void setPlainTransferActive(bool on);
    // Sets the byte stream's timeout to what is left of `deadline` and
    // answers it (zero or less once the deadline has passed): one clock read
    // serves the check and the limit.
    int64_t limitIoTo(const Deadline& deadline);
    // Writes one control byte; false on a failure or when the deadline passes.
    bool writeControl(uint8_t byte, const Deadline& deadline);
    // The dump ranges of a frame for `secrets` of its body at `bodyOffset`,
    // with the checksum after the body when the frame has one.
    static ostrel::SecretRanges frameSecrets(const BodyRanges& secrets, std::size_t bodyOffset, std::size_t bodyLength,
                                             bool withChecksum);
    // The same into `ranges` (its ranges replaced, its capacity kept).
    static void frameSecrets(ostrel::SecretRanges& ranges, const BodyRanges& secrets, std::size_t bodyOffset,
                             std::size_t bodyLength, bool withChecksum);

    bool synchronised_ = true;
    // What the device still owes, in order: the hand-shake ends only on the
    // reply to its own ENQ, not on one still on its way from an earlier one.
    V1Owed owed_;
    bool plainTransferActive_ = false;
    bool plainTransferRequested_ = false;
    bool plainTransferForced_ = false;
    int64_t ackTimeout_ = 15000;
    // Secrets of the reply to the command being exchanged.
    BodyRanges replySecrets_;
    // Room for the secrets of a request, kept from one command for the next.
    ostrel::SecretRanges requestDumpSecrets_;
    BodyRanges requestBodySecrets_;
    // Of the command being exchanged: whether its request began to leave,
    // and the code echoed by the answer taken for it.
    bool requestSent_ = false;
    std::optional<uint16_t> answeredCode_;
    // Whether the ACK timeout differed from the command timeout when it was set.
    bool ackTimeoutApplies_ = false;
    CheckStateType checkStateType_ = CheckStateType::Auto;
};

} // namespace quenor
