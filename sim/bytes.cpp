/*
 * Holds the simulator's hex and CP1251 conversions. toHex prints each byte as two upper-case
 * digits with single blanks between, and fromHex reads hex digits in pairs, skipping every other
 * character. cp1251ToUtf8 and utf8ToCp1251 share kHigh for bytes 0x80 to 0xBF and compute 0xC0 to
 * 0xFF arithmetically; utf8ToCp1251 writes ? for anything it cannot decode or map.
 */
#include "sim/bytes.hpp"

#include <cstdio>

namespace kktsim {

std::string toHex(const Bytes& bytes) {
  std::string out;
  // Four bytes fit a blank, two digits and the terminating NUL.
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // There is no blank before the first byte: {0x0A, 0xFF} gives "0A FF".
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    out += buf;
  }
  return out;
}

Bytes fromHex(std::string_view hex) {
  Bytes out;
  // half holds the high digit until its partner arrives, so non-hex characters are skipped even
  // between the two digits ("A B" gives 0xAB), and an odd last digit is dropped.
  int half = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (half < 0) {
      half = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(half * 16 + v));
      half = -1;
    }
  }
  return out;
}

namespace {

// Code points of CP1251 bytes 0x80 to 0xBF; 0xC0 to 0xFF are U+0410 to U+044F.
constexpr char32_t kHigh[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0xFFFD, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

// Writes cp as one, two or three UTF-8 bytes by range (below 0x80, below 0x800, otherwise three);
// there is no four-byte form.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string cp1251ToUtf8(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) out += ch;
    else if (b >= 0xC0) appendUtf8(out, 0x0410 + (b - 0xC0));
    else appendUtf8(out, kHigh[b - 0x80]);
  }
  return out;
}

std::string utf8ToCp1251(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    char32_t cp;
    std::size_t len;
    // The lead byte sets the length as in UTF-8; a byte that cannot lead a sequence becomes ? and
    // the scan moves on by one byte.
    if (b < 0x80) { cp = b; len = 1; }
    else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; len = 2; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; len = 3; }
    else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; len = 4; }
    else { out += '?'; ++i; continue; }
    // A sequence cut off by the end of the text writes one ? and ends the conversion.
    if (i + len > text.size()) { out += '?'; break; }
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    if (cp < 0x80) { out += static_cast<char>(cp); continue; }
    // The inverse of the arithmetic case in cp1251ToUtf8: U+0410 becomes 0xC0.
    if (cp >= 0x0410 && cp <= 0x044F) { out += static_cast<char>(0xC0 + (cp - 0x0410)); continue; }
    char mapped = '?';
    // Any other code point is searched linearly in kHigh; its index plus 0x80 is the byte, and a
    // code point not found there becomes ?.
    for (int k = 0; k < 64; ++k)
      if (kHigh[k] == cp) { mapped = static_cast<char>(0x80 + k); break; }
    out += mapped;
  }
  return out;
}

}  // namespace kktsim
