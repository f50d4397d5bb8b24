#pragma once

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

} // namespace quenor
