/*
 * Converts between UTF-8 and UTF-16 by decoding each sequence to a code point and encoding it
 * again. toUtf16 throws std::invalid_argument on a bad lead byte, a truncated sequence or a bad
 * continuation byte, while toUtf8 answers nullopt on an unpaired surrogate.
 */
#include "harness/utf.hpp"

#include <stdexcept>

namespace addinharness {

std::u16string toUtf16(std::string_view utf8)
{
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        char32_t cp = 0;
        std::size_t length = 1;
        // The lead byte sets the length: 110xxxxx two bytes, 1110xxxx three, 11110xxx four; a
        // stray continuation byte or any byte from 0xF8 up is rejected.
        if (byte < 0x80) {
            cp = byte;
        } else if ((byte >> 5) == 0x6) {
            cp = byte & 0x1F, length = 2;
        } else if ((byte >> 4) == 0xE) {
            cp = byte & 0x0F, length = 3;
        } else if ((byte >> 3) == 0x1E) {
            cp = byte & 0x07, length = 4;
        } else {
            throw std::invalid_argument("not UTF-8");
        }
        if (i + length > utf8.size()) {
            throw std::invalid_argument("not UTF-8");
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            if ((next >> 6) != 0x2) {
                throw std::invalid_argument("not UTF-8");
            }
            // Each continuation adds six bits: E2 82 AC starts at 0x2, then gives 0x82, then
            // 0x20AC.
            cp = (cp << 6) | (next & 0x3F);
        }
        // Code points from 0x10000 become a surrogate pair: for 0x1F600, cp - 0x10000 = 0xF600,
        // the high unit is 0xD800 + 0x3D = 0xD83D and the low unit 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += length;
    }
    return out;
}

std::optional<std::string> toUtf8(std::u16string_view utf16)
{
    std::string out;
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed by a low one; at the end of the text or before any
            // other unit, the whole conversion answers nullopt.
            if (i + 1 >= utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) {
                return std::nullopt;
            }
            // ++i consumes the low unit: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[++i] - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        // Byte count by range: below 0x80 one, below 0x800 two, below 0x10000 three, otherwise
        // four.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

} // namespace addinharness
