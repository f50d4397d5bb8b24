#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quenor {

namespace v1 {
inline constexpr uint8_t ENQ = 0x05;
inline constexpr uint8_t STX = 0x02;
inline constexpr uint8_t ACK = 0x06;
inline constexpr uint8_t NAK = 0x15;
// May precede the device's ACK.
inline constexpr uint8_t FILLER = 0xFF;
inline constexpr std::size_t maxBody = 254;
} // namespace v1

// XOR of `start` and every byte of [first, last).
uint8_t xorChecksum(const uint8_t* first, const uint8_t* last, uint8_t start);

// What the bytes received so far make of a protocol V1 answer. Pure: no I/O,
// so the decoder can be fed anything.
struct V1AnswerStatus {
    enum Kind {
        NeedMore,    // `need` bytes in all are required before it can be decided
        Frame,       // a whole answer; its body is [bodyOffset, bodyOffset + bodyLength)
        BadChecksum, // a whole frame whose LRC does not match (the host answers NAK)
        Invalid,     // not an answer: `badByte` stands where ACK (or STX after it) belongs
    };
    Kind kind = NeedMore;
    std::size_t need = 1;
    std::size_t bodyOffset = 0;
    std::size_t bodyLength = 0;
    std::size_t frameSize = 0;
    uint8_t badByte = 0;
    bool ackSeen = false;
    bool lengthKnown = false;
};

// Normal mode: [FF] ACK STX LEN body LRC; plain transfer: LEN body.
V1AnswerStatus decodeV1Answer(const uint8_t* data, std::size_t size, bool plainTransfer);

// What the device still owes the host, in the order the host asked for it.
// The device answers every ENQ (NAK, or the answer it still holds) and every
// command (its answer) in the order they reached it, and nothing else: so the
// host can tell a reply still on its way from an earlier request from the
// reply to its latest one. Pure bookkeeping, no I/O.
class V1Owed {
public:
    enum class Kind : uint8_t {
        Answer,   // a command was sent whole (or a NAK asked for an answer again)
        EnqReply, // an ENQ was sent
    };

    void asked(Kind kind);
    // A NAK came: the reply to the earliest ENQ still unanswered. The device
    // works in order, so every answer asked for before that ENQ has come or
    // is lost. A NAK while no ENQ is unanswered refuses the earliest command.
    void nakArrived();
    // A whole answer came: the earliest thing owed, a command's answer or an
    // ENQ answered with the answer the device still held.
    void frameArrived();
    void clear() { size_ = 0; }

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    // Whether an answer to a command is still owed.
    bool answerOwed() const;

    // More than this is not kept: the earliest then counts as lost.
    static constexpr std::size_t capacity = 32;

private:
    void popFront();

    std::array<Kind, capacity> items_{};
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

} // namespace quenor
