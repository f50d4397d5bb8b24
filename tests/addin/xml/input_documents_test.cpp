/*
 * Tests for the XML readers: the check-package, text-document, input-parameters and
 * marking-code-request readers, and the classic-locale number parser they share. Each reader is
 * fed XML text, and either the returned structure is compared field by field, or outcomeOf turns
 * the thrown add-in exception into a code and attribute. Structural faults are expected as code 5
 * and bad attribute values as code 10. Where a test checks the error log, a DefaultLogCapture is
 * created inside the loop, so each case sees only its own line. parseClassicDouble is checked
 * against a classic-locale stream extraction, comparing every bit of the value.
 */
#include "addin/xml/input_documents.hpp"

#include <bit>
#include <cstdint>
#include <functional>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "addin/errors/addin_exception.hpp"
#include "tests/addin/log_capture.hpp"

namespace tarvelon {
namespace {

using testing::DefaultLogCapture;

// Runs `read` and answers the add-in error code it raised (-1: none) and, for
// error 10, the attribute it named.
struct Outcome {
    // Stays -1 when read returns normally; otherwise it holds the code carried by the caught
    // exception.
    int32_t code = -1;
    // Filled only from an InvalidAttributeException; empty for every other add-in error.
    std::string attribute;
};

// Exceptions that are neither of the two caught types are not handled here, so they propagate into
// the test and fail it.
Outcome outcomeOf(const std::function<void()>& read)
{
    // The attribute-carrying handler is listed first, so an InvalidAttributeException is caught
    // there and keeps its attribute name.
    try {
        read();
    } catch (const InvalidAttributeException& error) {
        return {error.code, error.attribute};
    } catch (const Exception& error) {
        return {error.code, {}};
    }
    // A default Outcome ({-1, ""}) means read finished without throwing.
    return {};
}

// A check package as a shop's configuration sends it: a marked good with agent,
// vendor and industry data, a text line, a barcode and mixed payments.
constexpr const char* shopReceipt = R"(<?xml version="1.0" encoding="UTF-8"?>
<CheckPackage>
  <Parameters CashierName="Иванова А.П." CashierINN="500100732259" OperationType="1" TaxationSystem="2"
      CustomerInfo="ООО &quot;Ромашка&quot;" CustomerINN="7707083893" CustomerEmail="buyer@example.ru"
      CustomerPhone="+79161234567" SenderEmail="shop@example.ru" SaleAddress="г. Москва, ул. Ленина, д. 1"
      SaleLocation="Магазин №1" AgentType="1" AdditionalAttribute="доп. реквизит">
    <AgentData AgentOperation="Оплата услуг" AgentPhone="+79990000001" PaymentProcessorPhone="+79990000002"
        AcquirerOperatorPhone="+79990000003" AcquirerOperatorName="ПАО Банк" AcquirerOperatorAddress="Москва"
        AcquirerOperatorINN="7702070139"/>
    <VendorData VendorPhone="+79990000004" VendorName="ООО Поставщик" VendorINN="7701234567"/>
    <UserAttribute Name="Карта" Value="1234"/>
    <CustomerDetail Info="Петров П.П." INN="771234567890" DateOfBirth="01.01.1990" Citizenship="643"
        DocumentTypeCode="21" DocumentData="4510 123456" Address="Москва, ул. Тверская, 2"/>
    <OperationalAttribute DateTime="2021-03-04T05:06:07" OperationID="1" OperationData="op-data"/>
    <IndustryAttribute IdentifierFOIV="030" DocumentDate="26.03.2022" DocumentNumber="477" AttributeValue="mode=1"/>
  </Parameters>
  <Positions>
    <!-- the marked good -->
    <FiscalString Name="Молоко 3,2%" Quantity="2" PriceWithDiscount="89.90" AmountWithDiscount="179.80"
        DiscountAmount="0" Department="1" VATRate="10" VATAmount="16.35" PaymentMethod="4"
        CalculationSubject="33" CalculationAgent="5" MeasurementUnit="шт" CountryOfOrigin="643"
        CustomsDeclaration="10702070/010121/0000001" AdditionalAttribute="доп" ExciseAmount="10.5"
        MeasureOfQuantity="0" MarkingCode="MDEwNDYwMTIzNDU2Nzg5MzIxYWJjREVGHTkxRUUwNx05MkFCQ0RFRkdI">
      <AgentData AgentPhone="+79990000005" AgentOperation="Комиссия"/>
      <VendorData VendorPhone="+79990000006" VendorName="ИП Сидоров" VendorINN="500100732259"/>
      <GoodCodeData EAN13="NDYwMTIzNDU2Nzg5Mw==" EAN8="NDYwMTIzNDU=" GS1.0="MDQ2MDEyMzQ1Njc4OTM="
          GS1.M="RE0AAQ==" MI="RU-401301-AAA0277031" GTIN="MDQ2MDEyMzQ1Njc4OTM=" F6="xR4BAg=="/>
      <FractionalQuantity Numerator="1" Denominator="3"/>
      <IndustryAttribute IdentifierFOIV="031" DocumentDate="01.02.2023" DocumentNumber="12" AttributeValue="v"/>
    </FiscalString>
    <TextString Text="Спасибо за покупку!"/>
    <Barcode Type="EAN13" Value="4601234567893" ValueBase64="NDYwMTIzNDU2Nzg5Mw=="/>
    <FiscalString Name="Пакет" Quantity="1" PriceWithDiscount="0.10" AmountWithDiscount="0.10" VATRate="none"/>
  </Positions>
  <Payments Cash="100" ElectronicPayment="79.90" PrePayment="0" PostPayment="0" Barter="0"/>
</CheckPackage>)";

// Checks every field the shop receipt sets, which shows how each attribute is stored: as text, an
// integer, a double, bytes decoded from base64, or hundredths of a unit.
TEST(CheckPackageReader, ReadsARealisticReceipt)
{
    // Throws instead of returning on any structural or value error, so reaching the checks means
    // the whole receipt was accepted.
    const CheckPackage package = parseCheckPackageXml(shopReceipt);

    const CheckParameters& p = package.Parameters;
    EXPECT_EQ(p.CashierName, "Иванова А.П.");
    EXPECT_EQ(p.CashierINN, "500100732259");
    EXPECT_EQ(p.OperationType, 1);
    EXPECT_EQ(p.TaxationSystem, 2);
    // The &quot; entities in the attribute come back as plain quote characters.
    EXPECT_EQ(p.CustomerInfo, "ООО \"Ромашка\"");
    EXPECT_EQ(p.CustomerINN, "7707083893");
    EXPECT_EQ(p.CustomerEmail, "buyer@example.ru");
    EXPECT_EQ(p.CustomerPhone, "+79161234567");
    EXPECT_EQ(p.SenderEmail, "shop@example.ru");
    EXPECT_EQ(p.SaleAddress, "г. Москва, ул. Ленина, д. 1");
    EXPECT_EQ(p.SaleLocation, "Магазин №1");
    // AgentType stays text, while OperationType and TaxationSystem become integers.
    EXPECT_EQ(p.AgentType, "1");
    EXPECT_EQ(p.AdditionalAttribute, "доп. реквизит");
    EXPECT_EQ(p.AgentData, (AgentData{"Оплата услуг", "+79990000001", "+79990000002", "+79990000003", "ПАО Банк",
                                      "Москва", "7702070139"}));
    EXPECT_EQ(p.VendorData, (VendorData{"+79990000004", "ООО Поставщик", "7701234567"}));
    EXPECT_EQ(p.UserAttribute, (UserAttribute{"Карта", "1234"}));
    EXPECT_EQ(p.CustomerDetail, (CustomerDetail{"Петров П.П.", "771234567890", "01.01.1990", "643", "21",
                                                "4510 123456", "Москва, ул. Тверская, 2"}));
    ASSERT_TRUE(p.OperationalAttribute.has_value());
    // OperationID is converted to an integer; DateTime and OperationData stay text.
    EXPECT_EQ(*p.OperationalAttribute, (OperationalAttribute{"2021-03-04T05:06:07", 1, "op-data"}));
    EXPECT_EQ(p.IndustryAttribute, (IndustryAttribute{"030", "26.03.2022", "477", "mode=1"}));
    // An element missing from Parameters leaves its member default-constructed; it is not an
    // error.
    EXPECT_EQ(p.CorrectionData, CorrectionData{});

    // Four positions, in document order; the XML comment inside Positions adds none.
    ASSERT_EQ(package.Positions.size(), 4u);
    const auto* marked = std::get_if<FiscalString>(&package.Positions[0]);
    ASSERT_NE(marked, nullptr);
    EXPECT_EQ(marked->Name, "Молоко 3,2%");
    EXPECT_EQ(marked->Quantity, 2.0);
    EXPECT_EQ(marked->PriceWithDiscount, 89.90);
    EXPECT_EQ(marked->AmountWithDiscount, 179.80);
    // Only Quantity, PriceWithDiscount, AmountWithDiscount and VATAmount become doubles;
    // DiscountAmount, Department and the other position values stay text.
    EXPECT_EQ(marked->DiscountAmount, "0");
    EXPECT_EQ(marked->Department, "1");
    EXPECT_EQ(marked->VATRate, "10");
    EXPECT_EQ(marked->VATAmount, 16.35);
    EXPECT_EQ(marked->PaymentMethod, "4");
    EXPECT_EQ(marked->CalculationSubject, "33");
    EXPECT_EQ(marked->CalculationAgent, "5");
    EXPECT_EQ(marked->AgentData.AgentPhone, "+79990000005");
    EXPECT_EQ(marked->AgentData.AgentOperation, "Комиссия");
    // The position's own AgentData sets only AgentPhone and AgentOperation, so its other fields
    // stay empty; nothing is copied from the Parameters-level AgentData.
    EXPECT_EQ(marked->AgentData.AcquirerOperatorINN, "");
    EXPECT_EQ(marked->VendorData, (VendorData{"+79990000006", "ИП Сидоров", "500100732259"}));
    EXPECT_EQ(marked->MeasurementUnit, "шт");
    // The GoodCodeData code attributes are base64 and are stored decoded, as these expectations
    // show.
    EXPECT_EQ(marked->GoodCodeData.EAN13, "4601234567893");
    EXPECT_EQ(marked->GoodCodeData.EAN8, "46012345");
    EXPECT_EQ(marked->GoodCodeData.GS1_0, "04601234567893");
    // The decoded bytes contain NULs, so the expectation is built with an explicit length of 4; a
    // plain literal would end at the first NUL.
    EXPECT_EQ(marked->GoodCodeData.GS1_M, std::string("DM\x00\x01", 4));
    // MI is the one GoodCodeData attribute stored as written.
    EXPECT_EQ(marked->GoodCodeData.MI, "RU-401301-AAA0277031"); // text, not decoded
    EXPECT_EQ(marked->GoodCodeData.GTIN, "04601234567893");
    EXPECT_EQ(marked->GoodCodeData.F6, "\xC5\x1E\x01\x02");
    // An absent code attribute leaves an empty string.
    EXPECT_EQ(marked->GoodCodeData.KMK, "");
    EXPECT_EQ(marked->CountryOfOrigin, "643");
    EXPECT_EQ(marked->CustomsDeclaration, "10702070/010121/0000001");
    EXPECT_EQ(marked->AdditionalAttribute, "доп");
    EXPECT_EQ(marked->ExciseAmount, "10.5");
    EXPECT_EQ(marked->MeasureOfQuantity, "0");
    EXPECT_EQ(marked->FractionalQuantity, (FractionalQuantity{"1", "3"}));
    EXPECT_EQ(marked->IndustryAttribute, (IndustryAttribute{"031", "01.02.2023", "12", "v"}));
    // The decoded code contains 0x1D separators. The literal is split after each \x1D because a
    // hex escape would otherwise also take the hex digits that follow ("91", "92ABCDEF").
    EXPECT_EQ(marked->MarkingCode, "010460123456789321abcDEF\x1D" "91EE07\x1D" "92ABCDEFGH");

    // Position is a variant, so whole-position equality compares both the alternative held and its
    // fields.
    EXPECT_EQ(package.Positions[1], Position(TextString{"Спасибо за покупку!"}));
    // Both Value and ValueBase64 are kept; here the decoded ValueBase64 equals the plain Value.
    EXPECT_EQ(package.Positions[2], Position(Barcode{"EAN13", "4601234567893", "4601234567893"}));
    const auto* bag = std::get_if<FiscalString>(&package.Positions[3]);
    ASSERT_NE(bag, nullptr);
    // VATRate is text, so "none" is stored unchanged and is not a conversion error.
    EXPECT_EQ(bag->VATRate, "none");
    EXPECT_EQ(bag->PriceWithDiscount, 0.10);
    // A position without MarkingCode gets an empty string rather than an error.
    EXPECT_EQ(bag->MarkingCode, "");

    // Payments are stored in hundredths: "100" gives 10000 and "79.90" gives 7990.
    EXPECT_EQ(package.Cash, 10000);
    EXPECT_EQ(package.ElectronicPayment, 7990);
    EXPECT_EQ(package.PrePayment, 0);
    EXPECT_EQ(package.PostPayment, 0);
    EXPECT_EQ(package.Barter, 0);
}

// A correction receipt: CorrectionData is read inside Parameters, with Type converted to an
// integer and the other fields kept as text.
TEST(CheckPackageReader, CorrectionReceipt)
{
    // Parameters, Positions and Payments are siblings directly under CheckPackage; CorrectionData
    // is a child of Parameters.
    const CheckPackage package = parseCheckPackageXml(
        R"(<CheckPackage><Parameters CashierName="Админ" OperationType="3" TaxationSystem="0">)"
        R"(<CorrectionData Type="1" Description="Ошибка кассира" Date="2023-05-06T00:00:00" Number="17-к"/>)"
        R"(</Parameters><Positions><FiscalString Name="Коррекция" Quantity="1" PriceWithDiscount="1500"
        AmountWithDiscount="1500" VATRate="20" VATAmount="250"/></Positions>
        <Payments Cash="0" ElectronicPayment="1500" PrePayment="" PostPayment="0" Barter="0"/></CheckPackage>)");
    EXPECT_EQ(package.Parameters.CorrectionData,
              (CorrectionData{1, "Ошибка кассира", "2023-05-06T00:00:00", "17-к"}));
    EXPECT_EQ(package.Parameters.OperationType, 3);
    // With no OperationalAttribute element the optional stays empty instead of holding a default
    // value.
    EXPECT_FALSE(package.Parameters.OperationalAttribute.has_value());
    // "1500" becomes 150000 hundredths.
    EXPECT_EQ(package.ElectronicPayment, 150000);
    // PrePayment="" is present but empty, which is read as zero rather than refused.
    EXPECT_EQ(package.PrePayment, 0);
}

// Positions is the only required child; without Parameters or Payments the result equals a
// default-constructed CheckPackage.
TEST(CheckPackageReader, MinimalPackage)
{
    const CheckPackage package = parseCheckPackageXml("<CheckPackage><Positions/></CheckPackage>");
    // Comparing whole packages relies on CheckPackage having equality, so every member is checked
    // at once.
    EXPECT_EQ(package, CheckPackage{});

    // Only elements count as positions.
    const CheckPackage withComment = parseCheckPackageXml(
        "<CheckPackage><Positions><!-- note -->text<TextString Text=\"a\"/></Positions></CheckPackage>");
    // The comment and the text node "text" are skipped; only the TextString element becomes a
    // position.
    ASSERT_EQ(withComment.Positions.size(), 1u);
    EXPECT_EQ(withComment.Positions[0], Position(TextString{"a"}));
}

// Unknown attributes and elements are ignored at every level, and integer fields that fail to
// convert fall back to 0 without an error.
TEST(CheckPackageReader, ValuesThatDoNotConvertAreNotErrorsOutsideAmounts)
{
    const CheckPackage package = parseCheckPackageXml(
        R"(<CheckPackage Unknown="1"><Parameters OperationType="x" TaxationSystem="0x10" Extra="y">)"
        R"(<CorrectionData Type="abc"/><Unknown/></Parameters>)"
        R"(<Positions><FiscalString Name="n" Department="dep" AgentType="ignored"><Unknown/></FiscalString></Positions>)"
        R"(<Unknown/></CheckPackage>)");
    // "x" cannot be converted, so OperationType is 0.
    EXPECT_EQ(package.Parameters.OperationType, 0);
    // The integer conversion accepts a hex prefix, so "0x10" gives 16, while parseClassicDouble
    // refuses hex (see WholeTextMustBeOneNumber).
    EXPECT_EQ(package.Parameters.TaxationSystem, 16);
    // A non-numeric Type inside CorrectionData also falls back to 0.
    EXPECT_EQ(package.Parameters.CorrectionData.Type, 0);
    ASSERT_EQ(package.Positions.size(), 1u);
    // Department is text and is kept as written; AgentType on a FiscalString is dropped.
    EXPECT_EQ(std::get<FiscalString>(package.Positions[0]).Department, "dep");
}

// The optional is filled only when the element has at least one of DateTime, OperationID or
// OperationData, even with an empty value; an empty element, or one with only unknown attributes,
// leaves it empty.
TEST(CheckPackageReader, OperationalAttributePresence)
{
    struct Case {
        const char* element;
        std::optional<OperationalAttribute> expected;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"<OperationalAttribute/>", std::nullopt},
        {"<OperationalAttribute Other=\"1\"/>", std::nullopt},
        {"<OperationalAttribute OperationData=\"d\"/>", OperationalAttribute{"", 0, "d"}},
        {"<OperationalAttribute OperationID=\"7\"/>", OperationalAttribute{"", 7, ""}},
        {"<OperationalAttribute DateTime=\"\"/>", OperationalAttribute{}},
    };
    // Each case is wrapped in a minimal package, and Positions is added because the reader
    // requires it.
    for (const Case& c : cases) {
        const CheckPackage package = parseCheckPackageXml(std::string("<CheckPackage><Parameters>") + c.element +
                                                          "</Parameters><Positions/></CheckPackage>");
        EXPECT_EQ(package.Parameters.OperationalAttribute, c.expected) << c.element;
    }
}

// A payment is read as a double, multiplied by 100 and rounded to whole hundredths.
TEST(CheckPackageReader, PaymentsInHundredths)
{
    struct Case {
        const char* cash;
        int64_t hundredths;
    };
    const Case cases[] = {
        {"10.125", 1013},   // an exact half rounds away from zero
        {"1.005", 100},     // the double lies just below the half
        {" 10.5", 1050},    // leading blanks are skipped
        {"", 0},            // present but empty: nothing paid
        {"0", 0},
        {"1e2", 10000},
        {"+3.5", 350},
        {"-0.004", 0},      // rounds to nothing
        {"10995116277.75", (int64_t{1} << 40) - 1}, // the largest amount the device carries
    };
    // Only Cash varies, so any difference between cases comes from the conversion alone.
    for (const Case& c : cases) {
        const CheckPackage package = parseCheckPackageXml(std::string("<CheckPackage><Positions/><Payments Cash=\"") +
                                                          c.cash + "\"/></CheckPackage>");
        EXPECT_EQ(package.Cash, c.hundredths) << c.cash;
    }
    // Distinct values make sure each of the five attributes lands in its own field.
    const CheckPackage all = parseCheckPackageXml(
        R"(<CheckPackage><Positions/><Payments Cash="1" ElectronicPayment="2" PrePayment="3" PostPayment="4" Barter="5"/></CheckPackage>)");
    EXPECT_EQ(all.Cash, 100);
    EXPECT_EQ(all.ElectronicPayment, 200);
    EXPECT_EQ(all.PrePayment, 300);
    EXPECT_EQ(all.PostPayment, 400);
    EXPECT_EQ(all.Barter, 500);
}

// An amount or quantity that does not convert must stop the receipt rather
// than go to the device as 0; a payment the device cannot carry too, since
// the reader keeps payments in hundredths.
TEST(CheckPackageReader, UnusableAmountsNameTheirAttribute)
{
    // The existing log line names the same attribute as the exception.
    struct Case {
        const char* fragment; // inside <CheckPackage>
        const char* attribute;
    };
    // Payments are refused for text that is not one whole number, for negatives, and for values
    // above 10995116277.75, whose 100-fold is 2^40 - 1. For example "10995116277.76" gives 2^40
    // hundredths and is refused. Position values are refused only when they do not convert at all,
    // as with "1,5", "12.3.4", "1 000", "0x10" and the overflowing "1e999".
    const Case cases[] = {
        {R"(<Positions/><Payments Cash="10,5"/>)", "Cash"},
        {R"(<Positions/><Payments Cash="10.5 "/>)", "Cash"},
        {R"(<Positions/><Payments ElectronicPayment="abc"/>)", "ElectronicPayment"},
        {R"(<Positions/><Payments PrePayment="-1"/>)", "PrePayment"},
        {R"(<Positions/><Payments PostPayment="1e300"/>)", "PostPayment"},
        {R"(<Positions/><Payments Barter="1e999"/>)", "Barter"},
        {R"(<Positions/><Payments Cash="10995116277.76"/>)", "Cash"},
        {R"(<Positions/><Payments Cash="nan"/>)", "Cash"},
        {R"(<Positions/><Payments Cash="inf"/>)", "Cash"},
        {R"(<Positions><FiscalString Quantity="1,5"/></Positions>)", "Quantity"},
        {R"(<Positions><FiscalString Quantity="1e999"/></Positions>)", "Quantity"},
        {R"(<Positions><FiscalString PriceWithDiscount="12.3.4"/></Positions>)", "PriceWithDiscount"},
        {R"(<Positions><FiscalString AmountWithDiscount="1 000"/></Positions>)", "AmountWithDiscount"},
        {R"(<Positions><FiscalString VATAmount="0x10"/></Positions>)", "VATAmount"},
    };
    // Every case yields code 10 together with the attribute name and exactly one log line.
    for (const Case& c : cases) {
        // Created inside the loop, so log.text() holds only this case's output.
        DefaultLogCapture log;
        const Outcome outcome =
            outcomeOf([&] { parseCheckPackageXml(std::string("<CheckPackage>") + c.fragment + "</CheckPackage>"); });
        EXPECT_EQ(outcome.code, 10) << c.fragment;
        EXPECT_EQ(outcome.attribute, c.attribute) << c.fragment;
        EXPECT_EQ(log.text(), std::string("error|invalid attribute value ") + c.attribute + "\n") << c.fragment;
    }
}

// A position's numbers are kept as written: the receipt converts them into
// the device's units once, and refuses there what the device cannot carry.
TEST(CheckPackageReader, PositionNumbersAreKeptAsWritten)
{
    // Negative values and a price one millionth above 281474976.710655 are accepted here; refusing
    // them is left to the receipt conversion.
    const CheckPackage package = parseCheckPackageXml(
        R"(<CheckPackage><Positions><FiscalString Quantity="-1" PriceWithDiscount="281474976.710656")"
        R"( AmountWithDiscount="1.005" VATAmount="-5"/></Positions></CheckPackage>)");
    ASSERT_EQ(package.Positions.size(), 1u);
    const auto& position = std::get<FiscalString>(package.Positions[0]);
    EXPECT_EQ(position.Quantity, -1.0);
    EXPECT_EQ(position.PriceWithDiscount, 281474976.710656);
    // The double nearest "1.005" is kept, not a value rounded to hundredths as payments are.
    EXPECT_EQ(position.AmountWithDiscount, 1.005);
    EXPECT_EQ(position.VATAmount, -5.0);
}

// An element with more than one bad value is refused for the first of them in
// the order the element's attributes and children are read, whatever order
// the document writes them in; of two children of one name the first counts
// (two attributes of one name are no XML).
TEST(CheckPackageReader, ReadingOrderAndFirstOfAName)
{
    // Each case's expected attribute comes from reading order, not document order. Quantity is
    // checked before VATAmount and MarkingCode. EAN8 is checked before GTIN. The GoodCodeData
    // child is read before the FiscalString's own MarkingCode. Positions are read one after
    // another, so the Barcode's error comes first.
    const std::pair<const char*, const char*> cases[] = {
        {R"(<FiscalString MarkingCode="!" VATAmount="x" Quantity="1,5"/>)", "Quantity"},
        {R"(<FiscalString MarkingCode="!"><GoodCodeData GTIN="!" EAN8="!"/></FiscalString>)", "EAN8"},
        {R"(<FiscalString Quantity="1" MarkingCode="!"><GoodCodeData F1="!"/></FiscalString>)", "F1"},
        {R"(<Barcode ValueBase64="!"/><FiscalString Quantity="x"/>)", "ValueBase64"},
    };
    // The binding is a structured binding over the pair, giving the positions XML and its expected
    // attribute.
    for (const auto& [positions, attribute] : cases) {
        // A named copy is taken because the lambda captures it by reference.
        const char* const text = positions;
        const Outcome outcome = outcomeOf([&] {
            parseCheckPackageXml(std::string("<CheckPackage><Positions>") + text + "</Positions></CheckPackage>");
        });
        EXPECT_EQ(outcome.code, 10) << positions;
        EXPECT_EQ(outcome.attribute, attribute) << positions;
    }

    // Repeated VendorData, GoodCodeData and Payments elements are not errors; the first of each
    // name is used and the later ones are ignored.
    const CheckPackage package = parseCheckPackageXml(
        R"(<CheckPackage><Parameters><VendorData VendorINN="1"/><VendorData VendorINN="2"/></Parameters>)"
        R"(<Positions><FiscalString><GoodCodeData MI="a"/><GoodCodeData MI="b"/></FiscalString></Positions>)"
        R"(<Payments Cash="1"/><Payments Cash="2"/></CheckPackage>)");
    EXPECT_EQ(package.Parameters.VendorData.VendorINN, "1");
    ASSERT_EQ(package.Positions.size(), 1u);
    EXPECT_EQ(std::get<FiscalString>(package.Positions[0]).GoodCodeData.MI, "a");
    // The first Payments gives Cash="1", which is 100 hundredths.
    EXPECT_EQ(package.Cash, 100);
    // A repeated attribute on one element is rejected by the XML parser itself, so it is a
    // structural error (5), not a value error (10).
    EXPECT_EQ(outcomeOf([] { parseCheckPackageXml(R"(<CheckPackage><Positions/><Payments Cash="1" Cash="2"/></CheckPackage>)"); })
                  .code,
              5);
}

// 281474976.710655 is (2^48 - 1) millionths and 10995116277.75 is (2^40 - 1) hundredths; both pass
// through unchanged, and an empty VATAmount reads as 0.
TEST(CheckPackageReader, LargestAmountsTheDeviceCarries)
{
    const CheckPackage package = parseCheckPackageXml(
        R"(<CheckPackage><Positions><FiscalString Quantity="281474976.710655" PriceWithDiscount="10995116277.75"
        AmountWithDiscount="0" VATAmount=""/></Positions></CheckPackage>)");
    const auto& position = std::get<FiscalString>(package.Positions.at(0));
    EXPECT_EQ(position.Quantity, 281474976.710655);
    EXPECT_EQ(position.PriceWithDiscount, 10995116277.75);
    EXPECT_EQ(position.VATAmount, 0.0);
}

// Two log lines separate the faults: "error parsing xml" for text the parser rejects, and "xml
// error: ..." naming the tag it expected or did not know.
TEST(XmlReaders, StructuralErrorsAreError5WithTheirLogLine)
{
    struct Case {
        const char* name;
        std::function<void(std::string_view)> read;
        const char* xml;
        const char* logLine;
    };
    // The wrappers discard each reader's result so that all four share one signature for the
    // table.
    auto package = [](std::string_view xml) { parseCheckPackageXml(xml); };
    auto document = [](std::string_view xml) { readDocument(xml); };
    auto input = [](std::string_view xml) { readInputParameters(xml); };
    auto request = [](std::string_view xml) { parseRequestKMXml(xml); };
    // The root must be the document element itself and Positions a direct child of it. Tag names
    // are case-sensitive, and any unknown element inside Positions is an error, unlike unknown
    // elements elsewhere.
    const Case cases[] = {
        {"empty text", package, "", "error parsing xml"},
        {"not xml", package, "CheckPackage", "error parsing xml"},
        {"unclosed", package, "<CheckPackage><Positions/>", "error parsing xml"},
        {"unquoted attribute", package, "<CheckPackage A=1><Positions/></CheckPackage>", "error parsing xml"},
        {"two attributes of one name", input, "<InputParameters A=\"1\" A=\"2\"/>", "error parsing xml"},
        {"mismatched", document, "<Document><Positions></Document></Positions>", "error parsing xml"},
        {"empty input", input, "", "error parsing xml"},
        {"garbage request", request, "\x01\x02", "error parsing xml"},
        {"wrong root", package, "<Document><Positions/></Document>", "xml error: expected tag 'CheckPackage'"},
        {"nested root", package, "<Root><CheckPackage><Positions/></CheckPackage></Root>",
         "xml error: expected tag 'CheckPackage'"},
        {"no positions", package, "<CheckPackage><Parameters/></CheckPackage>", "xml error: expected tag 'Positions'"},
        {"deep positions", package, "<CheckPackage><Parameters><Positions/></Parameters></CheckPackage>",
         "xml error: expected tag 'Positions'"},
        {"document root", document, "<CheckPackage><Positions/></CheckPackage>", "xml error: expected tag 'Document'"},
        {"document positions", document, "<Document/>", "xml error: expected tag 'Positions'"},
        {"input root", input, "<Parameters/>", "xml error: expected tag 'InputParameters'"},
        {"request root", request, "<RequestKm GUID=\"1\"/>", "xml error: expected tag 'RequestKM'"},
        {"lower-case position", package, "<CheckPackage><Positions><textstring Text=\"a\"/></Positions></CheckPackage>",
         "xml error: unknown tag 'textstring'"},
        {"unknown position", document, "<Document><Positions><TextString/><Image/></Positions></Document>",
         "xml error: unknown tag 'Image'"},
    };
    // Both the code and the exact single log line are checked for each case.
    for (const Case& c : cases) {
        DefaultLogCapture log;
        const Outcome outcome = outcomeOf([&] { c.read(c.xml); });
        EXPECT_EQ(outcome.code, 5) << c.name;
        EXPECT_EQ(log.text(), std::string("error|") + c.logLine + "\n") << c.name;
    }
}

// Base64 attributes must be strictly valid, which covers MarkingCode, ValueBase64 and the
// GoodCodeData codes other than MI.
TEST(XmlReaders, BadBase64IsError10ForItsAttribute)
{
    struct Case {
        const char* xml;
        const char* attribute;
    };
    // Refused forms include embedded white space, a trailing lone character, characters outside
    // the standard alphabet, URL-safe characters and non-ASCII text. "&#10;" is turned into a
    // newline by the XML parser before decoding, so it is refused like a literal newline.
    const Case cases[] = {
        {R"(<RequestKM MarkingCode="QU JD"/>)", "MarkingCode"},
        {R"(<RequestKM MarkingCode="QUJDQ"/>)", "MarkingCode"},
        {R"(<Document><Positions><Barcode Type="QR" ValueBase64="!!!!"/></Positions></Document>)", "ValueBase64"},
        {R"(<Document><Positions><FiscalString MarkingCode="QUJD&#10;"/></Positions></Document>)", "MarkingCode"},
        {R"(<Document><Positions><FiscalString><GoodCodeData GS1.0="A"/></FiscalString></Positions></Document>)",
         "GS1.0"},
        {R"(<Document><Positions><FiscalString><GoodCodeData GS1.M="QU-D"/></FiscalString></Positions></Document>)",
         "GS1.M"},
        {R"(<Document><Positions><FiscalString><GoodCodeData KMK="ÀÁ"/></FiscalString></Positions></Document>)",
         "KMK"},
        {R"(<Document><Positions><FiscalString><GoodCodeData MI="not base64" GTIN="@@@@"/></FiscalString></Positions></Document>)",
         "GTIN"},
    };
    for (const Case& c : cases) {
        DefaultLogCapture log;
        // The root name decides which reader the case goes to.
        const bool request = std::string_view(c.xml).starts_with("<RequestKM");
        // The void casts give both branches of the conditional the same type and drop the results.
        const Outcome outcome = outcomeOf([&] { request ? (void)parseRequestKMXml(c.xml) : (void)readDocument(c.xml); });
        EXPECT_EQ(outcome.code, 10) << c.xml;
        EXPECT_EQ(outcome.attribute, c.attribute) << c.xml;
        EXPECT_EQ(log.text(), std::string("error|invalid attribute value ") + c.attribute + "\n") << c.xml;
    }
}

// The document reader returns positions in document order and keeps text exactly: surrounding
// blanks stay, and "&amp;" becomes "&".
TEST(TextDocumentReader, ReadsPositionsInOrder)
{
    const std::vector<Position> positions = readDocument(
        R"(<Document><Positions>
             <TextString Text="  Строка с пробелами  "/>
             <Barcode Type="QR" Value="https://example.ru/?a=1&amp;b=2" ValueBase64="SGVsbG8gUVI="/>
             <FiscalString Name="skipped when printing" Quantity="0.5"/>
             <TextString/>
           </Positions></Document>)");
    ASSERT_EQ(positions.size(), 4u);
    EXPECT_EQ(positions[0], Position(TextString{"  Строка с пробелами  "}));
    // ValueBase64 is stored decoded, as the expectation shows.
    EXPECT_EQ(positions[1], Position(Barcode{"QR", "https://example.ru/?a=1&b=2", "Hello QR"}));
    // A FiscalString inside a Document is still read as a full position.
    EXPECT_EQ(std::get<FiscalString>(positions[2]).Quantity, 0.5);
    // A TextString without Text gives an empty text, not an error.
    EXPECT_EQ(positions[3], Position(TextString{}));

    // An empty Positions element is valid and yields no positions.
    EXPECT_TRUE(readDocument("<Document><Positions/></Document>").empty());
}

// PrintRequired is absent (nullopt) unless the attribute is written; when written, "true" and "1"
// give true and every other value, including empty, gives false.
TEST(InputParametersReader, Fields)
{
    struct Case {
        const char* xml;
        InputParameters expected;
    };
    // Children other than Parameters are ignored; the four text fields are copied as written.
    const Case cases[] = {
        {"<InputParameters/>", {}},
        {"<InputParameters><Other/></InputParameters>", {}},
        {R"(<InputParameters><Parameters CashierName="Кассир" CashierINN="123" SaleAddress="адрес" SaleLocation="место"/></InputParameters>)",
         {"Кассир", "123", "адрес", "место", std::nullopt}},
        {R"(<InputParameters><Parameters PrintRequired="true"/></InputParameters>)", {"", "", "", "", true}},
        {R"(<InputParameters><Parameters PrintRequired="false"/></InputParameters>)", {"", "", "", "", false}},
        {R"(<InputParameters><Parameters PrintRequired="1"/></InputParameters>)", {"", "", "", "", true}},
        {R"(<InputParameters><Parameters PrintRequired="maybe"/></InputParameters>)", {"", "", "", "", false}},
        {R"(<InputParameters><Parameters PrintRequired=""/></InputParameters>)", {"", "", "", "", false}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readInputParameters(c.xml), c.expected) << c.xml;
}

// GUID and MeasureOfQuantity stay text, MarkingCode is base64-decoded, PlannedStatus becomes an
// integer, Quantity a double and NotSendToServer a flag.
TEST(RequestKMReader, Fields)
{
    const RequestKM request = parseRequestKMXml(
        R"(<RequestKM GUID="6f9619ff-8b86-d011-b42d-00cf4fc964ff" MarkingCode="QUJD" PlannedStatus="2"
            Quantity="1.5" MeasureOfQuantity="0" NotSendToServer="true">
             <FractionalQuantity Numerator="1" Denominator="3"/>
           </RequestKM>)");
    EXPECT_EQ(request, (RequestKM{"6f9619ff-8b86-d011-b42d-00cf4fc964ff", "ABC", 2, 1.5, "0",
                                  FractionalQuantity{"1", "3"}, true}));

    // Every attribute is optional; a bare RequestKM equals the default request.
    EXPECT_EQ(parseRequestKMXml("<RequestKM/>"), RequestKM{});
    // A non-numeric PlannedStatus falls back to 0, and "no" is not a true flag value.
    const RequestKM sparse = parseRequestKMXml(R"(<RequestKM MarkingCode="QUI=" PlannedStatus="x" NotSendToServer="no"/>)");
    EXPECT_EQ(sparse.MarkingCode, "AB");
    EXPECT_EQ(sparse.PlannedStatus, 0);
    EXPECT_FALSE(sparse.NotSendToServer);
    // The marking-code check judges the range itself; a non-number is refused here.
    DefaultLogCapture log;
    // A large quantity is accepted unchanged, since no range is checked at this point.
    EXPECT_EQ(parseRequestKMXml(R"(<RequestKM Quantity="1000000"/>)").Quantity, 1000000.0);
    // "1,5" is not a number in the classic locale, so it is refused with code 10 naming Quantity.
    const Outcome outcome = outcomeOf([] { parseRequestKMXml(R"(<RequestKM Quantity="1,5"/>)"); });
    EXPECT_EQ(outcome.code, 10);
    EXPECT_EQ(outcome.attribute, "Quantity");
}

// Leading white space is allowed, but trailing characters, a decimal comma, empty text, overflow
// and hex forms give nullopt.
TEST(ClassicDouble, WholeTextMustBeOneNumber)
{
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"10.5", 10.5}, {" \t10.5", 10.5}, {"-2", -2.0}, {"1e3", 1000.0}, {".5", 0.5}, {"5.", 5.0},
        {"10,5", std::nullopt}, {"10.5 ", std::nullopt}, {"", std::nullopt}, {" ", std::nullopt},
        {"abc", std::nullopt}, {"1e999", std::nullopt}, {"0x1p3", std::nullopt}, {"1.5x", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseClassicDouble(c.text), c.value) << '"' << c.text << '"';
}

// The reader must take exactly what one extraction from a classic-locale
// stream takes, to the last bit of the value.
std::optional<double> classicStreamDouble(const std::string& text)
{
    // The stream plays the part of the reference reader that parseClassicDouble must agree with.
    std::istringstream stream(text);
    // Imbuing the classic locale fixes the decimal point to '.' whatever the global locale is.
    stream.imbue(std::locale::classic());
    double value = 0;
    stream >> value;
    // A trailing character stops extraction before the end, so eof stays false and the text is
    // refused; for "1 " the read stops at the blank. Empty or non-numeric text sets fail.
    if (stream.fail() || !stream.eof())
        return std::nullopt;
    return value;
}

// Whether the reader takes `text` as that extraction does: both refuse it, or
// both read the same bits.
::testing::AssertionResult readsAsTheClassicStream(const std::string& text)
{
    // Both readers get the same text, and nullopt on each side means that reader refused it.
    const std::optional<double> expected = classicStreamDouble(text);
    const std::optional<double> read = parseClassicDouble(text);
    if (read.has_value() != expected.has_value())
        return ::testing::AssertionFailure() << '"' << text << "\": read " << read.has_value() << ", stream "
                                             << expected.has_value();
    // The bits are compared instead of using ==, so -0 and +0 count as different, and a value off
    // in its last bit is caught.
    if (read && std::bit_cast<uint64_t>(*read) != std::bit_cast<uint64_t>(*expected))
        return ::testing::AssertionFailure() << '"' << text << "\": read " << *read << ", stream " << *expected;
    return ::testing::AssertionSuccess();
}

// The texts cover signs, lone points and exponents, long and subnormal values, underflow and
// overflow, inf and nan spellings, hex, white space on either side, an embedded NUL and non-ASCII
// bytes.
TEST(ClassicDouble, ReadsWhatAClassicStreamReads)
{
    const std::string texts[] = {
        "0", "-0", "+0", "1", "+1", "-1", "+-1", "-+1", "--1", "++1", "+", "-", ".", "+.", "-.5", "+.5", ".5e1",
        "1.", "1..", "1.2.3", "0001.2500", "1e", "1e+", "1e-", "1e+5", "1E-5", "1e5.0", "e5", ".e5", "1ee5",
        "12345678901234567890123456789", "0.1", "0.30000000000000004", "2.2250738585072014e-308",
        "4.9e-324", "2e-324", "1e-400", "-1e-400", "1.7976931348623157e308", "1.8e308", "1e999", "-1e999",
        "inf", "-inf", "+inf", "infinity", "nan", "NaN", "-nan", "0x10", "0x1p3", "1p3", "\t\n\v\f\r 7.25",
        " - 1", "1 ", "1\t", "1,5", "1_000", std::string("1\0", 2), "\xd0\x81", "99999999999999999999e-20",
    };
    for (const std::string& text : texts)
        EXPECT_TRUE(readsAsTheClassicStream(text));
}

// Plain decimals, the texts amounts and quantities come as, around fifteen
// and sixteen digits and with the point anywhere: the value is the stream's
// to the last bit.
TEST(ClassicDouble, PlainDecimalsToTheLastBit)
{
    // A 64-bit linear congruential generator with a fixed seed, so every run produces the same
    // 20000 texts.
    uint64_t state = 0x9E3779B97F4A7C15u;
    const auto next = [&state] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        // Only the upper 31 bits are returned, because the low bits of such a generator repeat
        // with short periods.
        return state >> 33;
    };
    std::vector<std::string> texts = {"0.1",      "0.2",     "0.3",       "1.005",           "2.675",
                                      "0.000000000000001",   "999999999999999",  "9999999999999999",
                                      "9007199254740993",    "123456789012345.", ".123456789012345",
                                      "0.1234567890123456",  "00000000000000000001.5"};
    for (int i = 0; i < 20000; ++i) {
        // Each text has 1 to 17 digits, which is around the 15 to 17 significant digits a double
        // holds.
        const std::size_t length = 1 + next() % 17;
        std::string digits;
        for (std::size_t k = 0; k < length; ++k)
            digits += static_cast<char>('0' + next() % 10);
        // point runs from 0 to length + 1. The value length + 1 adds no point, 0 gives a leading
        // point and length a trailing one. For length 3, point 4 leaves three bare digits.
        const std::size_t point = next() % (length + 2);
        if (point <= length)
            digits.insert(point, ".");
        // About one text in four is made negative.
        texts.push_back((next() % 4 == 0 ? "-" : "") + digits);
    }
    for (const std::string& text : texts)
        ASSERT_TRUE(readsAsTheClassicStream(text));
}

} // namespace
} // namespace tarvelon
