/*
 * Checks the simulator's framing helpers against fixed byte vectors. V1 frames are STX, a one-byte
 * length, the body and an XOR checksum. V2 packets are a 0x8F start byte, a little-endian length
 * and packet number, the body and a CRC-16 sent low byte first, with 0x8F and 0x9F escaped after
 * the start byte. The streaming V2Decoder is fed one byte at a time and reports an event for each
 * packet it completes or rejects. The CP1251 round trip is tested alongside.
 */
#include <gtest/gtest.h>

#include "sim/framing.hpp"

namespace kktsim::wire {
namespace {

Bytes hex(const char* text) { return fromHex(text); }

TEST(SimFramingV1, CommandFrameGoldenVectors) {
  // Short status with the administrator's password 30.
  EXPECT_EQ(v1Frame(hex("10 1E 00 00 00")), hex("02 05 10 1E 00 00 00 0B"));
  // The answer 10 00 1E carries LRC 0D.
  EXPECT_EQ(v1Frame(hex("10 00 1E")), hex("02 03 10 00 1E 0D"));
  // Two-byte codes go high byte first.
  EXPECT_EQ(v1Frame(hex("FF 01 1E 00 00 00")), hex("02 06 FF 01 1E 00 00 00 E6"));
  // LEN is a single byte, so a body must be 1 to 255 bytes long; an empty or 256-byte body throws
  // length_error.
  EXPECT_THROW(v1Frame({}), std::length_error);
  EXPECT_THROW(v1Frame(Bytes(256, 0)), std::length_error);
}

TEST(SimFramingV2, CrcCheckValues) {
  const std::string digits = "123456789";
  // The usual check string; 0x29B1 is the well-known CRC-16/CCITT-FALSE check value for it.
  EXPECT_EQ(crc16(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()), 0x29B1);
  // Two zero bytes are the handshake's LEN field; this CRC travels as 0F 1D at the handshake's
  // end.
  EXPECT_EQ(crc16(hex("00 00")), 0x1D0F);
}

TEST(SimFramingV2, GoldenPackets) {
  struct Case {
    const char* name;
    std::uint16_t number;
    Bytes body;
    Bytes wire;
  };
  // LEN counts the two packet-number bytes plus the body, so five body bytes give 07 00. A 0x8F or
  // 0x9F in the number, the body or the CRC travels escaped.
  const Case cases[] = {
      {"hand-shake", 0, {}, {}},
      {"status, password 30", 1, hex("10 1E 00 00 00"), hex("8F 07 00 01 00 10 1E 00 00 00 1F AC")},
      {"CRC high byte 9F escaped", 181, hex("10 1E 00 00 00"), hex("8F 07 00 B5 00 10 1E 00 00 00 AD 9F 83")},
      {"packet number and body escaped", 0x9F8F, hex("8F 9F"), hex("8F 04 00 9F 81 9F 83 9F 81 9F 83 9F 83 2C")},
  };
  EXPECT_EQ(v2Handshake(), hex("8F 00 00 0F 1D"));
  for (const auto& c : cases) {
    // The handshake has no body or number and is checked separately, above.
    if (c.wire.empty()) continue;
    EXPECT_EQ(v2Packet(c.number, c.body), c.wire) << c.name;
    V2Decoder d;
    V2Decoder::Event last = V2Decoder::Event::None;
    for (auto b : c.wire) last = d.feed(b);
    ASSERT_EQ(last, V2Decoder::Event::Packet) << c.name;
    EXPECT_EQ(d.packet().number, c.number) << c.name;
    EXPECT_EQ(d.packet().body, c.body) << c.name;
  }
}

TEST(SimFramingV2, LengthByteEscaped) {
  // 0x8D body bytes make LEN 0x8F, which travels as 9F 81.
  Bytes wire = v2Packet(1, Bytes(0x8D, 0x8F));
  ASSERT_GE(wire.size(), 6u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 6), hex("8F 9F 81 00 01 00"));
  V2Decoder d;
  V2Decoder::Event last = V2Decoder::Event::None;
  for (auto b : wire) last = d.feed(b);
  ASSERT_EQ(last, V2Decoder::Event::Packet);
  EXPECT_EQ(d.packet().body, Bytes(0x8D, 0x8F));
}

TEST(SimFramingV2, StuffingRoundTripAndRejects) {
  // 0x8F becomes 9F 81 and 0x9F becomes 9F 83. unstuff refuses any other byte after 9F, a bare 8F,
  // and a trailing 9F.
  EXPECT_EQ(stuff(hex("01 8F 9F 02")), hex("01 9F 81 9F 83 02"));
  EXPECT_EQ(unstuff(hex("01 9F 81 9F 83 02")), hex("01 8F 9F 02"));
  EXPECT_FALSE(unstuff(hex("01 9F 84")));
  EXPECT_FALSE(unstuff(hex("01 8F")));
  EXPECT_FALSE(unstuff(hex("01 9F")));
}

TEST(SimFramingV2, DecoderSkipsNoiseAndDropsBrokenPackets) {
  V2Decoder d;
  // Noise before any start byte raises no event. A new 0x8F abandons the packet in progress as
  // Invalid.
  Bytes stream = hex("00 11 22");
  putBytes(stream, hex("8F 07 00 01 9F 84"));  // broken escape
  putBytes(stream, hex("8F 07 00 01 00 10 1E 00 00 00 1F AD"));  // wrong CRC
  putBytes(stream, hex("8F 07 00"));                              // cut by the next start byte
  putBytes(stream, v2Handshake());
  std::vector<V2Decoder::Event> events;
  for (auto b : stream) {
    auto e = d.feed(b);
    if (e != V2Decoder::Event::None) events.push_back(e);
  }
  std::vector<V2Decoder::Event> expected = {V2Decoder::Event::Invalid, V2Decoder::Event::BadCrc,
                                            V2Decoder::Event::Invalid, V2Decoder::Event::Packet};
  EXPECT_EQ(events, expected);
  EXPECT_TRUE(d.packet().handshake);
}

TEST(SimText, Cp1251RoundTrip) {
  const std::string text = "Кассир №1 Ёё";
  std::string cp = utf8ToCp1251(text);
  // One byte per character: К is 0xCA, and № is 0xB9 at index 7.
  EXPECT_EQ(cp.size(), 12u);
  EXPECT_EQ(static_cast<unsigned char>(cp[0]), 0xCA);
  EXPECT_EQ(static_cast<unsigned char>(cp[7]), 0xB9);
  EXPECT_EQ(cp1251ToUtf8(cp), text);
}

}  // namespace
}  // namespace kktsim::wire
