// Fiscal attributes of a receipt (written into the open document, 0xFF0C) and
// of a position (written into the operation just registered, 0xFF4D).
#include "addin/facade/drv1c.hpp"

#include <regex>

#include "addin/errors/addin_exception.hpp"
#include "addin/facade/amounts.hpp"
#include "addin/facade/device_values.hpp"

namespace tarvelon {

namespace {

using quenor::tlv::Stlv;
using quenor::tlv::StringTLV;

// The format version codes from which the newer attributes apply.
constexpr int32_t ffd11 = 3;

// Appends a string item to the group only when the text is non-empty, so a blank host field leaves
// no tag in the group at all.
void addText(Stlv& item, uint16_t tag, const std::string& text)
{
    if (!text.empty()) {
        item.add(std::make_unique<StringTLV>(tag, text));
    }
}

// A bit set with the bit of `number` (taken modulo 32) set, in one byte.
uint8_t bitOf(int32_t number) { return static_cast<uint8_t>(1U << (static_cast<uint32_t>(number) & 31U)); }

// The identity-document code is two characters wide and the codes are
// two-digit numbers, so a one-digit code gets its leading zero. Any other
// length goes as it is and the device decides.
std::string documentTypeCode(const std::string& code) { return code.size() == 1 ? "0" + code : code; }

// True when any field this group writes is filled. Callers use it to skip sending a group that
// would otherwise go out with no items.
bool anyOf(const IndustryAttribute& a)
{
    return !a.IdentifierFOIV.empty() || !a.DocumentDate.empty() || !a.DocumentNumber.empty() ||
           !a.AttributeValue.empty();
}

bool anyOf(const CustomerDetail& c)
{
    return !c.Info.empty() || !c.INN.empty() || !c.DateOfBirth.empty() || !c.Citizenship.empty() ||
           !c.DocumentTypeCode.empty() || !c.DocumentData.empty() || !c.Address.empty();
}

bool anyOf(const AgentData& a)
{
    return !a.AgentOperation.empty() || !a.AgentPhone.empty() || !a.PaymentProcessorPhone.empty() ||
           !a.AcquirerOperatorPhone.empty() || !a.AcquirerOperatorName.empty() ||
           !a.AcquirerOperatorAddress.empty() || !a.AcquirerOperatorINN.empty();
}

// Days from 1970-01-01 to the first day of a month of the proleptic Gregorian
// calendar; months beyond 1..12 carry into the year, as the C library's
// calendar conversions do.
int64_t daysToMonth(int64_t year, int64_t month)
{
    // Works in a year that starts in March, so February's leap day falls at the end of the year
    // and leap years need no special case. Tracing January 1970 gives year 1969, era 4, year of
    // era 369, day of year 306 and day of era 135080, which yields 0.
    const int64_t monthIndex = month - 1;
    // Floor division, so a month index below 0 borrows from the year: month 0 becomes December of
    // the year before.
    year += monthIndex >= 0 ? monthIndex / 12 : (monthIndex - 11) / 12;
    const int64_t m = ((monthIndex % 12) + 12) % 12 + 1;
    year -= m <= 2 ? 1 : 0;
    // Floors negative years, so every era starts on a multiple of 400.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // Days from 1 March to the first of month `m`, counted in the March-based year.
    const int64_t dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

} // namespace

// Takes the first date-time pattern found anywhere in the text, so a trailing zone or fraction is
// ignored. The result counts seconds since 1970 and treats the fields as UTC. Fields are not
// range-checked, so month 13 carries into the next year through daysToMonth.
std::optional<int64_t> findIsoDateTime(std::string_view text)
{
    // Compiled once on first use and shared by every call. It has no anchors, so surrounding text
    // does not prevent a match.
    static const std::regex pattern("([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(text.begin(), text.end(), match, pattern)) {
        return std::nullopt;
    }
    auto group = [&](std::size_t index) -> int64_t { return toInt32(match[index].str()); };
    // The day field adds day − 1, so the first of a month adds no days.
    const int64_t days = daysToMonth(group(1), group(2)) + group(3) - 1;
    return days * 86400 + group(4) * 3600 + group(5) * 60 + group(6);
}

// Text with no date-time gives 0, which the tags then carry as the epoch itself.
int64_t parseIsoDateTime(std::string_view text) { return findIsoDateTime(text).value_or(0); }

// Pairs each goods code with the attribute name used when that code is refused. The pointers refer
// into `goods`, so the array must not outlive it.
std::array<std::pair<const ByteString*, const char*>, 16> productCodes(const GoodCodeData& goods)
{
    return {{
        {&goods.NotIdentified, "NotIdentified"}, {&goods.EAN8, "EAN8"}, {&goods.EAN13, "EAN13"},
        {&goods.ITF14, "ITF14"}, {&goods.GS1_0, "GS1.0"}, {&goods.GS1_M, "GS1.M"}, {&goods.KMK, "KMK"},
        {&goods.MI, "MI"}, {&goods.EGAIS20, "EGAIS20"}, {&goods.EGAIS30, "EGAIS30"}, {&goods.F1, "F1"},
        {&goods.F2, "F2"}, {&goods.F3, "F3"}, {&goods.F4, "F4"}, {&goods.F5, "F5"}, {&goods.F6, "F6"},
    }};
}

// Text that does not parse gives 0.0 rather than an error.
double parseNumber(std::string_view text) { return parseClassicDouble(text).value_or(0.0); }

// Reuses the member buffer, cleared first so the write carries only this item. Doc items go into
// the open document, while operation items go into the operation just registered.
void Drv1C::sendDocItem(quenor::OrletFiscalPrinter& printer, const quenor::tlv::AbstractTLV& item)
{
    tlvBuffer.clear();
    quenor::tlv::serializeInto(item, tlvBuffer);
    checkResult(printer, printer.nativePrinter()->fsDocTLVWrite(tlvBuffer));
}

void Drv1C::sendOperationItem(quenor::OrletFiscalPrinter& printer, const quenor::tlv::AbstractTLV& item)
{
    tlvBuffer.clear();
    quenor::tlv::serializeInto(item, tlvBuffer);
    checkResult(printer, printer.nativePrinter()->fsOperationTLVWrite(tlvBuffer));
}

void Drv1C::sendDocTextTag(quenor::OrletFiscalPrinter& printer, uint16_t tag, const std::string& text)
{
    if (!text.empty()) {
        sendDocItem(printer, StringTLV(tag, text));
    }
}

void Drv1C::sendDocByteTag(quenor::OrletFiscalPrinter& printer, uint16_t tag, uint8_t value)
{
    sendDocItem(printer, quenor::tlv::Uint8TLV(tag, value));
}

void Drv1C::sendDocTimeTag(quenor::OrletFiscalPrinter& printer, uint16_t tag, int64_t unixTime)
{
    sendDocItem(printer, quenor::tlv::UnixTimeTLV(tag, static_cast<uint32_t>(unixTime)));
}

void Drv1C::sendOperationTextTag(quenor::OrletFiscalPrinter& printer, uint16_t tag, const std::string& text)
{
    if (!text.empty()) {
        sendOperationItem(printer, StringTLV(tag, text));
    }
}

void Drv1C::sendOperationByteTag(quenor::OrletFiscalPrinter& printer, uint16_t tag, uint8_t value)
{
    sendOperationItem(printer, quenor::tlv::Uint8TLV(tag, value));
}

void Drv1C::sendOperationVlnTag(quenor::OrletFiscalPrinter& printer, uint16_t tag, uint64_t value)
{
    sendOperationItem(printer, quenor::tlv::VlnTlv(tag, value));
}

void Drv1C::addIndustryAttribute(Stlv& item, const IndustryAttribute& attribute)
{
    addText(item, 1262, attribute.IdentifierFOIV);
    addText(item, 1263, attribute.DocumentDate);
    addText(item, 1264, attribute.DocumentNumber);
    addText(item, 1265, attribute.AttributeValue);
}

// Sends the receipt's attributes one item at a time into the open document. Correction data comes
// only for corrections. Phone and email share tag 1008, so when both are set the device gets two
// items.
void Drv1C::sendCheckTags(quenor::OrletFiscalPrinter& printer, const CheckParameters& parameters, bool correction,
                          const KmSession& session)
{
    if (correction) {
        const CorrectionData& data = parameters.CorrectionData;
        sendDocTextTag(printer, 1179, data.Number);
        sendDocByteTag(printer, 1173, static_cast<uint8_t>(data.Type));
        // An empty or unparseable correction date is sent as time 0, not skipped.
        sendDocTimeTag(printer, 1178, parseIsoDateTime(data.Date));
    }
    sendDocTextTag(printer, 1203, parameters.CashierINN);
    sendDocTextTag(printer, 1192, parameters.AdditionalAttribute);
    sendDocTextTag(printer, 1008, parameters.CustomerPhone);
    sendDocTextTag(printer, 1008, parameters.CustomerEmail);

    const CustomerDetail& customer = parameters.CustomerDetail;
    // Format code 3 and above groups customer data into 1256 and adds the operational and industry
    // groups. Older formats send the customer's name and INN as loose tags instead, plus the
    // vendor phone and the agent type.
    if (session.formatVersion >= ffd11) {
        if (anyOf(customer)) {
            Stlv item(1256);
            addText(item, 1227, customer.Info);
            addText(item, 1228, customer.INN);
            addText(item, 1243, customer.DateOfBirth);
            addText(item, 1244, customer.Citizenship);
            // A one-digit code gains a leading zero, so "1" becomes "01"; an empty code stays
            // empty and adds nothing.
            addText(item, 1245, documentTypeCode(customer.DocumentTypeCode));
            addText(item, 1246, customer.DocumentData);
            addText(item, 1254, customer.Address);
            sendDocItem(printer, item);
        }
        if (const auto& operational = parameters.OperationalAttribute) {
            Stlv item(1270);
            // The operation ID is always written once the attribute exists; its data and time are
            // written only when filled.
            item.add(std::make_unique<quenor::tlv::Uint8TLV>(1271, static_cast<uint8_t>(operational->OperationID)));
            addText(item, 1272, operational->OperationData);
            if (!operational->DateTime.empty()) {
                item.add(std::make_unique<quenor::tlv::UnixTimeTLV>(
                    1273, static_cast<uint32_t>(parseIsoDateTime(operational->DateTime))));
            }
            sendDocItem(printer, item);
        }
        if (anyOf(parameters.IndustryAttribute)) {
            Stlv item(1261);
            addIndustryAttribute(item, parameters.IndustryAttribute);
            sendDocItem(printer, item);
        }
    } else {
        sendDocTextTag(printer, 1227, customer.Info);
        sendDocTextTag(printer, 1228, customer.INN);
        sendDocTextTag(printer, 1171, parameters.VendorData.VendorPhone);
        if (!parameters.AgentType.empty()) {
            // The agent type is sent as a one-bit mask: "3" gives 8. A number from 8 to 31 shifts
            // the bit out of the byte, so 0 is sent.
            sendDocByteTag(printer, 1057, bitOf(toInt32(parameters.AgentType)));
        }
    }

    // Sent only when both name and value are set, never with just one half.
    if (!parameters.UserAttribute.Name.empty() && !parameters.UserAttribute.Value.empty()) {
        Stlv item(1084);
        addText(item, 1085, parameters.UserAttribute.Name);
        addText(item, 1086, parameters.UserAttribute.Value);
        sendDocItem(printer, item);
    }
}

void Drv1C::sendPositionTags(quenor::OrletFiscalPrinter& printer, const FiscalString& position,
                             const KmSession& session)
{
    const FractionalQuantity& fraction = position.FractionalQuantity;
    // Measure and fractional quantity exist only from the `ffd12` format on.
    if (session.formatVersion >= ffd12) {
        if (!position.MeasureOfQuantity.empty()) {
            sendOperationByteTag(printer, 2108, static_cast<uint8_t>(toInt32(position.MeasureOfQuantity)));
        }
        if (!fraction.Numerator.empty() && !fraction.Denominator.empty()) {
            // Both are read before either goes: the device never gets half a fraction.
            const uint32_t numerator = nonNegativeInt32(fraction.Numerator, "Numerator");
            const uint32_t denominator = nonNegativeInt32(fraction.Denominator, "Denominator");
            sendOperationVlnTag(printer, 1293, numerator);
            sendOperationVlnTag(printer, 1294, denominator);
        }
    }

    // The flag is 1 when a code already checked in this session starts with this code. Empty codes
    // are skipped inside assignMarkingCode.
    assignMarkingCode(printer, position.MarkingCode, markingCodeFlag(session, position.MarkingCode));
    for (const auto& [code, attribute] : productCodes(position.GoodCodeData)) {
        // Goods codes always go with flag 0, each refused under its own attribute name when too
        // long for the device's request body.
        assignMarkingCode(printer, *code, 0, attribute);
    }

    sendOperationTextTag(printer, 1230, position.CountryOfOrigin);
    sendOperationTextTag(printer, 1231, position.CustomsDeclaration);
    sendOperationTextTag(printer, 1191, position.AdditionalAttribute);
    // The unit-of-measure text goes only to formats up to code 2; newer ones carry the measure
    // code 2108 instead.
    if (session.formatVersion <= 2) {
        sendOperationTextTag(printer, 1197, position.MeasurementUnit);
    }
    sendOperationTextTag(printer, 1226, position.VendorData.VendorINN);
    if (!position.ExciseAmount.empty()) {
        // Excise is converted to hundredths and sent as a variable-length number.
        sendOperationVlnTag(printer, 1229, exciseHundredths(position.ExciseAmount));
    }

    const AgentData& agent = position.AgentData;
    if (anyOf(agent)) {
        Stlv item(1223);
        addText(item, 1073, agent.AgentPhone);
        addText(item, 1044, agent.AgentOperation);
        addText(item, 1016, agent.AcquirerOperatorINN);
        addText(item, 1026, agent.AcquirerOperatorName);
        addText(item, 1075, agent.AcquirerOperatorPhone);
        addText(item, 1074, agent.PaymentProcessorPhone);
        addText(item, 1005, agent.AcquirerOperatorAddress);
        sendOperationItem(printer, item);
    }
    if (!position.CalculationAgent.empty()) {
        // Same one-bit mask as the receipt's agent type: "2" gives 4.
        sendOperationByteTag(printer, 1222, bitOf(toInt32(position.CalculationAgent)));
    }
    const VendorData& vendor = position.VendorData;
    // The vendor group is sent when either the name or the phone is set; the vendor INN already
    // went above as a loose tag.
    if (!vendor.VendorName.empty() || !vendor.VendorPhone.empty()) {
        Stlv item(1224);
        addText(item, 1225, vendor.VendorName);
        addText(item, 1171, vendor.VendorPhone);
        sendOperationItem(printer, item);
    }

    const IndustryAttribute& industry = position.IndustryAttribute;
    if (session.formatVersion >= ffd12 && anyOf(industry)) {
        // Model family 1 takes the industry attribute as one group, 1260. Other models get its
        // four fields as separate operation tags.
        if (printer.properties().modelFamily() == 1) {
            Stlv item(1260);
            addIndustryAttribute(item, industry);
            sendOperationItem(printer, item);
        } else {
            sendOperationTextTag(printer, 1262, industry.IdentifierFOIV);
            sendOperationTextTag(printer, 1263, industry.DocumentDate);
            sendOperationTextTag(printer, 1264, industry.DocumentNumber);
            sendOperationTextTag(printer, 1265, industry.AttributeValue);
        }
    }
}

} // namespace tarvelon
