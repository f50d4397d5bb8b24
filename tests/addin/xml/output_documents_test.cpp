/*
 * Pins the exact text each XML output writer produces. Each test fills a result record, runs the
 * writer against a compact in-memory tinyxml2 printer through the print helper, and compares
 * either the whole string or a searched fragment. The expectations fix attribute order, which
 * attributes are dropped when a figure is unset, how reserved characters are escaped and how
 * doubles become text. formatDouble is also checked on its own against printf's %.17g conversion.
 */
#include "addin/xml/output_documents.hpp"

#include <string>

#include <gtest/gtest.h>
#include <tinyxml2.h>

namespace tarvelon {
namespace {

// Prints one document the way the method handlers do: a compact in-memory printer.
template <typename Record>
std::string print(void (*writer)(const Record&, tinyxml2::XMLPrinter&), const Record& record)
{
    // Compact mode writes no newlines or indentation, and a null file keeps the output in the
    // printer's buffer, so every expectation is a single-line string.
    tinyxml2::XMLPrinter printer(nullptr, true);
    writer(record, printer);
    // CStrSize counts the terminating null, so one byte less gives the text alone.
    return std::string(printer.CStr(), static_cast<std::size_t>(printer.CStrSize() - 1));
}

TEST(XmlWriters, ShiftOutputs)
{
    OpenShiftOutput open{12, "2024-01-02T03:04:05", 2, false, true, false, "2025-06-30T00:00:00"};
    EXPECT_EQ(print(writeOpenShiftOutput, open),
              R"(<OutputParameters><Parameters ShiftNumber="12" DateTime="2024-01-02T03:04:05" ShiftState="2" )"
              R"(FNError="false" FNOverflow="true" FNFail="false" FNValidityDate="2025-06-30T00:00:00"/></OutputParameters>)");
    // An empty validity date drops the FNValidityDate attribute entirely, unlike DateTime in the
    // close output below, which is written as "" when empty.
    open.FNValidityDate.clear();
    EXPECT_EQ(print(writeOpenShiftOutput, open),
              R"(<OutputParameters><Parameters ShiftNumber="12" DateTime="2024-01-02T03:04:05" ShiftState="2" )"
              R"(FNError="false" FNOverflow="true" FNFail="false"/></OutputParameters>)");

    // ShiftNumber -1 is still written as "-1", so a negative number is not treated as a missing
    // figure here.
    CloseShiftOutput close{-1, "", 1, 12.5, 3, 1024, "2024-01-01T10:00:00", true, false, true, ""};
    EXPECT_EQ(print(writeCloseShiftOutput, close),
              R"(<OutputParameters><Parameters ShiftNumber="-1" DateTime="" ShiftState="1" CashBalance="12.5" )"
              R"(BacklogDocumentsCounter="3" BacklogDocumentFirstNumber="1024" )"
              R"(BacklogDocumentFirstDateTime="2024-01-01T10:00:00" FNError="true" FNOverflow="false" FNFail="true"/>)"
              R"(</OutputParameters>)");
    // As soon as it is non-empty, the validity date is appended last, after FNFail.
    close.FNValidityDate = "2025";
    EXPECT_NE(print(writeCloseShiftOutput, close).find(R"( FNFail="true" FNValidityDate="2025"/>)"), std::string::npos);

    // Figures the device did not tell are left out; the shift state is always there.
    EXPECT_EQ(print(writeOpenShiftOutput, OpenShiftOutput{{}, {}, 2, {}, {}, {}, ""}),
              R"(<OutputParameters><Parameters ShiftState="2"/></OutputParameters>)");
    // A default-constructed record writes only the fields assigned afterwards;
    // BacklogDocumentFirstDateTime set to "" still appears, so an assigned empty string differs
    // from an unassigned one.
    CloseShiftOutput partly;
    partly.ShiftState = 1;
    partly.ShiftNumber = 4;
    partly.BacklogDocumentFirstDateTime = "";
    partly.FNFail = false;
    EXPECT_EQ(print(writeCloseShiftOutput, partly),
              R"(<OutputParameters><Parameters ShiftNumber="4" ShiftState="1" BacklogDocumentFirstDateTime="" )"
              R"(FNFail="false"/></OutputParameters>)");
}

TEST(XmlWriters, StatusOutputs)
{
    // 0.1 has no exact binary form, so seventeen significant digits show it as 0.10000000000000001
    // rather than 0.1.
    const CurrentStatusOutput status{5, 17, 16, 2, 0.1, 0, 0, ""};
    EXPECT_EQ(print(writeCurrentStatusOutput, status),
              R"(<OutputParameters><Parameters ShiftNumber="5" CheckNumber="17" ShiftClosingCheckNumber="16" )"
              R"(ShiftState="2" CashBalance="0.10000000000000001" BacklogDocumentsCounter="0" )"
              R"(BacklogDocumentFirstNumber="0" BacklogDocumentFirstDateTime=""/></OutputParameters>)");

    // The 32-bit extremes go through unchanged; the minimum is spelled -2147483647 - 1 because
    // 2147483648 does not fit an int and negating that literal would give a wider type.
    const SettlementsOutput settlements{3, 123456.78, 2147483647, -2147483647 - 1, "x"};
    EXPECT_EQ(print(writeSettlementsOutput, settlements),
              R"(<OutputParameters><Parameters ShiftState="3" CashBalance="123456.78" )"
              R"(BacklogDocumentsCounter="2147483647" BacklogDocumentFirstNumber="-2147483648" )"
              R"(BacklogDocumentFirstDateTime="x"/></OutputParameters>)");
}

TEST(XmlWriters, DocumentOutputParameters)
{
    // This writer uses DocumentOutputParameters as its root instead of OutputParameters, and the
    // bool prints as true or false.
    const DocumentOutput output{7, 42, 41, "www.nalog.gov.ru", "3826380012", "2021-03-04T05:06:00", true};
    EXPECT_EQ(print(writeDocumentOutputParameters, output),
              R"(<DocumentOutputParameters><Parameters ShiftNumber="7" CheckNumber="42" ShiftClosingCheckNumber="41" )"
              R"(AddressSiteInspections="www.nalog.gov.ru" FiscalSign="3826380012" DateTime="2021-03-04T05:06:00" )"
              R"(PrintError="true"/></DocumentOutputParameters>)");
}

TEST(XmlWriters, TableParametersKKTWritesAll37AttributesInOrder)
{
    // Only some fields are assigned, yet every other string still appears as "" and every other
    // flag as "false", so unlike the shift outputs this document never leaves an attribute out.
    TableParametersKKT table;
    table.KKTNumber = "0000000001012345";
    table.KKTSerialNumber = "00106700000123";
    table.FirmwareVersion = "D.2";
    table.Fiscal = true;
    table.FFDVersionFN = "1.2";
    table.FFDVersionKKT = "1.2";
    table.FNSerialNumber = "9999078900012345";
    table.DocumentNumber = "1";
    table.DateTime = "2024-01-02T03:04:00";
    // Quotes and the ampersand get escaped, while the Cyrillic text passes through unescaped.
    table.CompanyName = "ООО \"Ромашка\" & Ко";
    table.INN = "7707083893";
    table.TaxationSystems = "0,2";
    table.IsMarking = true;
    table.IsWholesaleTrade = true;
    table.OFDCompanyINN = "7704211201";
    EXPECT_EQ(print(writeTableParametersKKT, table),
              R"(<TableParametersKKT KKTNumber="0000000001012345" KKTSerialNumber="00106700000123" )"
              R"(FirmwareVersion="D.2" Fiscal="true" FFDVersionFN="1.2" FFDVersionKKT="1.2" )"
              R"(FNSerialNumber="9999078900012345" DocumentNumber="1" DateTime="2024-01-02T03:04:00" )"
              R"(CompanyName="ООО &quot;Ромашка&quot; &amp; Ко" INN="7707083893" SaleAddress="" SaleLocation="" )"
              R"(TaxationSystems="0,2" IsOffline="false" IsEncrypted="false" IsService="false" IsExcisable="false" )"
              R"(IsGambling="false" IsLottery="false" AgentTypes="" BSOSing="false" IsOnlineOnly="false" )"
              R"(IsAutomaticPrinter="false" IsAutomatic="false" IsMarking="true" IsPawnshop="false" )"
              R"(IsAssurance="false" IsOnline="false" AutomaticNumber="" OFDCompany="" OFDCompanyINN="7704211201" )"
              R"(FNSURL="" SenderEmail="" IsVendingMachine="false" IsCateringServices="false" IsWholesaleTrade="true"/>)");
}

TEST(XmlWriters, MarkingCodeResults)
{
    // Both flags are written on a single element with no wrapping root.
    EXPECT_EQ(print(writeRequestKMResult, RequestKMResult{true, false}),
              R"(<RequestKMResult Checking="true" CheckingResult="false"/>)");

    struct Case {
        ProcessingKMResult result;
        const char* xml;
    };
    // Initialiser order is GUID, Result, StatusInfo, HandleCode, ResultCode, but the writer emits
    // ResultCode before the other two. A -1 in StatusInfo or HandleCode drops that attribute while
    // 0 keeps it; ResultCode and GUID are written even when 0 or empty.
    const Case cases[] = {
        {{"g-1", true, 1, 2, 15}, R"(<ProcessingKMResult GUID="g-1" Result="true" ResultCode="15" StatusInfo="1" HandleCode="2"/>)"},
        {{"g-2", false, -1, 0, 0}, R"(<ProcessingKMResult GUID="g-2" Result="false" ResultCode="0" HandleCode="0"/>)"},
        {{"g-3", false, 0, -1, 255}, R"(<ProcessingKMResult GUID="g-3" Result="false" ResultCode="255" StatusInfo="0"/>)"},
        {{"", false, -1, -1, 0}, R"(<ProcessingKMResult GUID="" Result="false" ResultCode="0"/>)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(print(writeProcessingKMResult, c.result), c.xml);
}

TEST(XmlWriters, DriverDescription)
{
    // The doubled backslashes are C++ escapes; the path holds single backslashes, which the XML
    // output leaves as they are.
    const DriverDescription description{"Драйвер ККТ", "Описание <драйвера>", "ККТ", true, false,
                                        "1.0.0", "1.0.0", "", true, "C:\\Users\\u\\drv_1c.log"};
    EXPECT_EQ(print(writeDriverDescription, description),
              R"(<DriverDescription Name="Драйвер ККТ" Description="Описание &lt;драйвера&gt;" EquipmentType="ККТ" )"
              R"(IntegrationComponent="true" MainDriverInstalled="false" DriverVersion="1.0.0" )"
              R"(IntegrationComponentVersion="1.0.0" DownloadURL="" LogIsEnabled="true" )"
              R"(LogPath="C:\Users\u\drv_1c.log"/>)");
}

TEST(XmlWriters, SettingsPagesGroupsAndParameters)
{
    // port has a choice list, so its Parameter element gets a ChoiceList child instead of closing
    // itself; each Item carries the key as Value and the label as escaped element text.
    SettingsParameter port{"ComNumber", "Порт", "COM-порт", "String", "COM1", {{"COM1", "COM1"}, {"COM2", "COM2 & co"}},
                           "", false, "", ""};
    // Only this parameter sets FieldFormat, ReadOnly and the page and group captions, and only its
    // element carries those attributes; port and plain leave them empty or false and get none.
    // Description, by contrast, is written even when empty.
    SettingsParameter password{"AdminPassword", "Пароль", "", "Number", "30", {}, "ЧЦ=5; ЧГ=0", true, "Связь", "Параметры"};
    SettingsParameter plain{"Timeout", "Таймаут", "мс", "Number", "10000", {}, "", false, "", ""};
    // The group "Пусто" has no parameters and closes itself as <Group Caption="Пусто"/>.
    const std::vector<SettingsPage> pages{
        {"Связь", {{"Параметры", {port, password}}, {"Пусто", {}}}},
        {"Прочее", {{"Разное", {plain}}}},
    };
    EXPECT_EQ(print(writeSettings, pages),
              R"(<Settings><Page Caption="Связь"><Group Caption="Параметры">)"
              R"(<Parameter Name="ComNumber" Caption="Порт" Description="COM-порт" TypeValue="String" DefaultValue="COM1">)"
              R"(<ChoiceList><Item Value="COM1">COM1</Item><Item Value="COM2">COM2 &amp; co</Item></ChoiceList></Parameter>)"
              R"(<Parameter Name="AdminPassword" Caption="Пароль" Description="" TypeValue="Number" DefaultValue="30" )"
              R"(FieldFormat="ЧЦ=5; ЧГ=0" ReadOnly="true" PageCaption="Связь" GroupCaption="Параметры"/>)"
              R"(</Group><Group Caption="Пусто"/></Page><Page Caption="Прочее"><Group Caption="Разное">)"
              R"(<Parameter Name="Timeout" Caption="Таймаут" Description="мс" TypeValue="Number" DefaultValue="10000"/>)"
              R"(</Group></Page></Settings>)");
    // No pages still yields a self-closing root rather than no output.
    EXPECT_EQ(print(writeSettings, std::vector<SettingsPage>{}), "<Settings/>");
    // Called on its own, writeParameter produces exactly the element it writes inside a group.
    EXPECT_EQ(print(writeParameter, plain),
              R"(<Parameter Name="Timeout" Caption="Таймаут" Description="мс" TypeValue="Number" DefaultValue="10000"/>)");
}

TEST(XmlWriters, Actions)
{
    EXPECT_EQ(print(writeActions, std::vector<Action>{}), "<Actions/>");
    // An empty caption is kept as Caption="", and double quotes in a caption become &quot;.
    EXPECT_EQ(print(writeActions, std::vector<Action>{{"Test", "Тест \"1\""}, {"X", ""}}),
              R"(<Actions><Action Name="Test" Caption="Тест &quot;1&quot;"/><Action Name="X" Caption=""/></Actions>)");
}

TEST(XmlWriters, ReservedCharactersInAttributesAndText)
{
    const DocumentOutput output{0, 0, 0, R"(a"b&c<d>e'f)", "", "", false};
    // Inside attribute values all five reserved characters are escaped, the apostrophe included.
    EXPECT_NE(print(writeDocumentOutputParameters, output).find(R"(AddressSiteInspections="a&quot;b&amp;c&lt;d&gt;e&apos;f")"),
              std::string::npos);
    // Element text escapes only the ampersand and the angle brackets.
    SettingsParameter parameter{"N", "", "", "", "", {{"v", R"(a"b&c<d>e'f)"}}, "", false, "", ""};
    EXPECT_NE(print(writeParameter, parameter).find(R"(<Item Value="v">a"b&amp;c&lt;d&gt;e'f</Item>)"),
              std::string::npos);
}

TEST(FormatDouble, SeventeenSignificantDigits)
{
    struct Case {
        double value;
        const char* text;
    };
    // Seventeen significant digits are enough for any double to read back as the same value, and
    // %g drops trailing zeros. That keeps 12.5 and 100 short while 0.1 and 1e-7 show their binary
    // error; very large or small values switch to exponent form with at least two exponent digits.
    const Case cases[] = {
        {12.5, "12.5"}, {0.1, "0.10000000000000001"}, {0, "0"}, {-1.25, "-1.25"}, {1e20, "1e+20"},
        {123456789012.34, "123456789012.34"}, {1e-7, "9.9999999999999995e-08"}, {100, "100"},
    };
    for (const Case& c : cases) {
        char expected[64];
        // Nothing in this file switches the locale, so snprintf here uses the C locale's dot;
        // comparing against both texts ties formatDouble to %.17g as well as to the spelled-out
        // expectations.
        std::snprintf(expected, sizeof expected, "%.17g", c.value);
        EXPECT_EQ(formatDouble(c.value), c.text);
        EXPECT_EQ(formatDouble(c.value), expected);
    }
}

} // namespace
} // namespace tarvelon
