// Number texts of TLV items under a Russian numeric locale (decimal comma, digit
// grouping). Its own process: it switches the locale of the whole process.
// Runs with QUENOR_LANG=en, so every "." below comes from the driver, not from
// the message tables.

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/tlv/tag_info.hpp"
#include "core/tlv/tlv.hpp"

// glibc keeps the split LOCPATH list it builds while loading a locale from a
// private folder; LeakSanitizer reads these suppressions, other builds ignore them.
// A part of the name, as GCC's runtime reports __argz_add_sep and LLVM's argz_add_sep.
extern "C" const char* __lsan_default_suppressions() { return "leak:argz_add_sep\n"; }

namespace quenor::tlv {
namespace {

constexpr const char* localeName = "ru_RU.UTF-8";

// Switches the process to ru_RU.UTF-8; when the system has no such locale it is
// compiled into a temporary folder that LOCPATH then points at.
class TlvLocale : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (std::setlocale(LC_ALL, localeName) == nullptr) {
            char pattern[] = "/tmp/tlv-locale-XXXXXX";
            if (const char* dir = mkdtemp(pattern)) {
                folder = dir;
                const std::string command =
                    "localedef -c -i ru_RU -f UTF-8 '" + folder + "/" + localeName + "' >/dev/null 2>&1";
                const int rc = std::system(command.c_str());
                (void)rc; // warnings make localedef answer 1 even though the locale is written
                setenv("LOCPATH", folder.c_str(), 1);
            }
            if (std::setlocale(LC_ALL, localeName) == nullptr)
                return;
        }
        std::locale::global(std::locale(localeName));
        active = true;
    }

    static void TearDownTestSuite()
    {
        std::locale::global(std::locale::classic());
        std::setlocale(LC_ALL, "C");
        if (!folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }

    void SetUp() override
    {
        ASSERT_TRUE(active) << "could not switch to " << localeName << " (is the locales package installed?)";
    }

    static inline bool active = false;
    static inline std::string folder;
};

TEST_F(TlvLocale, TheLocaleReallyChangesNumberTexts)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", 12.34);
    EXPECT_STREQ(buffer, "12,34");
    std::ostringstream stream;
    stream << 12.34;
    EXPECT_EQ(stream.str(), "12,34");
    EXPECT_EQ(std::atof("12.34"), 12.0);
}

TEST_F(TlvLocale, FvlnFromTextAndDouble)
{
    const FvlnTLV fromText(1023, std::string_view("12.34"));
    EXPECT_EQ(fromText.digits(), 1234u);
    EXPECT_EQ(fromText.point(), 2);
    EXPECT_DOUBLE_EQ(fromText.number(), 12.34);
    EXPECT_EQ(fromText.valueText(), "12.34");
    EXPECT_EQ(serialize(fromText), (Bytes{0xFF, 0x03, 0x03, 0x00, 0x02, 0xD2, 0x04}));

    const FvlnTLV fromDouble(1023, 12.34, 2);
    EXPECT_EQ(fromDouble.digits(), 1234u);
    EXPECT_EQ(fromDouble.point(), 2);
    EXPECT_EQ(fromDouble.valueText(), "12.34");

    const FvlnTLV quantity(1023, 1234567.125, 3);
    EXPECT_EQ(quantity.digits(), 1234567125u);
    EXPECT_EQ(quantity.valueText(), "1234567.125");

    // A decimal comma is not a point, whatever the locale says.
    EXPECT_THROW(FvlnTLV(1023, std::string_view("12,34")), std::invalid_argument);
}

TEST_F(TlvLocale, ParsedAndPlainNumbers)
{
    const Bytes wire{0xFF, 0x03, 0x03, 0x00, 0x01, 0x0F, 0x27}; // 9999 with one decimal
    const auto items = parse(wire.data(), wire.size(), 0, getTagInfo);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->valueText(), "999.9");
    EXPECT_EQ(items[0]->text(), "999.9");

    EXPECT_EQ(VlnTlv(1229, 1234567).text(), "1234567");
    EXPECT_EQ(Uint32TLV(1038, 1234567).text(), "1234567");
    EXPECT_EQ(VlnTlv(1020, 123456789).text(), "1234567.89");
    EXPECT_EQ(UnixTimeTLV(1012, 1234567890).text(), "13.02.2009 23:31:30");
    EXPECT_EQ(Uint8TLV(1209, 2).text(), "1.05");
    EXPECT_EQ(ByteArrayTLV(1077, {0, 0, 0, 1, 0xE2, 0x40}).text(), "123456");
}

} // namespace
} // namespace quenor::tlv
