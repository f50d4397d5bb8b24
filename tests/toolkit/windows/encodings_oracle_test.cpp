// The text conversions against Windows' own code-page tables: the conversions the
// add-in relies on when it turns the host's UTF-16 and the system's CP1251 error
// texts into UTF-8.
#include "toolkit/text/encodings.hpp"

#include <string>

#include <windows.h>

#include <gtest/gtest.h>

namespace {

// The first call only measures the result; the second fills a buffer of that size. Empty input
// gives an empty string.
std::wstring toWide(UINT codePage, const std::string& bytes)
{
    const int n = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
    return wide;
}

std::string toUtf8(const std::wstring& wide)
{
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string byte(int b) { return std::string(1, static_cast<char>(b)); }

TEST(WindowsCodePages, Cp1251AsWindowsReadsIt)
{
    // Byte 0 is left out; every other byte is compared with Windows' reading of code page 1251 and
    // mapped back.
    for (int b = 1; b < 256; ++b) {
        if (b == 0x98)
            continue; // no character in code page 1251
        const std::string expected = toUtf8(toWide(1251, byte(b)));
        EXPECT_EQ(ostrel::cp1251ToUtf8(byte(b)), expected) << "byte " << b;
        // '?' as the replacement would show up in place of the byte if the way back failed.
        EXPECT_EQ(ostrel::utf8ToCp1251(expected, '?'), byte(b)) << "byte " << b;
    }
    // A system error text as FormatMessage gives it in a Russian locale.
    const std::string text = "\xCE\xF2\xEA\xE0\xE7\xE0\xED\xEE \xE2 \xE4\xEE\xF1\xF2\xF3\xEF\xE5.";
    EXPECT_EQ(ostrel::cp1251ToUtf8(text), toUtf8(toWide(1251, text)));
}

TEST(WindowsCodePages, Cp866LettersAsWindowsReadsThem)
{
    // The letters and the signs the conversion maps (the rest become blanks).
    for (int b = 0x80; b < 256; ++b) {
        // The same set of mapped bytes as in the CP866 test against iconv; the other bytes are not
        // compared here.
        const bool mapped = (b <= 0xAF) || (b >= 0xE0 && b <= 0xF8) || b == 0xFA || b == 0xFC;
        if (!mapped)
            continue;
        const std::string expected = toUtf8(toWide(866, byte(b)));
        EXPECT_EQ(ostrel::cp866ToUtf8(byte(b)), expected) << "byte " << b;
        EXPECT_EQ(ostrel::utf8ToCp866(expected), byte(b)) << "byte " << b;
    }
}

TEST(WindowsCodePages, Utf16AsWindowsConvertsIt)
{
    auto check = [](char32_t c) {
        std::u16string u16;
        std::wstring wide;
        if (c < 0x10000) {
            u16.push_back(static_cast<char16_t>(c));
        } else {
            // Traced for 0x1F600: 0x1F600 - 0x10000 is 0xF600, whose top ten bits, 0x3D, give
            // 0xD83D and whose low ten bits, 0x200, give 0xDE00.
            u16.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            u16.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
        // wchar_t is 16 bits on Windows, so the units copy over one to one.
        wide.assign(u16.begin(), u16.end());
        const std::string expected = toUtf8(wide);
        const std::string utf8 = ostrel::utf16ToUtf8(u16);
        const bool sameUtf8 = utf8 == expected;
        const bool sameBack = sameUtf8 && ostrel::utf8ToUtf16(utf8) == u16;
        return sameUtf8 && sameBack;
    };
    int mismatches = 0;
    // Every code point below 0x10000 except the surrogates, whose range is jumped from 0xD7FF to
    // 0xE000, then every 0x3F1th above; that stride ends at 0x10FF1F, so 0x10FFFF is checked on
    // its own below.
    for (char32_t c = 1; c < 0x110000; c = (c == 0xD7FF ? 0xE000 : c < 0x10000 ? c + 1 : c + 0x3F1)) {
        // Only the first ten mismatches are reported; the count still covers them all.
        if (!check(c) && ++mismatches <= 10)
            ADD_FAILURE() << "code point " << static_cast<unsigned long>(c);
    }
    EXPECT_TRUE(check(0x10FFFF));
    EXPECT_EQ(mismatches, 0);
}

} // namespace
