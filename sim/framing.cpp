/*
 * Implements both wire framings. V1 frames are a length byte, the body and an XOR check. V2
 * packets are built raw (length, packet number, body, CRC), then escaped by stuff, with only the
 * leading start byte left bare. V2Decoder::feed undoes this one byte at a time: it keeps the
 * unescaped bytes in raw_ and the arrived bytes in wire_ until the length says the packet is
 * whole. It then checks the CRC, publishes packet_ and resets for the next start byte.
 */
#include "sim/framing.hpp"

#include <stdexcept>

namespace kktsim::wire {

std::uint8_t lrc(const Bytes& body) {
  // The sum starts from the length byte, so a one-byte body 0x10 gives 0x01 ^ 0x10 = 0x11;
  // v1Frame's size check keeps the cast from cutting the length.
  auto sum = static_cast<std::uint8_t>(body.size());
  for (auto b : body) sum ^= b;
  return sum;
}

Bytes v1Frame(const Bytes& body) {
  // LEN is a single byte, so a 256-byte body would be sent with LEN 0.
  if (body.empty() || body.size() > 255) throw std::length_error("V1 body must be 1 to 255 bytes");
  Bytes out;
  out.reserve(body.size() + 3);
  out.push_back(kStx);
  out.push_back(static_cast<std::uint8_t>(body.size()));
  putBytes(out, body);
  out.push_back(lrc(body));
  return out;
}

std::uint16_t crc16(const std::uint8_t* data, std::size_t size, std::uint16_t crc) {
  for (std::size_t i = 0; i < size; ++i) {
    // The CRC is MSB-first: each byte enters the high half, then eight shift-and-XOR steps fold it
    // in.
    crc ^= static_cast<std::uint16_t>(data[i] << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
  }
  return crc;
}

Bytes stuff(const Bytes& raw) {
  Bytes out;
  out.reserve(raw.size() + 4);
  for (auto b : raw) {
    if (b == kV2Start) {
      out.push_back(kV2Escape);
      out.push_back(0x81);
    } else if (b == kV2Escape) {
      out.push_back(kV2Escape);
      out.push_back(0x83);
    } else {
      out.push_back(b);
    }
  }
  return out;
}

std::optional<Bytes> unstuff(const Bytes& escaped) {
  Bytes out;
  bool escape = false;
  for (auto b : escaped) {
    if (escape) {
      if (b == 0x81) out.push_back(kV2Start);
      else if (b == 0x83) out.push_back(kV2Escape);
      else return std::nullopt;
      escape = false;
    } else if (b == kV2Escape) {
      escape = true;
    } else if (b == kV2Start) {
      return std::nullopt;
    } else {
      out.push_back(b);
    }
  }
  if (escape) return std::nullopt;
  return out;
}

Bytes v2Packet(std::uint16_t number, const Bytes& body) {
  Bytes raw;
  // LEN counts the two packet-number bytes plus the body, so a 3-byte body gives LEN 5.
  putLe(raw, body.size() + 2, 2);
  putLe(raw, number, 2);
  putBytes(raw, body);
  // The CRC is computed over the unescaped LEN, number and body, before stuffing, which is what
  // the decoder recomputes after unescaping.
  putLe(raw, crc16(raw), 2);
  // The start byte is put in front after stuffing, so it stays the only bare 8F in the packet.
  Bytes out{kV2Start};
  putBytes(out, stuff(raw));
  return out;
}

Bytes v2Handshake() {
  // The hand-shake is LEN 0 with no packet number or body, followed only by its CRC.
  Bytes raw{0, 0};
  putLe(raw, crc16(raw), 2);
  Bytes out{kV2Start};
  putBytes(out, stuff(raw));
  return out;
}

void V2Decoder::reset() {
  inPacket_ = false;
  escape_ = false;
  raw_.clear();
  wire_.clear();
}

V2Decoder::Event V2Decoder::feed(std::uint8_t byte) {
  if (byte == kV2Start) {
    // A start byte never occurs escaped, so it always begins a packet; what was
    // collected before it was noise or a cut packet.
    bool dropped = inPacket_ && !raw_.empty();
    reset();
    inPacket_ = true;
    wire_.push_back(byte);
    return dropped ? Event::Invalid : Event::None;
  }
  if (!inPacket_) return Event::None;
  wire_.push_back(byte);
  if (escape_) {
    escape_ = false;
    if (byte == 0x81) raw_.push_back(kV2Start);
    else if (byte == 0x83) raw_.push_back(kV2Escape);
    else {
      reset();
      return Event::Invalid;
    }
  } else if (byte == kV2Escape) {
    escape_ = true;
    return Event::None;
  } else {
    raw_.push_back(byte);
  }
  // The length cannot be read until both LE length bytes have arrived.
  if (raw_.size() < 2) return Event::None;
  std::size_t len = raw_[0] | (raw_[1] << 8);
  // The packet is whole at 2 length bytes + len + 2 CRC bytes, so LEN 5 needs 9 unescaped bytes.
  if (raw_.size() < 2 + len + 2) return Event::None;

  std::uint16_t expected = crc16(raw_.data(), 2 + len);
  std::uint16_t got = static_cast<std::uint16_t>(raw_[2 + len] | (raw_[3 + len] << 8));
  packet_ = V2Packet{};
  packet_.wire = wire_;
  // LEN 1 also lands here as a hand-shake, but the check below turns it into BadCrc.
  packet_.handshake = len < 2;
  if (len >= 2) {
    packet_.number = static_cast<std::uint16_t>(raw_[2] | (raw_[3] << 8));
    packet_.body.assign(raw_.begin() + 4, raw_.begin() + 2 + static_cast<std::ptrdiff_t>(len));
  }
  // LEN 1 cannot hold a packet number, so it is reported as BadCrc even when the CRC matches.
  bool ok = expected == got && (len == 0 || len >= 2);
  // reset clears raw_ and wire_ only; packet_ stays readable after Packet or BadCrc until the next
  // completed packet.
  reset();
  return ok ? Event::Packet : Event::BadCrc;
}

}  // namespace kktsim::wire
