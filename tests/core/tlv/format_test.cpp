// Formatters through AbstractTLV::text(). Built twice: once run with QUENOR_LANG=en
// and once with QUENOR_LANG=ru, since the core's language is fixed per process.
// QUENOR_TLV_RUSSIAN says which one this executable is; the suite names differ so
// that CTest can tell the two apart. Log flags are 0 here, so the function
// loggers must stay silent.

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors/exception.hpp"
#include "core/tlv/tag_info.hpp"
#include "core/tlv/tlv.hpp"
#include "tests/core/tlv/test_environment.hpp"
#include "toolkit/log/logging.hpp"

namespace quenor::tlv {
namespace {

// Taken from the build's QUENOR_TLV_RUSSIAN definition; every expectation below that differs by
// language branches on this one constant, so both builds share the same test bodies.
constexpr bool russian = QUENOR_TLV_RUSSIAN != 0;
#if QUENOR_TLV_RUSSIAN
// The suite name follows the same definition, so the two executables report distinct names.
#define TLV_FORMAT_SUITE TlvFormatRu
#else
#define TLV_FORMAT_SUITE TlvFormatEn
#endif

// The callback and the last test both touch logTexts, so both take this lock.
std::mutex logMutex;
std::vector<std::string> logTexts;

// Only the record's text is kept; the other arguments are ignored. The text is copied by its
// length, so it need not end in a null byte.
void captureLog(int, const char*, std::size_t, const char* text, std::size_t textLength)
{
    std::lock_guard lock(logMutex);
    logTexts.emplace_back(text, textLength);
}

// Both must be in place before the first logger of the process is made.
const bool logCaptureInstalled =
    (testing::setEnvironment("QUENOR_LOG_FLAGS", "0"), ostrel::setLogRecordCallback(&captureLog), true);

// Picks the expected text for this build's language; strings that read the same in both builds
// need no call.
std::string lang(const char* english, const char* russianText) { return russian ? russianText : english; }

// Checks that the process really runs in the language this build expects; if QUENOR_LANG and
// QUENOR_TLV_RUSSIAN disagree, every language-dependent case below fails, and this one shows why.
TEST(TLV_FORMAT_SUITE, ProcessLanguage)
{
    EXPECT_EQ(getMessagesLanguage(), russian ? MessagesLanguage::Russian : MessagesLanguage::English);
}

TEST(TLV_FORMAT_SUITE, Money)
{
    // The english field is the expected text with a point; the Russian build swaps that point for
    // a comma.
    struct Case {
        uint16_t tag;
        uint64_t amount;
        std::string english;
    };
    const std::vector<Case> cases = {
        {1020, 12345, "123.45"},
        {1020, 5, "0.05"},
        {1020, 0, "0.00"},
        {1031, 100, "1.00"},
        {1079, 99, "0.99"},
        // Above 32 bits: the amount keeps all 64 bits.
        {1010, 1099511627777ULL, "10995116277.77"},
        {1201, UINT64_MAX, "184467440737095516.15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amount);
        // Every case holds exactly one '.', so the single replacement turns "123.45" into
        // "123,45".
        std::string expected = c.english;
        if (russian)
            expected[expected.find('.')] = ',';
        // The amount is in hundredths: 12345 reads as 123.45, with two digits after the point even
        // for 0 ("0.00").
        EXPECT_EQ(VlnTlv(c.tag, c.amount).text(), expected);
    }
    // Parsed amounts read the same way.
    const Bytes wire = serialize(VlnTlv(1102, 2000));
    // A round trip through serialize and parse with getTagInfo, so the parsed item gets the same
    // formatter as one built directly.
    const auto items = parse(wire.data(), wire.size(), 0, getTagInfo);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->text(), lang("20.00", "20,00"));
    // Tags without a formatter print the plain number.
    EXPECT_EQ(VlnTlv(1229, 12345).text(), "12345");
}

TEST(TLV_FORMAT_SUITE, OperationKind)
{
    // Values outside 1 to 4 (here 0, 5 and 255) all share one fallback text.
    const std::vector<std::pair<uint8_t, std::string>> cases = {
        {1, "Приход"}, {2, "Возврат прихозда"}, {3, "Расход"}, {4, "Возврат расхода"},
        {0, "Неизв. тип"}, {5, "Неизв. тип"}, {255, "Неизв. тип"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(Uint8TLV(1054, value).text(), text) << int(value);
}

TEST(TLV_FORMAT_SUITE, TaxSystems)
{
    // Tag 1055 takes a single value: 0x06 has two bits set yet reads as the 0x02 text, and zero or
    // a bit at 0x40 and above gives an empty string.
    const std::vector<std::pair<uint8_t, std::string>> single = {
        {0x01, "ОСН"}, {0x02, "УСН доход"}, {0x06, "УСН доход"}, {0x04, "УСН доход - расход"},
        {0x08, "ЕНВД"}, {0x10, "ЕСН"}, {0x20, "Патент"}, {0x00, ""}, {0x40, ""}, {0xC0, ""},
    };
    for (const auto& [value, text] : single)
        EXPECT_EQ(Uint8TLV(1055, value).text(), text) << int(value);

    // Tag 1062 lists every set bit in bit order, joined by commas; bits 0x40 and 0x80 are skipped,
    // so 0x41 reads like 0x01.
    const std::vector<std::pair<uint8_t, std::string>> several = {
        {0x21, "ОСН,Патент"},
        {0x3F, "ОСН,УСН доход,УСН доход - расход,ЕНВД,ЕСН,Патент"},
        {0x06, "УСН доход,УСН доход - расход"},
        {0x00, ""},
        {0xC0, ""},
        {0x41, "ОСН"},
    };
    for (const auto& [value, text] : several)
        EXPECT_EQ(Uint8TLV(1062, value).text(), text) << int(value);
}

TEST(TLV_FORMAT_SUITE, ReasonCodes)
{
    // Bits print as 1-based positions: 0x05 has bits 0 and 2, giving "1,3". Zero prints "0", while
    // bits above the sixth print nothing, as 0x40 and the high bit of 0x80000001 show.
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {0, "0"}, {0x40, ""}, {0x05, "1,3"}, {0x3F, "1,2,3,4,5,6"}, {0x80000001, "1"}, {0x20, "6"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(Uint32TLV(1205, value).text(), text) << value;
    // The parsed bit set reads the same.
    const Bytes wire = serialize(Uint32TLV(1205, 0x05));
    EXPECT_EQ(parse(wire.data(), wire.size(), 0, getTagInfo).at(0)->text(), "1,3");
}

TEST(TLV_FORMAT_SUITE, FiscalSign)
{
    // Bytes 2 to 5 are read big-endian: 0x12345678 is 305419896. The first two bytes play no part,
    // as the second case shows.
    EXPECT_EQ(ByteArrayTLV(1077, {0x00, 0x00, 0x12, 0x34, 0x56, 0x78}).text(), "305419896");
    EXPECT_EQ(ByteArrayTLV(1077, {0xAA, 0xBB, 0xFF, 0xFF, 0xFF, 0xFF}).text(), "4294967295");
    // Shorter values have no bytes 2 to 5: their hex text instead.
    EXPECT_EQ(ByteArrayTLV(1077, {0x01, 0x02, 0x03}).text(), "01 02 03");
    // Five bytes still stop short of byte 5, so the hex text is used again; an empty value gives
    // an empty text.
    EXPECT_EQ(ByteArrayTLV(1077, {0x01, 0x02, 0x03, 0x04, 0x05}).text(), "01 02 03 04 05");
    EXPECT_EQ(ByteArrayTLV(1077, {}).text(), "");
}

TEST(TLV_FORMAT_SUITE, FfdVersion)
{
    // Values 1 to 4 map to version texts; any other value prints as its number.
    const std::vector<std::pair<uint8_t, std::string>> cases = {
        {1, "1.0"}, {2, "1.05"}, {3, "1.1"}, {4, "1.2"}, {5, "5"}, {0, "0"}, {200, "200"},
    };
    // Tags 1189 and 1209 are expected to read alike, so each value is checked on both.
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(Uint8TLV(1189, value).text(), text) << int(value);
        EXPECT_EQ(Uint8TLV(1209, value).text(), text) << int(value);
    }
}

TEST(TLV_FORMAT_SUITE, PhoneOrEmail)
{
    // The number and the empty string take one prefix, the address-like value the other; the
    // prefix text is the same in both languages.
    EXPECT_EQ(StringTLV(1008, "+79001234567").text(), "ТЕЛ. ПОКУПАТЕЛЯ: +79001234567");
    EXPECT_EQ(StringTLV(1008, "buyer@example.ru").text(), "ЭЛ. АДР. ПОКУПАТЕЛЯ: buyer@example.ru");
    EXPECT_EQ(StringTLV(1008, "").text(), "ТЕЛ. ПОКУПАТЕЛЯ: ");
    // The value is code page 866; the text comes back as UTF-8.
    EXPECT_EQ(StringTLV(1008, "почта@пример.рф").text(), "ЭЛ. АДР. ПОКУПАТЕЛЯ: почта@пример.рф");
}

TEST(TLV_FORMAT_SUITE, StructureTextUsesChildFormatters)
{
    // Each child prints on its own line after a space, formatted by its own tag: the money child
    // follows the language, while the 1.5 of tag 1023 keeps its point in both builds. An empty
    // structure prints nothing.
    Stlv s(1059);
    s.add(std::make_unique<StringTLV>(1030, "Хлеб"));
    s.add(std::make_unique<VlnTlv>(1079, 4550));
    s.add(std::make_unique<FvlnTLV>(1023, 1.5, 3));
    s.add(std::make_unique<Uint8TLV>(1054, 1));
    EXPECT_EQ(s.text(), lang(" Хлеб\n 45.50\n 1.5\n Приход", " Хлеб\n 45,50\n 1.5\n Приход"));
    EXPECT_EQ(Stlv(1059).text(), "");
}

TEST(TLV_FORMAT_SUITE, UnknownTagText)
{
    // getTagInfo throws a LogicException with code 11 for an unknown tag; its message follows the
    // process language.
    try {
        getTagInfo(9999);
        FAIL() << "no exception";
    } catch (const LogicException& e) {
        EXPECT_EQ(e.code, 11);
        EXPECT_EQ(e.message, lang("Unknown tag 9999", "Неизвестный тэг 9999"));
    }
}

TEST(TLV_FORMAT_SUITE, FunctionLoggersAreOffWithoutTheFlag)
{
    // These are built only for their side effects. The checks below look for the two logger texts
    // in everything captured so far, from this test or any earlier one.
    const StringTLV tooLong(1018, "1234567890123");
    const StringTLV unknown(9999, "x");
    // Held while scanning, so no record is appended mid-loop.
    std::lock_guard lock(logMutex);
    for (const auto& text : logTexts) {
        EXPECT_EQ(text.find("length can't be"), std::string::npos) << text;
        EXPECT_EQ(text.find("not found in taginfo"), std::string::npos) << text;
    }
}

} // namespace
} // namespace quenor::tlv
