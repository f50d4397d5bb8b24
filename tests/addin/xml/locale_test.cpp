// The host application may switch the process to a locale whose decimal
// separator is a comma; attribute numbers must read and write the same anyway.
// The locale is process-wide, so these checks live in their own executable.
#include <clocale>
#include <cstdio>
#include <locale>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "addin/xml/input_documents.hpp"
#include "addin/xml/output_documents.hpp"

namespace tarvelon {
namespace {

struct CommaNumpunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return ' '; }
    std::string do_grouping() const override { return "\3"; }
};

bool cLocaleHasComma = false;

class CommaLocale : public ::testing::Environment {
public:
    void SetUp() override
    {
        // ru_RU is built into the test's LOCPATH by the build where the system
        // can (Windows knows its own names); without one only the C++ global
        // locale gets a comma. The C++ side always takes the comma facet: a named
        // C++ locale loaded from LOCPATH makes the C library leak its search path.
        for (const char* name : {"ru_RU.UTF-8", "ru-RU", "Russian_Russia.1251"}) {
            if (std::setlocale(LC_ALL, name) != nullptr) {
                char text[16];
                std::snprintf(text, sizeof text, "%.1f", 1.5);
                cLocaleHasComma = std::string(text) == "1,5";
                break;
            }
        }
        std::locale::global(std::locale(std::locale::classic(), new CommaNumpunct));
    }
    // Back to the classic locale, which also lets the C library release the
    // names of the locale it loaded.
    void TearDown() override
    {
        std::locale::global(std::locale::classic());
        std::setlocale(LC_ALL, "C");
    }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new CommaLocale);

TEST(CommaLocale, TheProcessReallyUsesAComma)
{
    std::ostringstream stream;
    stream << 10.5;
    EXPECT_EQ(stream.str(), "10,5");
    if (!cLocaleHasComma)
        GTEST_SKIP() << "no Russian locale available: the C library's locale stays classic";
    tinyxml2::XMLDocument document;
    document.Parse(R"(<A V="10.5"/>)");
    double value = 0;
    document.RootElement()->QueryDoubleAttribute("V", &value);
    EXPECT_NE(value, 10.5) << "the XML library's own conversion follows the process locale";
}

TEST(CommaLocale, AttributeNumbersReadWithADot)
{
    EXPECT_EQ(parseClassicDouble("10.5"), 10.5);
    EXPECT_EQ(parseClassicDouble("10,5"), std::nullopt);
    EXPECT_EQ(parseClassicDouble("1 000"), std::nullopt);

    const CheckPackage package = parseCheckPackageXml(
        R"(<CheckPackage><Positions><FiscalString Quantity="0.5" PriceWithDiscount="1234.56" AmountWithDiscount="617.28"
        VATAmount="102.88"/></Positions><Payments Cash="10.125" ElectronicPayment="1.005"/></CheckPackage>)");
    const auto& position = std::get<FiscalString>(package.Positions.at(0));
    EXPECT_EQ(position.Quantity, 0.5);
    EXPECT_EQ(position.PriceWithDiscount, 1234.56);
    EXPECT_EQ(position.AmountWithDiscount, 617.28);
    EXPECT_EQ(position.VATAmount, 102.88);
    EXPECT_EQ(package.Cash, 1013);
    EXPECT_EQ(package.ElectronicPayment, 100);

    EXPECT_EQ(parseRequestKMXml(R"(<RequestKM Quantity="1.5"/>)").Quantity, 1.5);
}

TEST(CommaLocale, DoublesWriteWithADot)
{
    EXPECT_EQ(formatDouble(12.5), "12.5");
    EXPECT_EQ(formatDouble(0.1), "0.10000000000000001");
    EXPECT_EQ(formatDouble(1234567.25), "1234567.25");

    tinyxml2::XMLPrinter printer(nullptr, true);
    writeSettlementsOutput(SettlementsOutput{1, 1234.5, 0, 0, ""}, printer);
    EXPECT_EQ(std::string(printer.CStr()),
              R"(<OutputParameters><Parameters ShiftState="1" CashBalance="1234.5" BacklogDocumentsCounter="0" )"
              R"(BacklogDocumentFirstNumber="0" BacklogDocumentFirstDateTime=""/></OutputParameters>)");
}

} // namespace
} // namespace tarvelon
