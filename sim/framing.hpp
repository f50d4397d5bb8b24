#pragma once

// Wire framing of both device protocols, written from the device's side.
//
// V1: the host sends STX LEN body LRC (LRC = XOR of LEN and the body); the
// device answers ACK, then STX LEN body LRC; control bytes ENQ/ACK/NAK keep
// both sides in step. In plain transfer a frame is LEN and the body only.
//
// V2: a packet is 8F, then LEN (2, LE: packet number + body), the packet number
// (2, LE), the body and CRC-16/CCITT-FALSE (2, LE) over LEN..body; every byte
// after the start byte is escaped (8F -> 9F 81, 9F -> 9F 83). The empty packet
// 8F 00 00 0F 1D is the hand-shake.

#include <cstdint>
#include <optional>

#include "sim/bytes.hpp"

namespace kktsim::wire {

constexpr std::uint8_t kEnq = 0x05;
constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;
constexpr std::uint8_t kV2Start = 0x8F;
constexpr std::uint8_t kV2Escape = 0x9F;

// XOR of the length byte and every body byte.
std::uint8_t lrc(const Bytes& body);
// STX LEN body LRC; the body must be 1 to 255 bytes.
Bytes v1Frame(const Bytes& body);

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial value as given (0xFFFF for a
// packet), no reflection, no final XOR.
std::uint16_t crc16(const std::uint8_t* data, std::size_t size, std::uint16_t crc = 0xFFFF);
inline std::uint16_t crc16(const Bytes& data, std::uint16_t crc = 0xFFFF) {
  return crc16(data.data(), data.size(), crc);
}

Bytes stuff(const Bytes& raw);
// Removes the escapes; nothing when the bytes hold a bare 8F or a broken escape.
std::optional<Bytes> unstuff(const Bytes& escaped);

// The escaped wire form of a packet with the given number and body.
Bytes v2Packet(std::uint16_t number, const Bytes& body);
// The hand-shake packet: 8F 00 00 0F 1D.
Bytes v2Handshake();

struct V2Packet {
  bool handshake = false;  // LEN 0: no packet number, no body
  std::uint16_t number = 0;
  Bytes body;
  Bytes wire;  // the bytes as they arrived, start byte included
};

// Assembles V2 packets from a byte stream one byte at a time. Noise before the
// start byte is skipped; a broken escape drops the packet; a start byte in the
// middle of a packet starts a new one.
class V2Decoder {
 public:
  enum class Event { None, Packet, BadCrc, Invalid };

  Event feed(std::uint8_t byte);
  // Valid after Event::Packet (and, for inspection, after Event::BadCrc).
  const V2Packet& packet() const { return packet_; }
  bool inPacket() const { return inPacket_; }
  void reset();

 private:
  bool inPacket_ = false;
  bool escape_ = false;
  Bytes raw_;      // unescaped bytes after the start byte
  Bytes wire_;
  V2Packet packet_;
};

}  // namespace kktsim::wire
