#include "toolkit/text/encodings.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace ostrel {
namespace {

// UTF-8 of the characters of code page 1251 bytes 0x80..0xFF, packed high byte
// first; 0 for 0x98, the one byte the code page leaves undefined.
constexpr std::array<uint32_t, 128> cp1251Table = {
    0x00D082, 0x00D083, 0xE2809A, 0x00D193, 0xE2809E, 0xE280A6, 0xE280A0, 0xE280A1,
    0xE282AC, 0xE280B0, 0x00D089, 0xE280B9, 0x00D08A, 0x00D08C, 0x00D08B, 0x00D08F,
    0x00D192, 0xE28098, 0xE28099, 0xE2809C, 0xE2809D, 0xE280A2, 0xE28093, 0xE28094,
    0x000000, 0xE284A2, 0x00D199, 0xE280BA, 0x00D19A, 0x00D19C, 0x00D19B, 0x00D19F,
    0x00C2A0, 0x00D08E, 0x00D19E, 0x00D088, 0x00C2A4, 0x00D290, 0x00C2A6, 0x00C2A7,
    0x00D081, 0x00C2A9, 0x00D084, 0x00C2AB, 0x00C2AC, 0x00C2AD, 0x00C2AE, 0x00D087,
    0x00C2B0, 0x00C2B1, 0x00D086, 0x00D196, 0x00D291, 0x00C2B5, 0x00C2B6, 0x00C2B7,
    0x00D191, 0xE28496, 0x00D194, 0x00C2BB, 0x00D198, 0x00D085, 0x00D195, 0x00D197,
    0x00D090, 0x00D091, 0x00D092, 0x00D093, 0x00D094, 0x00D095, 0x00D096, 0x00D097,
    0x00D098, 0x00D099, 0x00D09A, 0x00D09B, 0x00D09C, 0x00D09D, 0x00D09E, 0x00D09F,
    0x00D0A0, 0x00D0A1, 0x00D0A2, 0x00D0A3, 0x00D0A4, 0x00D0A5, 0x00D0A6, 0x00D0A7,
    0x00D0A8, 0x00D0A9, 0x00D0AA, 0x00D0AB, 0x00D0AC, 0x00D0AD, 0x00D0AE, 0x00D0AF,
    0x00D0B0, 0x00D0B1, 0x00D0B2, 0x00D0B3, 0x00D0B4, 0x00D0B5, 0x00D0B6, 0x00D0B7,
    0x00D0B8, 0x00D0B9, 0x00D0BA, 0x00D0BB, 0x00D0BC, 0x00D0BD, 0x00D0BE, 0x00D0BF,
    0x00D180, 0x00D181, 0x00D182, 0x00D183, 0x00D184, 0x00D185, 0x00D186, 0x00D187,
    0x00D188, 0x00D189, 0x00D18A, 0x00D18B, 0x00D18C, 0x00D18D, 0x00D18E, 0x00D18F,
};

// The way back, by a two-byte sequence's code point (U+0080..U+04FF) and by
// the low twelve bits of a three-byte one led by 0xE2 (U+2000..U+213F): the
// page holds nothing else above ASCII. 0 where the page has no character.
struct Cp1251Reverse {
    std::array<uint8_t, 0x500> twoBytes{};
    std::array<uint8_t, 0x140> threeBytes{};
};

constexpr Cp1251Reverse makeCp1251Reverse()
{
    Cp1251Reverse reverse;
    for (std::size_t i = 0; i < cp1251Table.size(); ++i) {
        const uint32_t packed = cp1251Table[i];
        const auto byte = static_cast<uint8_t>(0x80 + i);
        if (packed == 0)
            continue;
        const uint32_t low = ((packed >> 8 & 0x3F) << 6) | (packed & 0x3F);
        if (packed <= 0xFFFF) {
            const uint32_t codePoint = ((packed >> 8 & 0x1F) << 6) | (packed & 0x3F);
            if (codePoint >= reverse.twoBytes.size())
                throw std::logic_error("two-byte character beyond the reverse table");
            reverse.twoBytes[codePoint] = byte;
        } else {
            if (packed >> 16 != 0xE2 || low >= reverse.threeBytes.size())
                throw std::logic_error("three-byte character beyond the reverse table");
            reverse.threeBytes[low] = byte;
        }
    }
    return reverse;
}

constexpr Cp1251Reverse cp1251Reverse = makeCp1251Reverse();

// The code page 1251 byte of a two- or three-byte UTF-8 sequence, packed high
// byte first; 0 when the page has no such character.
uint8_t cp1251Byte(uint32_t packed)
{
    if (packed <= 0xFFFF) {
        const uint32_t codePoint = ((packed >> 8 & 0x1F) << 6) | (packed & 0x3F);
        return codePoint < cp1251Reverse.twoBytes.size() ? cp1251Reverse.twoBytes[codePoint] : 0;
    }
    const uint32_t low = ((packed >> 8 & 0x3F) << 6) | (packed & 0x3F);
    return packed >> 16 == 0xE2 && low < cp1251Reverse.threeBytes.size() ? cp1251Reverse.threeBytes[low] : 0;
}

// Code page 1251 byte -> code page 866 byte for the bytes above 0x7F that both
// pages hold; 0 where the character has no place in the other page.
constexpr std::array<uint8_t, 128> makeCp1251ToCp866()
{
    std::array<uint8_t, 128> table{};
    for (int b = 0xC0; b <= 0xEF; ++b)
        table[b - 0x80] = static_cast<uint8_t>(b - 0xC0 + 0x80);
    for (int b = 0xF0; b <= 0xFF; ++b)
        table[b - 0x80] = static_cast<uint8_t>(b - 0xF0 + 0xE0);
    table[0xA8 - 0x80] = 0xF0; // Ё
    table[0xB8 - 0x80] = 0xF1; // ё
    table[0xAA - 0x80] = 0xF2; // Є
    table[0xBA - 0x80] = 0xF3; // є
    table[0xAF - 0x80] = 0xF4; // Ї
    table[0xBF - 0x80] = 0xF5; // ї
    table[0xA1 - 0x80] = 0xF6; // Ў
    table[0xA2 - 0x80] = 0xF7; // ў
    table[0xB0 - 0x80] = 0xF8; // degree sign
    table[0x95 - 0x80] = 0xF9; // bullet
    table[0xB7 - 0x80] = 0xFA; // middle dot
    table[0xB9 - 0x80] = 0xFC; // numero sign
    return table;
}

constexpr std::array<uint8_t, 128> makeCp866ToCp1251(const std::array<uint8_t, 128>& forward)
{
    std::array<uint8_t, 128> table{};
    for (int i = 0; i < 128; ++i) {
        if (forward[i] != 0)
            table[forward[i] - 0x80] = static_cast<uint8_t>(0x80 + i);
    }
    return table;
}

constexpr auto cp1251ToCp866Table = makeCp1251ToCp866();
constexpr auto cp866ToCp1251Table = makeCp866ToCp1251(cp1251ToCp866Table);

std::string mapBytes(std::string_view text, const std::array<uint8_t, 128>& table)
{
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<uint8_t>(c);
        if (byte < 0x80) {
            result += c;
        } else {
            const uint8_t mapped = table[byte - 0x80];
            result += mapped != 0 ? static_cast<char>(mapped) : ' ';
        }
    }
    return result;
}

bool isContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

} // namespace

namespace {

// Eight units at a time while all eight are ASCII: markup is mostly ASCII.
// A block that is not is taken a unit at a time, all of it, before the next
// block is tried.
constexpr std::size_t blockUnits = 8;

bool asciiBlock(const char16_t* units)
{
    uint64_t words[2];
    static_assert(sizeof(words) == blockUnits * sizeof(char16_t));
    std::memcpy(words, units, sizeof(words));
    // Each unit's bits above the low seven, whatever the byte order.
    return ((words[0] | words[1]) & 0xFF80FF80FF80FF80u) == 0;
}

// An ASCII block's units as bytes (copied through arrays of its own, which
// the compiler turns into a few vector instructions).
void narrowBlock(const char16_t* units, char* out)
{
    char16_t block[blockUnits];
    std::memcpy(block, units, sizeof(block));
    char bytes[blockUnits];
    for (std::size_t k = 0; k < blockUnits; ++k)
        bytes[k] = static_cast<char>(block[k]);
    std::memcpy(out, bytes, sizeof(bytes));
}

// `strict`: an unpaired surrogate raises; otherwise it becomes U+FFFD.
// Host texts run to hundreds of kilobytes (a check package): the size is
// counted first and the bytes written into a buffer of that size, with no
// growth and no check per byte.
std::string convertUtf16(std::u16string_view text, bool strict)
{
    constexpr char32_t replacementCharacter = 0xFFFD;
    const auto highSurrogate = [](char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
    const auto lowSurrogate = [](char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
    const std::size_t count = text.size();
    const char16_t* const units = text.data();

    // A byte a unit, plus what the wider ones take beyond it.
    std::size_t size = count;
    for (std::size_t i = 0; i < count;) {
        if (i + blockUnits <= count && asciiBlock(units + i)) {
            i += blockUnits;
            continue;
        }
        for (const std::size_t end = std::min(i + blockUnits, count); i < end; ++i) {
            const char32_t unit = units[i];
            if (unit < 0x80) {
                continue;
            }
            if (unit < 0x800) {
                size += 1;
            } else if (highSurrogate(unit) && i + 1 < count && lowSurrogate(units[i + 1])) {
                size += 2; // two units, four bytes
                ++i;
            } else {
                // Three bytes: the character, or the replacement of an unpaired surrogate.
                if (strict && highSurrogate(unit))
                    throw std::range_error("utf16ToUtf8: unpaired high surrogate");
                if (strict && lowSurrogate(unit))
                    throw std::range_error("utf16ToUtf8: unpaired low surrogate");
                size += 2;
            }
        }
    }

    std::string result(size, '\0');
    char* out = result.data();
    for (std::size_t i = 0; i < count;) {
        if (i + blockUnits <= count && asciiBlock(units + i)) {
            narrowBlock(units + i, out);
            out += blockUnits;
            i += blockUnits;
            continue;
        }
        for (const std::size_t end = std::min(i + blockUnits, count); i < end; ++i) {
            char32_t cp = units[i];
            if (cp < 0x80) {
                *out++ = static_cast<char>(cp);
                continue;
            }
            if (highSurrogate(cp) && i + 1 < count && lowSurrogate(units[i + 1])) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
                ++i;
            } else if (highSurrogate(cp) || lowSurrogate(cp)) {
                cp = replacementCharacter;
            }
            if (cp < 0x800) {
                *out++ = static_cast<char>(0xC0 | (cp >> 6));
                *out++ = static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                *out++ = static_cast<char>(0xE0 | (cp >> 12));
                *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                *out++ = static_cast<char>(0xF0 | (cp >> 18));
                *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
    }
    return result;
}

} // namespace

std::string utf16ToUtf8(std::u16string_view text) { return convertUtf16(text, true); }

std::string utf16ToUtf8Replacing(std::u16string_view text) { return convertUtf16(text, false); }

std::u16string utf8ToUtf16(std::string_view text)
{
    std::u16string result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        char32_t cp;
        std::size_t extra;
        char32_t minimum;
        if (lead < 0x80) {
            cp = lead, extra = 0, minimum = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            cp = lead & 0x1F, extra = 1, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            cp = lead & 0x0F, extra = 2, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            cp = lead & 0x07, extra = 3, minimum = 0x10000;
        } else {
            throw std::range_error("utf8ToUtf16: invalid lead byte");
        }
        if (i + extra >= text.size() && extra > 0)
            throw std::range_error("utf8ToUtf16: truncated sequence");
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            if (!isContinuation(next))
                throw std::range_error("utf8ToUtf16: invalid continuation byte");
            cp = (cp << 6) | (next & 0x3F);
        }
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            throw std::range_error("utf8ToUtf16: invalid code point");
        if (cp >= 0x10000) {
            cp -= 0x10000;
            result += static_cast<char16_t>(0xD800 + (cp >> 10));
            result += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            result += static_cast<char16_t>(cp);
        }
        i += extra + 1;
    }
    return result;
}

std::string cp1251ToUtf8(std::string_view text)
{
    std::string result;
    result.reserve(text.size() * 2);
    for (const char c : text) {
        const auto byte = static_cast<uint8_t>(c);
        if (byte < 0x80) {
            result += c;
            continue;
        }
        const uint32_t packed = cp1251Table[byte - 0x80];
        if (packed == 0) {
            // The undefined byte stands for one blank; the text goes on.
            result += ' ';
        } else if (packed > 0xFFFF) {
            result += static_cast<char>(packed >> 16);
            result += static_cast<char>((packed >> 8) & 0xFF);
            result += static_cast<char>(packed & 0xFF);
        } else {
            result += static_cast<char>(packed >> 8);
            result += static_cast<char>(packed & 0xFF);
        }
    }
    return result;
}

namespace {

// Hands each code page 1251 byte of a UTF-8 text to `emit`, `replacement`
// (when not 0) for whatever the page cannot hold or the text spells wrongly.
template <typename Emit>
void forEachCp1251Byte(std::string_view text, char replacement, Emit emit)
{
    auto replace = [&] {
        if (replacement != 0)
            emit(replacement);
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        if (lead < 0x80) {
            emit(static_cast<char>(lead));
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF && i + 1 < text.size() && isContinuation(static_cast<uint8_t>(text[i + 1]))) {
            // A whole two-byte sequence: Cyrillic, and most of the page.
            if (const uint8_t byte = cp1251Byte(uint32_t{lead} << 8 | static_cast<uint8_t>(text[i + 1])); byte != 0)
                emit(static_cast<char>(byte));
            else
                replace();
            i += 2;
            continue;
        }
        std::size_t extra;
        if (lead >= 0xC2 && lead <= 0xDF)
            extra = 1;
        else if (lead >= 0xE0 && lead <= 0xEF)
            extra = 2;
        else if (lead >= 0xF0 && lead <= 0xF4)
            extra = 3;
        else {
            // A stray continuation byte, an overlong lead or a byte no UTF-8 text holds.
            replace();
            ++i;
            continue;
        }
        uint32_t packed = lead;
        std::size_t k = 1;
        for (; k <= extra && i + k < text.size(); ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            if (!isContinuation(next))
                break;
            packed = (packed << 8) | next;
        }
        if (k <= extra) {
            // Cut short by the end of the text or by a byte that starts something
            // else: one replacement, and that byte is read again.
            replace();
            i += k;
            continue;
        }
        i += extra + 1;
        if (extra == 3) {
            replace(); // code page 1251 has no character outside the basic plane
            continue;
        }
        if (const uint8_t byte = cp1251Byte(packed); byte != 0)
            emit(static_cast<char>(byte));
        else
            replace();
    }
}

} // namespace

std::string utf8ToCp1251(std::string_view text, char replacement)
{
    // Every byte out takes at least one byte in. A short text (a position's
    // name) is converted once into a buffer on the stack, and a longer one
    // counted first: either way the result is one exact block, none at all
    // for a text that fits the string's own room.
    constexpr std::size_t shortText = 256;
    if (text.size() <= shortText) {
        char buffer[shortText];
        std::size_t size = 0;
        forEachCp1251Byte(text, replacement, [&](char c) { buffer[size++] = c; });
        return std::string(buffer, size);
    }
    std::size_t size = 0;
    forEachCp1251Byte(text, replacement, [&](char) { ++size; });
    std::string result;
    result.reserve(size);
    forEachCp1251Byte(text, replacement, [&](char c) { result += c; });
    return result;
}

std::string cp1251ToCp866(std::string_view text) { return mapBytes(text, cp1251ToCp866Table); }

std::string cp866ToCp1251(std::string_view text) { return mapBytes(text, cp866ToCp1251Table); }

std::string cp866ToUtf8(std::string_view text) { return cp1251ToUtf8(cp866ToCp1251(text)); }

std::string utf8ToCp866(std::string_view text) { return cp1251ToCp866(utf8ToCp1251(text, ' ')); }

} // namespace ostrel
