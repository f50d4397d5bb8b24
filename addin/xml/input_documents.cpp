#include "addin/xml/input_documents.hpp"

#include <charconv>
#include <cmath>
#include <locale>
#include <sstream>

#include <spdlog/spdlog.h>
#include <tinyxml2.h>

#include "addin/errors/addin_exception.hpp"

namespace tarvelon {

using tinyxml2::XMLElement;

namespace {

// The stream extraction below, for the texts the fast path leaves to it.
std::optional<double> streamDouble(std::string_view text)
{
    std::istringstream stream{std::string(text)};
    stream.imbue(std::locale::classic());
    double value = 0;
    stream >> value;
    if (stream.fail() || !stream.eof())
        return std::nullopt;
    return value;
}

bool isClassicSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

std::optional<double> parseClassicDouble(std::string_view text)
{
    // What a stream in the classic locale reads: "." as the decimal separator
    // whatever the host application set as the process locale, leading white
    // space skipped, an optional sign, digits with at most one ".", an optional
    // exponent, and nothing after. from_chars reads the same digits without a
    // locale and without the stream's allocation; it knows no "+" sign and no
    // leading blanks, and it also takes "inf" and "nan", which the stream does
    // not.
    std::size_t start = 0;
    while (start < text.size() && isClassicSpace(text[start]))
        ++start;
    std::string_view number = text.substr(start);
    bool negative = false;
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    if (number.empty() || !(isDigit(number.front()) || number.front() == '.'))
        return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Overflow and underflow: the stream decides (it refuses the first and
        // reads the second as 0 or a subnormal).
        return streamDouble(text);
    }
    if (error != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return negative ? -value : value;
}

void throwXmlParseError()
{
    spdlog::default_logger_raw()->error("error parsing xml");
    throw Exception(error_code::xmlParseError);
}

namespace {

[[noreturn]] void throwExpectedTag(const char* name)
{
    spdlog::default_logger_raw()->error("xml error: expected tag '{}'", name);
    throw Exception(error_code::xmlParseError);
}

void parse(tinyxml2::XMLDocument& document, std::string_view xml)
{
    if (document.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS)
        throwXmlParseError();
}

const XMLElement& required(const tinyxml2::XMLNode& parent, const char* name)
{
    const XMLElement* element = parent.FirstChildElement(name);
    if (element == nullptr)
        throwExpectedTag(name);
    return *element;
}

// Attribute readers; `element` may be null for an absent optional element, which
// reads as an element without attributes.

std::string text(const XMLElement* element, const char* name)
{
    const char* value = element != nullptr ? element->Attribute(name) : nullptr;
    return value != nullptr ? value : std::string();
}

int32_t int32(const XMLElement* element, const char* name)
{
    int value = 0;
    if (element != nullptr && element->QueryIntAttribute(name, &value) != tinyxml2::XML_SUCCESS)
        value = 0;
    return value;
}

bool boolean(const XMLElement* element, const char* name)
{
    bool value = false;
    if (element != nullptr && element->QueryBoolAttribute(name, &value) != tinyxml2::XML_SUCCESS)
        value = false;
    return value;
}

ByteString bytes(const XMLElement* element, const char* name)
{
    const char* value = element != nullptr ? element->Attribute(name) : nullptr;
    if (value == nullptr)
        return {};
    std::optional<ByteString> decoded = decodeBase64Attribute(value);
    if (!decoded)
        throwInvalidAttribute(name);
    return std::move(*decoded);
}

// A number the device is to carry must not turn into 0 unnoticed: an absent or
// empty attribute is 0, anything else must be a number.
double number(const XMLElement* element, const char* name)
{
    const char* value = element != nullptr ? element->Attribute(name) : nullptr;
    if (value == nullptr || *value == '\0')
        return 0;
    std::optional<double> parsed = parseClassicDouble(value);
    if (!parsed)
        throwInvalidAttribute(name);
    return *parsed;
}

// `value` times `scale`, rounded half away from zero, must fit in 0..`limit`.
int64_t scaled(double value, double scale, int64_t limit, const char* name)
{
    const double product = value * scale;
    // Anything outside this window cannot round into 0..limit; checking first
    // keeps llround away from values it cannot represent.
    if (!(product > -1.0 && product < static_cast<double>(limit) + 1.0))
        throwInvalidAttribute(name);
    const long long rounded = std::llround(product);
    if (rounded < 0 || rounded > limit)
        throwInvalidAttribute(name);
    return rounded;
}

double money(const XMLElement* element, const char* name)
{
    const double value = number(element, name);
    scaled(value, 100.0, maxMoneyHundredths, name);
    return value;
}

double quantity(const XMLElement* element, const char* name)
{
    const double value = number(element, name);
    scaled(value, 1000000.0, maxQuantityMillionths, name);
    return value;
}

int64_t payment(const XMLElement* element, const char* name)
{
    return scaled(number(element, name), 100.0, maxMoneyHundredths, name);
}

tarvelon::CorrectionData readCorrectionData(const XMLElement* element)
{
    tarvelon::CorrectionData data;
    data.Type = int32(element, "Type");
    data.Description = text(element, "Description");
    data.Date = text(element, "Date");
    data.Number = text(element, "Number");
    return data;
}

tarvelon::AgentData readAgentData(const XMLElement* element)
{
    tarvelon::AgentData data;
    data.AgentOperation = text(element, "AgentOperation");
    data.AgentPhone = text(element, "AgentPhone");
    data.PaymentProcessorPhone = text(element, "PaymentProcessorPhone");
    data.AcquirerOperatorPhone = text(element, "AcquirerOperatorPhone");
    data.AcquirerOperatorName = text(element, "AcquirerOperatorName");
    data.AcquirerOperatorAddress = text(element, "AcquirerOperatorAddress");
    data.AcquirerOperatorINN = text(element, "AcquirerOperatorINN");
    return data;
}

tarvelon::VendorData readVendorData(const XMLElement* element)
{
    tarvelon::VendorData data;
    data.VendorPhone = text(element, "VendorPhone");
    data.VendorName = text(element, "VendorName");
    data.VendorINN = text(element, "VendorINN");
    return data;
}

tarvelon::UserAttribute readUserAttribute(const XMLElement* element)
{
    tarvelon::UserAttribute data;
    data.Name = text(element, "Name");
    data.Value = text(element, "Value");
    return data;
}

tarvelon::CustomerDetail readCustomerDetail(const XMLElement* element)
{
    tarvelon::CustomerDetail data;
    data.Info = text(element, "Info");
    data.INN = text(element, "INN");
    data.DateOfBirth = text(element, "DateOfBirth");
    data.Citizenship = text(element, "Citizenship");
    data.DocumentTypeCode = text(element, "DocumentTypeCode");
    data.DocumentData = text(element, "DocumentData");
    data.Address = text(element, "Address");
    return data;
}

std::optional<tarvelon::OperationalAttribute> readOperationalAttribute(const XMLElement* element)
{
    if (element == nullptr || (element->Attribute("DateTime") == nullptr &&
                               element->Attribute("OperationID") == nullptr &&
                               element->Attribute("OperationData") == nullptr))
        return std::nullopt;
    tarvelon::OperationalAttribute data;
    data.DateTime = text(element, "DateTime");
    data.OperationID = int32(element, "OperationID");
    data.OperationData = text(element, "OperationData");
    return data;
}

tarvelon::IndustryAttribute readIndustryAttribute(const XMLElement* element)
{
    tarvelon::IndustryAttribute data;
    data.IdentifierFOIV = text(element, "IdentifierFOIV");
    data.DocumentDate = text(element, "DocumentDate");
    data.DocumentNumber = text(element, "DocumentNumber");
    data.AttributeValue = text(element, "AttributeValue");
    return data;
}

tarvelon::FractionalQuantity readFractionalQuantity(const XMLElement* element)
{
    tarvelon::FractionalQuantity data;
    data.Numerator = text(element, "Numerator");
    data.Denominator = text(element, "Denominator");
    return data;
}

tarvelon::GoodCodeData readGoodCodeData(const XMLElement* element)
{
    tarvelon::GoodCodeData data;
    data.NotIdentified = bytes(element, "NotIdentified");
    data.EAN8 = bytes(element, "EAN8");
    data.EAN13 = bytes(element, "EAN13");
    data.ITF14 = bytes(element, "ITF14");
    data.GS1_0 = bytes(element, "GS1.0");
    data.GS1_M = bytes(element, "GS1.M");
    data.KMK = bytes(element, "KMK");
    data.MI = text(element, "MI");
    data.EGAIS20 = bytes(element, "EGAIS20");
    data.EGAIS30 = bytes(element, "EGAIS30");
    data.F1 = bytes(element, "F1");
    data.F2 = bytes(element, "F2");
    data.F3 = bytes(element, "F3");
    data.F4 = bytes(element, "F4");
    data.F5 = bytes(element, "F5");
    data.F6 = bytes(element, "F6");
    data.GTIN = bytes(element, "GTIN");
    return data;
}

CheckParameters readCheckParameters(const XMLElement* element)
{
    CheckParameters parameters;
    if (element == nullptr)
        return parameters;
    parameters.CashierName = text(element, "CashierName");
    parameters.CashierINN = text(element, "CashierINN");
    parameters.OperationType = int32(element, "OperationType");
    parameters.CorrectionData = readCorrectionData(element->FirstChildElement("CorrectionData"));
    parameters.TaxationSystem = int32(element, "TaxationSystem");
    parameters.CustomerInfo = text(element, "CustomerInfo");
    parameters.CustomerINN = text(element, "CustomerINN");
    parameters.CustomerEmail = text(element, "CustomerEmail");
    parameters.CustomerPhone = text(element, "CustomerPhone");
    parameters.SenderEmail = text(element, "SenderEmail");
    parameters.SaleAddress = text(element, "SaleAddress");
    parameters.SaleLocation = text(element, "SaleLocation");
    parameters.AgentType = text(element, "AgentType");
    parameters.AgentData = readAgentData(element->FirstChildElement("AgentData"));
    parameters.VendorData = readVendorData(element->FirstChildElement("VendorData"));
    parameters.UserAttribute = readUserAttribute(element->FirstChildElement("UserAttribute"));
    parameters.AdditionalAttribute = text(element, "AdditionalAttribute");
    parameters.CustomerDetail = readCustomerDetail(element->FirstChildElement("CustomerDetail"));
    parameters.OperationalAttribute = readOperationalAttribute(element->FirstChildElement("OperationalAttribute"));
    parameters.IndustryAttribute = readIndustryAttribute(element->FirstChildElement("IndustryAttribute"));
    return parameters;
}

FiscalString readFiscalString(const XMLElement& element)
{
    FiscalString position;
    position.Name = text(&element, "Name");
    position.Quantity = quantity(&element, "Quantity");
    position.PriceWithDiscount = money(&element, "PriceWithDiscount");
    position.AmountWithDiscount = money(&element, "AmountWithDiscount");
    position.DiscountAmount = text(&element, "DiscountAmount");
    position.Department = text(&element, "Department");
    position.VATRate = text(&element, "VATRate");
    position.VATAmount = money(&element, "VATAmount");
    position.PaymentMethod = text(&element, "PaymentMethod");
    position.CalculationSubject = text(&element, "CalculationSubject");
    position.CalculationAgent = text(&element, "CalculationAgent");
    position.AgentData = readAgentData(element.FirstChildElement("AgentData"));
    position.VendorData = readVendorData(element.FirstChildElement("VendorData"));
    position.MeasurementUnit = text(&element, "MeasurementUnit");
    position.GoodCodeData = readGoodCodeData(element.FirstChildElement("GoodCodeData"));
    position.CountryOfOrigin = text(&element, "CountryOfOrigin");
    position.CustomsDeclaration = text(&element, "CustomsDeclaration");
    position.AdditionalAttribute = text(&element, "AdditionalAttribute");
    position.ExciseAmount = text(&element, "ExciseAmount");
    position.MeasureOfQuantity = text(&element, "MeasureOfQuantity");
    position.FractionalQuantity = readFractionalQuantity(element.FirstChildElement("FractionalQuantity"));
    position.MarkingCode = bytes(&element, "MarkingCode");
    position.IndustryAttribute = readIndustryAttribute(element.FirstChildElement("IndustryAttribute"));
    return position;
}

Position readPosition(const XMLElement& element)
{
    const std::string_view name = element.Name();
    if (name == "TextString")
        return TextString{text(&element, "Text")};
    if (name == "Barcode") {
        Barcode barcode;
        barcode.Type = text(&element, "Type");
        barcode.Value = text(&element, "Value");
        barcode.ValueBase64 = bytes(&element, "ValueBase64");
        return barcode;
    }
    if (name == "FiscalString")
        return readFiscalString(element);
    spdlog::default_logger_raw()->error("xml error: unknown tag '{}'", name);
    throw Exception(error_code::xmlParseError);
}

std::vector<Position> readPositions(const XMLElement& positions)
{
    std::size_t count = 0;
    for (const XMLElement* child = positions.FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement())
        ++count;
    std::vector<Position> list;
    list.reserve(count);
    for (const XMLElement* child = positions.FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement())
        list.push_back(readPosition(*child));
    return list;
}

} // namespace

CheckPackage parseCheckPackageXml(std::string_view xml)
{
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    parse(document, xml);
    const XMLElement& root = required(document, "CheckPackage");

    CheckPackage package;
    package.Parameters = readCheckParameters(root.FirstChildElement("Parameters"));
    package.Positions = readPositions(required(root, "Positions"));
    const XMLElement* payments = root.FirstChildElement("Payments");
    package.Cash = payment(payments, "Cash");
    package.ElectronicPayment = payment(payments, "ElectronicPayment");
    package.PrePayment = payment(payments, "PrePayment");
    package.PostPayment = payment(payments, "PostPayment");
    package.Barter = payment(payments, "Barter");
    return package;
}

std::vector<Position> readDocument(std::string_view xml)
{
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    parse(document, xml);
    const XMLElement& root = required(document, "Document");
    return readPositions(required(root, "Positions"));
}

InputParameters readInputParameters(std::string_view xml)
{
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    parse(document, xml);
    const XMLElement& root = required(document, "InputParameters");

    InputParameters parameters;
    const XMLElement* element = root.FirstChildElement("Parameters");
    if (element == nullptr)
        return parameters;
    parameters.CashierName = text(element, "CashierName");
    parameters.CashierINN = text(element, "CashierINN");
    parameters.SaleAddress = text(element, "SaleAddress");
    parameters.SaleLocation = text(element, "SaleLocation");
    if (element->Attribute("PrintRequired") != nullptr)
        parameters.PrintRequired = boolean(element, "PrintRequired");
    return parameters;
}

RequestKM parseRequestKMXml(std::string_view xml)
{
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    parse(document, xml);
    const XMLElement& root = required(document, "RequestKM");

    RequestKM request;
    request.GUID = text(&root, "GUID");
    request.MarkingCode = bytes(&root, "MarkingCode");
    request.PlannedStatus = int32(&root, "PlannedStatus");
    // The marking-code check validates the range itself; here the value only
    // has to be a number.
    request.Quantity = number(&root, "Quantity");
    request.MeasureOfQuantity = text(&root, "MeasureOfQuantity");
    request.FractionalQuantity = readFractionalQuantity(root.FirstChildElement("FractionalQuantity"));
    request.NotSendToServer = boolean(&root, "NotSendToServer");
    return request;
}

} // namespace tarvelon
