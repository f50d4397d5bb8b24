#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Records read from the XML documents that the host passes as string parameters
// (check packages, text documents, input parameters, marking-code requests).
// Field names follow the XML names. Texts are UTF-8; byte strings hold the
// decoded bytes of base64 attributes, one char per byte.
namespace tarvelon {

using ByteString = std::string;

struct CorrectionData {
    int32_t Type = 0;
    std::string Description;
    std::string Date;
    std::string Number;

    friend bool operator==(const CorrectionData&, const CorrectionData&) = default;
};

struct AgentData {
    std::string AgentOperation;
    std::string AgentPhone;
    std::string PaymentProcessorPhone;
    std::string AcquirerOperatorPhone;
    std::string AcquirerOperatorName;
    std::string AcquirerOperatorAddress;
    std::string AcquirerOperatorINN;

    friend bool operator==(const AgentData&, const AgentData&) = default;
};

struct VendorData {
    std::string VendorPhone;
    std::string VendorName;
    std::string VendorINN;

    friend bool operator==(const VendorData&, const VendorData&) = default;
};

struct UserAttribute {
    std::string Name;
    std::string Value;

    friend bool operator==(const UserAttribute&, const UserAttribute&) = default;
};

struct OperationalAttribute {
    std::string DateTime;
    int32_t OperationID = 0;
    std::string OperationData;

    friend bool operator==(const OperationalAttribute&, const OperationalAttribute&) = default;
};

struct IndustryAttribute {
    std::string IdentifierFOIV;
    std::string DocumentDate;
    std::string DocumentNumber;
    std::string AttributeValue;

    friend bool operator==(const IndustryAttribute&, const IndustryAttribute&) = default;
};

struct CustomerDetail {
    std::string Info;
    std::string INN;
    std::string DateOfBirth;
    std::string Citizenship;
    std::string DocumentTypeCode;
    std::string DocumentData;
    std::string Address;

    friend bool operator==(const CustomerDetail&, const CustomerDetail&) = default;
};

struct FractionalQuantity {
    std::string Numerator;
    std::string Denominator;

    friend bool operator==(const FractionalQuantity&, const FractionalQuantity&) = default;
};

struct GoodCodeData {
    ByteString NotIdentified;
    ByteString EAN8;
    ByteString EAN13;
    ByteString ITF14;
    ByteString GS1_0; // attribute "GS1.0"
    ByteString GS1_M; // attribute "GS1.M"
    ByteString KMK;
    std::string MI; // plain text, not base64
    ByteString EGAIS20;
    ByteString EGAIS30;
    ByteString F1;
    ByteString F2;
    ByteString F3;
    ByteString F4;
    ByteString F5;
    ByteString F6;
    ByteString GTIN;

    friend bool operator==(const GoodCodeData&, const GoodCodeData&) = default;
};

struct CheckParameters {
    std::string CashierName;
    std::string CashierINN;
    int32_t OperationType = 0;
    tarvelon::CorrectionData CorrectionData;
    int32_t TaxationSystem = 0;
    std::string CustomerInfo;
    std::string CustomerINN;
    std::string CustomerEmail;
    std::string CustomerPhone;
    std::string SenderEmail;
    std::string SaleAddress;
    std::string SaleLocation;
    std::string AgentType; // kept as text: the receipt flow decides how to read it
    tarvelon::AgentData AgentData;
    tarvelon::VendorData VendorData;
    tarvelon::UserAttribute UserAttribute;
    std::string AdditionalAttribute;
    // Present only when the element carries DateTime, OperationID or OperationData.
    std::optional<tarvelon::OperationalAttribute> OperationalAttribute;
    tarvelon::IndustryAttribute IndustryAttribute;
    tarvelon::CustomerDetail CustomerDetail;

    friend bool operator==(const CheckParameters&, const CheckParameters&) = default;
};

struct TextString {
    std::string Text;

    friend bool operator==(const TextString&, const TextString&) = default;
};

struct Barcode {
    std::string Type;
    std::string Value;
    ByteString ValueBase64;

    friend bool operator==(const Barcode&, const Barcode&) = default;
};

struct FiscalString {
    std::string Name;
    double Quantity = 0;
    double PriceWithDiscount = 0;
    double AmountWithDiscount = 0;
    std::string DiscountAmount;
    std::string Department;
    std::string VATRate;
    double VATAmount = 0;
    std::string PaymentMethod;
    std::string CalculationSubject;
    std::string CalculationAgent;
    tarvelon::AgentData AgentData;
    tarvelon::VendorData VendorData;
    std::string MeasurementUnit;
    tarvelon::GoodCodeData GoodCodeData;
    std::string CountryOfOrigin;
    std::string CustomsDeclaration;
    std::string AdditionalAttribute;
    std::string ExciseAmount;
    std::string MeasureOfQuantity;
    tarvelon::FractionalQuantity FractionalQuantity;
    tarvelon::IndustryAttribute IndustryAttribute;
    ByteString MarkingCode;

    friend bool operator==(const FiscalString&, const FiscalString&) = default;
};

using Position = std::variant<TextString, Barcode, FiscalString>;

struct CheckPackage {
    CheckParameters Parameters;
    std::vector<Position> Positions;
    // Payments in hundredths.
    int64_t Cash = 0;
    int64_t ElectronicPayment = 0;
    int64_t PrePayment = 0;
    int64_t PostPayment = 0;
    int64_t Barter = 0;

    friend bool operator==(const CheckPackage&, const CheckPackage&) = default;
};

struct InputParameters {
    std::string CashierName;
    std::string CashierINN;
    std::string SaleAddress;
    std::string SaleLocation;
    // Present exactly when the attribute is; a value that is no boolean reads as false.
    std::optional<bool> PrintRequired;

    friend bool operator==(const InputParameters&, const InputParameters&) = default;
};

struct RequestKM {
    std::string GUID;
    ByteString MarkingCode;
    int32_t PlannedStatus = 0;
    double Quantity = 0;
    std::string MeasureOfQuantity;
    tarvelon::FractionalQuantity FractionalQuantity;
    bool NotSendToServer = false;

    friend bool operator==(const RequestKM&, const RequestKM&) = default;
};

// The largest amounts the device's fields carry: money travels in 5 bytes of
// hundredths, quantities in 6 bytes of millionths.
inline constexpr int64_t maxMoneyHundredths = (int64_t{1} << 40) - 1;
inline constexpr int64_t maxQuantityMillionths = (int64_t{1} << 48) - 1;

// Readers of the four documents. A text that does not parse, a missing required
// element or an unknown position element throws Exception 5; an attribute whose
// value cannot be used throws InvalidAttributeException naming it. Nothing is
// returned in part.
CheckPackage parseCheckPackageXml(std::string_view xml);
std::vector<Position> readDocument(std::string_view xml);
InputParameters readInputParameters(std::string_view xml);
RequestKM parseRequestKMXml(std::string_view xml);

// Base64 as the host writes it: standard alphabet, no white space; "=" reads as
// zero bits wherever it stands and each trailing "=" removes one decoded byte.
// Answers nothing for a character outside the alphabet or a length that leaves
// a remainder of 1 when divided by 4.
std::optional<ByteString> decodeBase64Attribute(std::string_view text);

// Text to double in the classic locale, whatever the process's locale: leading
// white space is skipped and the number must take the rest of the text.
std::optional<double> parseClassicDouble(std::string_view text);

// Logs "error parsing xml" through the default logger and throws Exception 5.
[[noreturn]] void throwXmlParseError();

} // namespace tarvelon
