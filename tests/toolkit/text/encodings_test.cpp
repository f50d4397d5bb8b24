/*
 * Checks the text conversions against the system's iconv and against hand-traced byte cases:
 * CP1251 and CP866 to and from UTF-8, and UTF-8 to and from UTF-16, the latter both in a strict
 * form that throws std::range_error and in a replacing form. iconvConvert gives the reference
 * result for single bytes, and byte builds one-character strings from integers. The tests share no
 * state beyond these two helpers.
 */
#include <gtest/gtest.h>

#include <iconv.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "toolkit/text/encodings.hpp"

using namespace ostrel;

namespace {

// The system's own converter, as the reference for the published code pages.
std::string iconvConvert(const char* from, const std::string& input)
{
    // iconv converts into UTF-8 from the named code page; the error value is (iconv_t)-1, hence
    // the cast.
    iconv_t cd = ::iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("iconv_open");
    // iconv takes non-const input pointers, so the input is copied into a string it may advance
    // through.
    std::string in = input;
    // Callers pass a single byte, whose UTF-8 form fits in 16 bytes; a result that did not fit
    // would fail the call and give an empty string.
    std::string out(16, '\0');
    char* inPtr = in.data();
    char* outPtr = out.data();
    std::size_t inLeft = in.size(), outLeft = out.size();
    const std::size_t rc = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    ::iconv_close(cd);
    // Any failure, such as a byte the code page does not define, yields an empty string.
    if (rc == static_cast<std::size_t>(-1))
        return {};
    // outLeft is what remains unused, so the result is cut to the bytes actually written.
    out.resize(out.size() - outLeft);
    return out;
}

std::string byte(int b) { return std::string(1, static_cast<char>(b)); }

TEST(Cp1251, EveryByteMatchesThePublishedCodePage)
{
    for (int b = 0; b < 256; ++b) {
        const std::string utf8 = cp1251ToUtf8(byte(b));
        // Byte 0x98 has no character in code page 1251; the conversion writes a blank for it, so
        // it skips the comparison with iconv and the way back.
        if (b == 0x98) {
            EXPECT_EQ(utf8, " ");
            continue;
        }
        // Passing 0 as the replacement means an unmappable character would be dropped, so any
        // failure to map back shows as a shorter result.
        EXPECT_EQ(utf8, iconvConvert("CP1251", byte(b))) << "byte " << b;
        // And back again.
        EXPECT_EQ(utf8ToCp1251(utf8, 0), byte(b)) << "byte " << b;
    }
}

// The way back knows the page's characters and nothing else: every other
// two- or three-byte sequence, whatever its lead, is a replacement.
TEST(Cp1251, OnlyThePagesOwnCharactersMapBack)
{
    // Maps the UTF-8 form of each byte 0x80 to 0xFF except 0x98 back to that byte: the expected
    // answer for every sequence that is on the page.
    std::map<std::string, std::string> page;
    for (int b = 0x80; b < 256; ++b) {
        if (b != 0x98)
            page[cp1251ToUtf8(byte(b))] = byte(b);
    }
    std::size_t mapped = 0;
    // Each sequence sits between "A" and "B", so the check also proves the conversion consumes
    // exactly that sequence and keeps the ASCII neighbours.
    const auto check = [&](const std::string& sequence) {
        const auto found = page.find(sequence);
        const std::string expected = found != page.end() ? found->second : "?";
        mapped += found != page.end() ? 1 : 0;
        EXPECT_EQ(utf8ToCp1251("A" + sequence + "B", '?'), "A" + expected + "B") << testing::PrintToString(sequence);
    };
    // All two-byte sequences: 30 leads by 64 continuation bytes, 1920 in all.
    for (int lead = 0xC2; lead <= 0xDF; ++lead)
        for (int second = 0x80; second <= 0xBF; ++second)
            check(byte(lead) + byte(second));
    // All 65536 three-byte patterns, overlong and surrogate forms included; those are never on the
    // page and must become '?'.
    for (int lead = 0xE0; lead <= 0xEF; ++lead)
        for (int second = 0x80; second <= 0xBF; ++second)
            for (int third = 0x80; third <= 0xBF; ++third)
                check(byte(lead) + byte(second) + byte(third));
    // Every page entry was reached once, so none of the page's characters needs four bytes and
    // none was missed.
    EXPECT_EQ(mapped, page.size());
    // All of them in one text, longer than a name.
    std::string all;
    std::string allBytes;
    for (const auto& [sequence, b] : page) {
        all += sequence + "A";
        allBytes += b + "A";
    }
    // Each entry adds two or three bytes and an "A", so the joined text passes 256 bytes.
    ASSERT_GT(all.size(), 256U);
    EXPECT_EQ(utf8ToCp1251(all, '?'), allBytes);
}

TEST(Cp1251, UndefinedByteBecomesABlankAndTheTextGoesOn)
{
    // The undefined byte between two letters becomes one blank, and the letters around it still
    // convert.
    EXPECT_EQ(cp1251ToUtf8("\xC0\x98\xC1"), "\xD0\x90 \xD0\x91");
}

TEST(Cp866, LettersAndTheListedSignsMapBothWays)
{
    for (int b = 0x80; b < 256; ++b) {
        const std::string via1251 = cp866ToUtf8(byte(b));
        const std::string reference = iconvConvert("CP866", byte(b));
        // The bytes whose characters the conversion maps both ways: 0x80 to 0xAF, 0xE0 to 0xF8,
        // 0xFA and 0xFC.
        const bool mapped = (b <= 0xAF) || (b >= 0xE0 && b <= 0xF8) || b == 0xFA || b == 0xFC;
        if (b == 0xF9) {
            // 0xF9 converts but is left out of the round trip.
            EXPECT_EQ(via1251, "\xE2\x80\xA2"); // bullet operator taken as the bullet
        } else if (mapped) {
            EXPECT_EQ(via1251, reference) << "byte " << b;
            EXPECT_EQ(utf8ToCp866(via1251), byte(b)) << "byte " << b;
        } else {
            EXPECT_EQ(via1251, " ") << "byte " << b; // box drawing, square root, no-break space...
        }
    }
    // The direct conversions between the two pages write one blank for each byte that has no
    // counterpart.
    EXPECT_EQ(cp866ToCp1251("\xB3"), " ");
    EXPECT_EQ(cp1251ToCp866("\xA0\xA4"), "  ");
    EXPECT_EQ(cp866ToCp1251("\xFF\xFD"), "  ");
}

TEST(Cp866, CyrillicTextWithPunctuation)
{
    // "Привет, мир! 123"
    EXPECT_EQ(utf8ToCp866("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80! 123"),
              "\x8F\xE0\xA8\xA2\xA5\xE2, \xAC\xA8\xE0! 123");
}

// One input and its expected output under two replacements: a blank, and 0, which drops the bad
// part.
struct MalformedCase {
    const char* name;
    std::string input;
    std::string withBlank;
    std::string withNothing;
};

TEST(Utf8ToCp1251, UnmappableAndMalformedInput)
{
    // Traced for "bad continuation read again": the lead 0xD0 is followed by 'A', so the lead
    // alone is replaced, 'A' is read again as its own character, and the pair that follows
    // converts to 0xC0. For "overlong lead" each of the two bytes is replaced on its own, giving
    // two blanks, while a four-byte sequence gives one.
    const MalformedCase cases[] = {
        {"euro sign", "\xE2\x82\xAC", "\x88", "\x88"},
        {"emoji", "a\xF0\x9F\x98\x80" "b", "a b", "ab"},
        {"not in the code page", "\xC4\x80" "B", " B", "B"},
        {"cut at the end", "A\xD0", "A ", "A"},
        {"cut three-byte", "A\xE2\x82", "A ", "A"},
        {"bad continuation read again", "\xD0" "A\xD0\x90", " A\xC0", "A\xC0"},
        {"stray continuation", "\x80" "A", " A", "A"},
        {"overlong lead", "\xC0\xAF" "A", "  A", "A"},
        {"byte no text holds", "\xFF" "A", " A", "A"},
        {"three-byte cut by ascii", "\xE2\x82" "A", " A", "A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8ToCp1251(c.input, ' '), c.withBlank) << c.name;
        EXPECT_EQ(utf8ToCp1251(c.input, 0), c.withNothing) << c.name;
    }
}

TEST(Utf16, RoundTripAndErrors)
{
    // One character each of one, two, three and four UTF-8 bytes; the last becomes a surrogate
    // pair, so five units.
    const std::string text = "A\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::u16string wide = utf8ToUtf16(text);
    EXPECT_EQ(wide, (std::u16string{u'A', 0x0416, 0x20AC, 0xD83D, 0xDE00}));
    EXPECT_EQ(utf16ToUtf8(wide), text);
    // A lone high surrogate at the end, or a low surrogate first, makes the strict conversion
    // throw.
    EXPECT_THROW(utf16ToUtf8(std::u16string{0xD83D}), std::range_error);
    EXPECT_THROW(utf16ToUtf8(std::u16string{0xDE00, u'a'}), std::range_error);
    // Truncated, overlong, encoded surrogate, beyond the last code point, stray continuation, and
    // a three-byte sequence cut by ASCII: each is refused.
    for (const std::string bad : {"\xD0", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xE2\x82" "A"})
        EXPECT_THROW(utf8ToUtf16(bad), std::range_error) << bad;
    EXPECT_EQ(utf8ToUtf16(""), u"");
}

// Every width's first and last character, alone and in a long text, converts
// to exactly its bytes: nothing missing, nothing left over.
TEST(Utf16, EveryWidthsBoundariesConvertToExactlyTheirBytes)
{
    // The first and last unit of the one-, two- and three-byte ranges, skipping the surrogates,
    // then the lowest and highest surrogate pairs.
    const std::u16string boundaries = {0x0001, 0x007F, 0x0080, 0x07FF, 0x0800, 0xD7FF, 0xE000, 0xFFFF,
                                       0xD800, 0xDC00, 0xDBFF, 0xDFFF};
    const std::string expected = "\x01\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
                                 "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF";
    EXPECT_EQ(utf16ToUtf8(boundaries), expected);
    EXPECT_EQ(utf16ToUtf8Replacing(boundaries), expected);
    std::u16string longText;
    std::string longExpected;
    // A thousand copies, 12000 units, so the conversion runs over a long text as well as a short
    // one.
    for (int i = 0; i < 1000; ++i) {
        longText += boundaries;
        longExpected += expected;
    }
    EXPECT_EQ(utf16ToUtf8(longText), longExpected);
    const std::string replacement = "\xEF\xBF\xBD";
    // A lone low surrogate, a two-byte character and a high surrogate left at the end: each lone
    // surrogate gives one replacement sequence.
    EXPECT_EQ(utf16ToUtf8Replacing(std::u16string{0xDFFF, 0x0080, 0xDBFF}), replacement + "\xC2\x80" + replacement);
}

// Wider characters, surrogate pairs and unpaired surrogates after every
// length of ASCII run and before another: each unit lands in its place
// wherever it falls in the ASCII blocks the conversion takes at once.
TEST(Utf16, WideUnitsConvertWhereverTheyFallAmongAsciiRuns)
{
    struct Case {
        std::u16string units;
        std::string strict;      // empty: the strict conversion refuses
        std::string replacing;
    };
    const std::string replacement = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {{0x007F}, "\x7F", "\x7F"},
        {{0x0080}, "\xC2\x80", "\xC2\x80"},
        {{0x0416}, "\xD0\x96", "\xD0\x96"},
        {{0x20AC}, "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {{0xD83D}, "", replacement},
        {{0xDE00}, "", replacement},
        {{0x0416, 0x0416, 0x0416, 0x0416, 0x0416}, "\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96",
         "\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96"},
    };
    for (const Case& c : cases) {
        // Ten prefix lengths by six suffix lengths: each case is tried at 60 positions among ASCII
        // units.
        for (std::size_t before = 0; before <= 9; ++before) {
            for (std::size_t after = 0; after <= 5; ++after) {
                const std::u16string ascii = u"<Tag attribute=\"value\"/>";
                const std::u16string units = ascii.substr(0, before) + c.units + ascii.substr(0, after);
                // The prefix is plain ASCII, so copying each unit into a char gives its UTF-8
                // bytes.
                const std::string head(ascii.begin(), ascii.begin() + static_cast<std::ptrdiff_t>(before));
                const std::string tail(ascii.begin(), ascii.begin() + static_cast<std::ptrdiff_t>(after));
                EXPECT_EQ(utf16ToUtf8Replacing(units), head + c.replacing + tail) << before << " " << after;
                if (c.strict.empty())
                    EXPECT_THROW(utf16ToUtf8(units), std::range_error) << before << " " << after;
                else
                    EXPECT_EQ(utf16ToUtf8(units), head + c.strict + tail) << before << " " << after;
            }
        }
    }
}

TEST(Utf16, ReplacingConversionKeepsGoingPastUnpairedSurrogates)
{
    const std::string replacement = "\xEF\xBF\xBD";
    EXPECT_EQ(utf16ToUtf8Replacing(u"A\u0416"), "A\xD0\x96");
    EXPECT_EQ(utf16ToUtf8Replacing(std::u16string{0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf16ToUtf8Replacing(std::u16string{u'a', 0xD83D}), "a" + replacement);
    EXPECT_EQ(utf16ToUtf8Replacing(std::u16string{0xD83D, u'b'}), replacement + "b");
    // The lone low surrogate is replaced, and the pair after it still joins into one four-byte
    // character.
    EXPECT_EQ(utf16ToUtf8Replacing(std::u16string{0xDE00, 0xD83D, 0xDE00}), replacement + "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf16ToUtf8Replacing(u""), "");
}

} // namespace
