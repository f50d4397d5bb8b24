#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quenor {

namespace v2 {
inline constexpr uint8_t START = 0x8F;
inline constexpr uint8_t ESCAPE = 0x9F;
inline constexpr uint8_t ESCAPED_START = 0x81;
inline constexpr uint8_t ESCAPED_ESCAPE = 0x83;
// LEN counts the packet number and the body.
inline constexpr std::size_t maxLength = 0xFFFF;
} // namespace v2

// CRC-16/CCITT-FALSE over [first, last), continuing from `initial` (0xFFFF for a packet).
uint16_t crc16Ccitt(const uint8_t* first, const uint8_t* last, uint16_t initial);

// Removes the escapes of [first, last) in place; the count of bytes that
// remain, or -1 when the range is not a valid escaped sequence.
int64_t unstuffBytes(uint8_t* first, uint8_t* last);

// Appends `byte` escaped.
void stuffByte(std::vector<uint8_t>& out, uint8_t byte);

using ByteSpans = std::vector<std::pair<std::size_t, std::size_t>>;

// Builds the packet for the unescaped bytes `content` (LEN, packet number and
// body): start byte, escaped content, escaped CRC. When `mapped` is given it
// receives the place in the packet of each of `secrets` ({offset, length}
// within `content`, in order) and, when there is any, the place of the CRC
// last: a checksum over a secret gives the secret away.
std::vector<uint8_t> buildV2Packet(const uint8_t* content, std::size_t size, const ByteSpans& secrets = {},
                                   ByteSpans* mapped = nullptr);
// The same into `packet` (its bytes replaced, its capacity kept).
void buildV2Packet(std::vector<uint8_t>& packet, const uint8_t* content, std::size_t size,
                   const ByteSpans& secrets = {}, ByteSpans* mapped = nullptr);

// Assembles one answer packet in a caller's buffer, unescaping in place as raw
// bytes arrive. Pure: the caller reads `want()` raw bytes to `readPointer()`
// and reports them with `accept`; it never asks for bytes beyond the packet.
// Noise before the start byte is dropped; a start byte inside a packet
// abandons the cut packet and begins a new one.
class V2PacketAssembler {
public:
    enum class Status {
        NeedMore,
        Packet,  // CRC matches: number() and the body [5, 3 + length()) are valid
        Invalid, // a broken escape, a bad CRC or a LEN below 2
    };

    V2PacketAssembler(uint8_t* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    // Raw bytes to read next (at least 1 while NeedMore; 0 when the buffer is full).
    std::size_t want() const;
    uint8_t* readPointer() { return buffer_ + unescaped_ + pending_; }
    Status accept(std::size_t count);

    bool started() const { return unescaped_ > 0; }
    std::size_t unescaped() const { return unescaped_; }
    std::size_t length() const { return length_; }
    uint16_t number() const { return number_; }

private:
    uint8_t* buffer_;
    std::size_t capacity_;
    std::size_t unescaped_ = 0; // bytes at the buffer's start, start byte included
    std::size_t pending_ = 0;   // a trailing escape byte waiting for its partner
    std::size_t length_ = 0;
    uint16_t number_ = 0;
};

} // namespace quenor
