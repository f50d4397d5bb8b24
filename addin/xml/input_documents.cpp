#include "addin/xml/input_documents.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <locale>
#include <sstream>

#include <spdlog/spdlog.h>
#include <tinyxml2.h>

#include "addin/errors/addin_exception.hpp"
#include "addin/facade/amounts.hpp"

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

// Digits with at most one "." among them, fifteen digits at most: as an
// integer they are exact in a double, and so is the power of ten below them,
// so one division rounds to the nearest double as from_chars does. Anything
// else is left to from_chars.
std::optional<double> shortDecimal(std::string_view number)
{
    constexpr int maxDigits = 15;
    constexpr double powersOfTen[maxDigits + 1] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    uint64_t digits = 0;
    int count = 0;
    int fractionDigits = -1; // -1: no "." yet
    for (const char c : number) {
        if (isDigit(c)) {
            if (++count > maxDigits)
                return std::nullopt;
            digits = digits * 10 + static_cast<uint64_t>(c - '0');
            if (fractionDigits >= 0)
                ++fractionDigits;
        } else if (c == '.' && fractionDigits < 0) {
            fractionDigits = 0;
        } else {
            return std::nullopt;
        }
    }
    if (count == 0)
        return std::nullopt;
    const double whole = static_cast<double>(digits);
    return fractionDigits > 0 ? whole / powersOfTen[fractionDigits] : whole;
}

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
    if (const std::optional<double> quick = shortDecimal(number))
        return negative ? -*quick : *quick;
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

// The shape of each element: the attributes and child elements it takes, in
// the order they are read, each with the field it goes to. An element is
// read by walking its attributes and its children once, matching each by
// name (the first of a name counts, any other is ignored), and then reading
// the table in order, so that an element with two bad values is refused for
// the first of them in the table's order, whatever the document's order.

enum class Kind : uint8_t {
    text,     // the attribute's text
    bytes,    // its text decoded from base64; bad base64 is refused
    int32,    // tinyxml2's integer reading; 0 when absent or no number
    boolean,  // tinyxml2's boolean reading; false when absent or no boolean
    presence, // a boolean present exactly when the attribute is
    number,   // a classic-locale number; absent or empty is 0, anything else must be one
    payment,  // money, kept in hundredths
    child,    // a child element, read by its own table
};

template <typename Record>
using ChildReader = void (*)(Record&, const XMLElement*);

template <typename Record>
struct Field {
    const char* name;
    Kind kind;
    std::variant<std::string Record::*, int32_t Record::*, bool Record::*, std::optional<bool> Record::*,
                 double Record::*, int64_t Record::*, ChildReader<Record>>
        target;
};

template <typename Record, typename Member>
constexpr Field<Record> attribute(const char* name, Member Record::*member, Kind kind)
{
    return {name, kind, member};
}

// Every table is short enough to keep a slot per entry on the stack.
constexpr std::size_t maxFields = 32;

// A number the device is to carry must not turn into 0 unnoticed: an absent or
// empty attribute is 0, anything else must be a number.
double number(const char* value, const char* name)
{
    if (value == nullptr || *value == '\0')
        return 0;
    std::optional<double> parsed = parseClassicDouble(value);
    if (!parsed)
        throwInvalidAttribute(name);
    return *parsed;
}

template <typename Record>
void readField(Record& record, const Field<Record>& field, const tinyxml2::XMLAttribute* attribute)
{
    const char* value = attribute != nullptr ? attribute->Value() : nullptr;
    switch (field.kind) {
    case Kind::text:
        if (value != nullptr)
            record.*std::get<std::string Record::*>(field.target) = value;
        return;
    case Kind::bytes: {
        if (value == nullptr)
            return;
        std::optional<ByteString> decoded = decodeBase64Attribute(value);
        if (!decoded)
            throwInvalidAttribute(field.name);
        record.*std::get<std::string Record::*>(field.target) = std::move(*decoded);
        return;
    }
    case Kind::int32: {
        int parsed = 0;
        if (attribute != nullptr && attribute->QueryIntValue(&parsed) != tinyxml2::XML_SUCCESS)
            parsed = 0;
        record.*std::get<int32_t Record::*>(field.target) = parsed;
        return;
    }
    case Kind::boolean:
    case Kind::presence: {
        bool parsed = false;
        if (attribute != nullptr && attribute->QueryBoolValue(&parsed) != tinyxml2::XML_SUCCESS)
            parsed = false;
        if (field.kind == Kind::boolean)
            record.*std::get<bool Record::*>(field.target) = parsed;
        else if (attribute != nullptr)
            record.*std::get<std::optional<bool> Record::*>(field.target) = parsed;
        return;
    }
    case Kind::number:
        record.*std::get<double Record::*>(field.target) = number(value, field.name);
        return;
    case Kind::payment:
        record.*std::get<int64_t Record::*>(field.target) =
            static_cast<int64_t>(moneyHundredths(number(value, field.name), field.name));
        return;
    case Kind::child:
        return;
    }
}

// Reads `element` (null: an absent optional element, read as one without
// attributes or children) into `record` by its table.
template <typename Record, std::size_t count>
void readElement(const XMLElement* element, const Field<Record> (&fields)[count], Record& record)
{
    static_assert(count <= maxFields);
    std::array<const void*, count> found{};
    if (element != nullptr) {
        // The names in a table differ, so whichever entry a name matches is
        // its only one. Documents mostly follow the table's order: the search
        // starts after the entry matched last and wraps around.
        std::size_t next = 0;
        const auto match = [&](const char* name, bool isChild, const void* node) {
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t i = next + k < count ? next + k : next + k - count;
                if ((fields[i].kind == Kind::child) == isChild && found[i] == nullptr &&
                    std::strcmp(fields[i].name, name) == 0) {
                    found[i] = node;
                    next = i + 1 < count ? i + 1 : 0;
                    return;
                }
            }
        };
        for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next())
            match(a->Name(), false, a);
        next = 0;
        for (const XMLElement* c = element->FirstChildElement(); c != nullptr; c = c->NextSiblingElement())
            match(c->Name(), true, c);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (fields[i].kind == Kind::child) {
            // A child reader also runs for an absent child: an optional one
            // decides for itself what its absence means.
            std::get<ChildReader<Record>>(fields[i].target)(record, static_cast<const XMLElement*>(found[i]));
        } else {
            readField(record, fields[i], static_cast<const tinyxml2::XMLAttribute*>(found[i]));
        }
    }
}

template <typename Record, std::size_t count>
Record readRecord(const XMLElement* element, const Field<Record> (&fields)[count])
{
    Record record;
    readElement(element, fields, record);
    return record;
}

// A child element read by `fields` into the record's member `member`; an
// absent one leaves the member as it is.
template <auto member, const auto& fields>
struct Nested;

template <typename Record, typename Child, Child Record::*member, const auto& fields>
struct Nested<member, fields> {
    using Parent = Record;
    static void read(Record& record, const XMLElement* element)
    {
        if (element != nullptr)
            readElement(element, fields, record.*member);
    }
};

template <auto member, const auto& fields>
constexpr auto child(const char* name)
{
    using Record = typename Nested<member, fields>::Parent;
    return Field<Record>{name, Kind::child, ChildReader<Record>(&Nested<member, fields>::read)};
}

constexpr Field<CorrectionData> correctionDataFields[] = {
    attribute("Type", &CorrectionData::Type, Kind::int32),
    attribute("Description", &CorrectionData::Description, Kind::text),
    attribute("Date", &CorrectionData::Date, Kind::text),
    attribute("Number", &CorrectionData::Number, Kind::text),
};

constexpr Field<AgentData> agentDataFields[] = {
    attribute("AgentOperation", &AgentData::AgentOperation, Kind::text),
    attribute("AgentPhone", &AgentData::AgentPhone, Kind::text),
    attribute("PaymentProcessorPhone", &AgentData::PaymentProcessorPhone, Kind::text),
    attribute("AcquirerOperatorPhone", &AgentData::AcquirerOperatorPhone, Kind::text),
    attribute("AcquirerOperatorName", &AgentData::AcquirerOperatorName, Kind::text),
    attribute("AcquirerOperatorAddress", &AgentData::AcquirerOperatorAddress, Kind::text),
    attribute("AcquirerOperatorINN", &AgentData::AcquirerOperatorINN, Kind::text),
};

constexpr Field<VendorData> vendorDataFields[] = {
    attribute("VendorPhone", &VendorData::VendorPhone, Kind::text),
    attribute("VendorName", &VendorData::VendorName, Kind::text),
    attribute("VendorINN", &VendorData::VendorINN, Kind::text),
};

constexpr Field<UserAttribute> userAttributeFields[] = {
    attribute("Name", &UserAttribute::Name, Kind::text),
    attribute("Value", &UserAttribute::Value, Kind::text),
};

constexpr Field<CustomerDetail> customerDetailFields[] = {
    attribute("Info", &CustomerDetail::Info, Kind::text),
    attribute("INN", &CustomerDetail::INN, Kind::text),
    attribute("DateOfBirth", &CustomerDetail::DateOfBirth, Kind::text),
    attribute("Citizenship", &CustomerDetail::Citizenship, Kind::text),
    attribute("DocumentTypeCode", &CustomerDetail::DocumentTypeCode, Kind::text),
    attribute("DocumentData", &CustomerDetail::DocumentData, Kind::text),
    attribute("Address", &CustomerDetail::Address, Kind::text),
};

constexpr Field<OperationalAttribute> operationalAttributeFields[] = {
    attribute("DateTime", &OperationalAttribute::DateTime, Kind::text),
    attribute("OperationID", &OperationalAttribute::OperationID, Kind::int32),
    attribute("OperationData", &OperationalAttribute::OperationData, Kind::text),
};

constexpr Field<IndustryAttribute> industryAttributeFields[] = {
    attribute("IdentifierFOIV", &IndustryAttribute::IdentifierFOIV, Kind::text),
    attribute("DocumentDate", &IndustryAttribute::DocumentDate, Kind::text),
    attribute("DocumentNumber", &IndustryAttribute::DocumentNumber, Kind::text),
    attribute("AttributeValue", &IndustryAttribute::AttributeValue, Kind::text),
};

constexpr Field<FractionalQuantity> fractionalQuantityFields[] = {
    attribute("Numerator", &FractionalQuantity::Numerator, Kind::text),
    attribute("Denominator", &FractionalQuantity::Denominator, Kind::text),
};

constexpr Field<GoodCodeData> goodCodeDataFields[] = {
    attribute("NotIdentified", &GoodCodeData::NotIdentified, Kind::bytes),
    attribute("EAN8", &GoodCodeData::EAN8, Kind::bytes),
    attribute("EAN13", &GoodCodeData::EAN13, Kind::bytes),
    attribute("ITF14", &GoodCodeData::ITF14, Kind::bytes),
    attribute("GS1.0", &GoodCodeData::GS1_0, Kind::bytes),
    attribute("GS1.M", &GoodCodeData::GS1_M, Kind::bytes),
    attribute("KMK", &GoodCodeData::KMK, Kind::bytes),
    attribute("MI", &GoodCodeData::MI, Kind::text),
    attribute("EGAIS20", &GoodCodeData::EGAIS20, Kind::bytes),
    attribute("EGAIS30", &GoodCodeData::EGAIS30, Kind::bytes),
    attribute("F1", &GoodCodeData::F1, Kind::bytes),
    attribute("F2", &GoodCodeData::F2, Kind::bytes),
    attribute("F3", &GoodCodeData::F3, Kind::bytes),
    attribute("F4", &GoodCodeData::F4, Kind::bytes),
    attribute("F5", &GoodCodeData::F5, Kind::bytes),
    attribute("F6", &GoodCodeData::F6, Kind::bytes),
    attribute("GTIN", &GoodCodeData::GTIN, Kind::bytes),
};

// Present only when the element carries at least one of its attributes.
void readOperationalAttribute(CheckParameters& parameters, const XMLElement* element)
{
    if (element == nullptr || (element->FindAttribute("DateTime") == nullptr &&
                               element->FindAttribute("OperationID") == nullptr &&
                               element->FindAttribute("OperationData") == nullptr))
        return;
    parameters.OperationalAttribute = readRecord(element, operationalAttributeFields);
}

constexpr Field<CheckParameters> checkParametersFields[] = {
    attribute("CashierName", &CheckParameters::CashierName, Kind::text),
    attribute("CashierINN", &CheckParameters::CashierINN, Kind::text),
    attribute("OperationType", &CheckParameters::OperationType, Kind::int32),
    child<&CheckParameters::CorrectionData, correctionDataFields>("CorrectionData"),
    attribute("TaxationSystem", &CheckParameters::TaxationSystem, Kind::int32),
    attribute("CustomerInfo", &CheckParameters::CustomerInfo, Kind::text),
    attribute("CustomerINN", &CheckParameters::CustomerINN, Kind::text),
    attribute("CustomerEmail", &CheckParameters::CustomerEmail, Kind::text),
    attribute("CustomerPhone", &CheckParameters::CustomerPhone, Kind::text),
    attribute("SenderEmail", &CheckParameters::SenderEmail, Kind::text),
    attribute("SaleAddress", &CheckParameters::SaleAddress, Kind::text),
    attribute("SaleLocation", &CheckParameters::SaleLocation, Kind::text),
    attribute("AgentType", &CheckParameters::AgentType, Kind::text),
    child<&CheckParameters::AgentData, agentDataFields>("AgentData"),
    child<&CheckParameters::VendorData, vendorDataFields>("VendorData"),
    child<&CheckParameters::UserAttribute, userAttributeFields>("UserAttribute"),
    attribute("AdditionalAttribute", &CheckParameters::AdditionalAttribute, Kind::text),
    child<&CheckParameters::CustomerDetail, customerDetailFields>("CustomerDetail"),
    {"OperationalAttribute", Kind::child, ChildReader<CheckParameters>(&readOperationalAttribute)},
    child<&CheckParameters::IndustryAttribute, industryAttributeFields>("IndustryAttribute"),
};

// A position's amounts are kept as the numbers the host wrote: the receipt
// converts them into the device's units once, and refuses there what the
// device's fields cannot carry.
constexpr Field<FiscalString> fiscalStringFields[] = {
    attribute("Name", &FiscalString::Name, Kind::text),
    attribute("Quantity", &FiscalString::Quantity, Kind::number),
    attribute("PriceWithDiscount", &FiscalString::PriceWithDiscount, Kind::number),
    attribute("AmountWithDiscount", &FiscalString::AmountWithDiscount, Kind::number),
    attribute("DiscountAmount", &FiscalString::DiscountAmount, Kind::text),
    attribute("Department", &FiscalString::Department, Kind::text),
    attribute("VATRate", &FiscalString::VATRate, Kind::text),
    attribute("VATAmount", &FiscalString::VATAmount, Kind::number),
    attribute("PaymentMethod", &FiscalString::PaymentMethod, Kind::text),
    attribute("CalculationSubject", &FiscalString::CalculationSubject, Kind::text),
    attribute("CalculationAgent", &FiscalString::CalculationAgent, Kind::text),
    child<&FiscalString::AgentData, agentDataFields>("AgentData"),
    child<&FiscalString::VendorData, vendorDataFields>("VendorData"),
    attribute("MeasurementUnit", &FiscalString::MeasurementUnit, Kind::text),
    child<&FiscalString::GoodCodeData, goodCodeDataFields>("GoodCodeData"),
    attribute("CountryOfOrigin", &FiscalString::CountryOfOrigin, Kind::text),
    attribute("CustomsDeclaration", &FiscalString::CustomsDeclaration, Kind::text),
    attribute("AdditionalAttribute", &FiscalString::AdditionalAttribute, Kind::text),
    attribute("ExciseAmount", &FiscalString::ExciseAmount, Kind::text),
    attribute("MeasureOfQuantity", &FiscalString::MeasureOfQuantity, Kind::text),
    child<&FiscalString::FractionalQuantity, fractionalQuantityFields>("FractionalQuantity"),
    attribute("MarkingCode", &FiscalString::MarkingCode, Kind::bytes),
    child<&FiscalString::IndustryAttribute, industryAttributeFields>("IndustryAttribute"),
};

constexpr Field<TextString> textStringFields[] = {
    attribute("Text", &TextString::Text, Kind::text),
};

constexpr Field<Barcode> barcodeFields[] = {
    attribute("Type", &Barcode::Type, Kind::text),
    attribute("Value", &Barcode::Value, Kind::text),
    attribute("ValueBase64", &Barcode::ValueBase64, Kind::bytes),
};

// The Payments element of a check package.
constexpr Field<CheckPackage> paymentsFields[] = {
    attribute("Cash", &CheckPackage::Cash, Kind::payment),
    attribute("ElectronicPayment", &CheckPackage::ElectronicPayment, Kind::payment),
    attribute("PrePayment", &CheckPackage::PrePayment, Kind::payment),
    attribute("PostPayment", &CheckPackage::PostPayment, Kind::payment),
    attribute("Barter", &CheckPackage::Barter, Kind::payment),
};

// The Parameters element of an InputParameters document.
constexpr Field<InputParameters> inputParametersFields[] = {
    attribute("CashierName", &InputParameters::CashierName, Kind::text),
    attribute("CashierINN", &InputParameters::CashierINN, Kind::text),
    attribute("SaleAddress", &InputParameters::SaleAddress, Kind::text),
    attribute("SaleLocation", &InputParameters::SaleLocation, Kind::text),
    attribute("PrintRequired", &InputParameters::PrintRequired, Kind::presence),
};

constexpr Field<RequestKM> requestKMFields[] = {
    attribute("GUID", &RequestKM::GUID, Kind::text),
    attribute("MarkingCode", &RequestKM::MarkingCode, Kind::bytes),
    attribute("PlannedStatus", &RequestKM::PlannedStatus, Kind::int32),
    // The marking-code check validates the range itself; here the value only
    // has to be a number.
    attribute("Quantity", &RequestKM::Quantity, Kind::number),
    attribute("MeasureOfQuantity", &RequestKM::MeasureOfQuantity, Kind::text),
    child<&RequestKM::FractionalQuantity, fractionalQuantityFields>("FractionalQuantity"),
    attribute("NotSendToServer", &RequestKM::NotSendToServer, Kind::boolean),
};

// Each name once a table: the read takes whichever entry a name matches.
template <typename Record, std::size_t count>
constexpr bool distinctNames(const Field<Record> (&fields)[count])
{
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t j = i + 1; j < count; ++j)
            if (std::string_view(fields[i].name) == std::string_view(fields[j].name))
                return false;
    return true;
}

static_assert(distinctNames(correctionDataFields) && distinctNames(agentDataFields) &&
              distinctNames(vendorDataFields) && distinctNames(userAttributeFields) &&
              distinctNames(customerDetailFields) && distinctNames(operationalAttributeFields) &&
              distinctNames(industryAttributeFields) && distinctNames(fractionalQuantityFields) &&
              distinctNames(goodCodeDataFields) && distinctNames(checkParametersFields) &&
              distinctNames(fiscalStringFields) && distinctNames(textStringFields) && distinctNames(barcodeFields) &&
              distinctNames(paymentsFields) && distinctNames(inputParametersFields) &&
              distinctNames(requestKMFields));

// Reads one position into a new last element of `list`, in place: a fiscal
// position is a large record, and a moved copy of every one of a long
// receipt's would be a measurable share of the read.
void readPosition(const XMLElement& element, std::vector<Position>& list)
{
    const std::string_view name = element.Name();
    if (name == "TextString") {
        readElement(&element, textStringFields, std::get<TextString>(list.emplace_back(std::in_place_type<TextString>)));
    } else if (name == "Barcode") {
        readElement(&element, barcodeFields, std::get<Barcode>(list.emplace_back(std::in_place_type<Barcode>)));
    } else if (name == "FiscalString") {
        readElement(&element, fiscalStringFields,
                    std::get<FiscalString>(list.emplace_back(std::in_place_type<FiscalString>)));
    } else {
        spdlog::default_logger_raw()->error("xml error: unknown tag '{}'", name);
        throw Exception(error_code::xmlParseError);
    }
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
        readPosition(*child, list);
    return list;
}

} // namespace

CheckPackage parseCheckPackageXml(std::string_view xml)
{
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    parse(document, xml);
    const XMLElement& root = required(document, "CheckPackage");

    CheckPackage package;
    readElement(root.FirstChildElement("Parameters"), checkParametersFields, package.Parameters);
    package.Positions = readPositions(required(root, "Positions"));
    readElement(root.FirstChildElement("Payments"), paymentsFields, package);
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

    return readRecord(root.FirstChildElement("Parameters"), inputParametersFields);
}

RequestKM parseRequestKMXml(std::string_view xml)
{
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    parse(document, xml);
    const XMLElement& root = required(document, "RequestKM");

    return readRecord(&root, requestKMFields);
}

} // namespace tarvelon
