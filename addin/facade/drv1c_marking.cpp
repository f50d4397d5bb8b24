// Marking codes: the registration session of each open device, the check of a
// code by the device (0xFF61), its acceptance (0xFF69) and its transfer to the
// position being registered (0xFF67).
#include "addin/facade/drv1c.hpp"

#include <algorithm>
#include <cmath>

#include "addin/errors/addin_exception.hpp"
#include "core/errors/messages.hpp"
#include "core/tlv/tag_info.hpp"

namespace tarvelon {

namespace {

constexpr uint8_t notSendToServerTable = 19;
constexpr uint16_t notSendToServerRow = 1;
constexpr uint8_t notSendToServerField = 8;

constexpr uint16_t tagMeasure = 2108;
constexpr uint16_t tagQuantity = 1023;
constexpr uint16_t tagFraction = 1291;
constexpr uint16_t tagNumerator = 1293;
constexpr uint16_t tagDenominator = 1294;
constexpr uint16_t tagHandleCode = 2105;
constexpr uint16_t tagStatusInfo = 2109;

constexpr double maxCheckedQuantity = 999999.999999;

// The quantity and measure the device passes on with the check: the
// serialised items, one after the other; nothing without a measure.
quenor::tlv::Bytes additionalCheckData(const RequestKM& request)
{
    quenor::tlv::Bytes data;
    if (request.MeasureOfQuantity.empty()) {
        return data;
    }
    const auto measure = static_cast<uint8_t>(toInt32(request.MeasureOfQuantity));
    const FractionalQuantity& fraction = request.FractionalQuantity;
    const bool fractional = !fraction.Numerator.empty() && !fraction.Denominator.empty();

    if (request.PlannedStatus == 2 || request.PlannedStatus == 4) {
        quenor::tlv::serializeInto(quenor::tlv::Uint8TLV(tagMeasure, measure), data);
        uint64_t millionths = 1000000;
        if (!fractional) {
            if (!(request.Quantity >= 0.0 && request.Quantity <= maxCheckedQuantity)) {
                throw quenor::OutOfRangeException(quenor::Localizer::getCommonMessage(
                    quenor::FmtMessage::InvalidProperty, quenor::getMessagesLanguage(), "Quantity"));
            }
            millionths = static_cast<uint64_t>(std::llround(request.Quantity * 1000000.0));
        }
        quenor::tlv::serializeInto(quenor::tlv::FvlnTLV(tagQuantity, millionths, 6), data);
    }
    if (fractional && measure == 0) {
        quenor::tlv::Stlv item(tagFraction);
        item.add(std::make_unique<quenor::tlv::VlnTlv>(tagNumerator, nonNegativeInt32(fraction.Numerator, "Numerator")));
        item.add(std::make_unique<quenor::tlv::VlnTlv>(tagDenominator,
                                                       nonNegativeInt32(fraction.Denominator, "Denominator")));
        quenor::tlv::serializeInto(item, data);
    }
    return data;
}

// Whether the check of `code` with the additional data `tlv` (0xFF61) can be
// sent where a request body holds at most `maxRequestBody` bytes.
bool markingCheckFits(const ByteString& code, const quenor::tlv::Bytes& tlv, std::size_t maxRequestBody)
{
    // The password's value does not change the body's length.
    const quenor::CheckMarkingItemCommand check(0, 0, 0, {code.begin(), code.end()}, tlv);
    return quenor::fitsRequestBody(check, maxRequestBody, nullptr);
}

// The value of the first one-byte item with `tag`, or -1.
int32_t firstByteItem(const std::vector<quenor::tlv::TlvPtr>& items, uint16_t tag)
{
    for (const auto& item : items) {
        if (item->tag() != tag) {
            continue;
        }
        if (const auto* byte = dynamic_cast<const quenor::tlv::Uint8TLV*>(item.get())) {
            return byte->value();
        }
    }
    return -1;
}

} // namespace

bool hasMarkingCodePrefix(const ByteString& code)
{
    if (code.size() < 2) {
        return false;
    }
    const unsigned prefix = (static_cast<unsigned>(static_cast<uint8_t>(code[0])) << 8) | static_cast<uint8_t>(code[1]);
    return prefix == 0x444D || prefix == 0x5246 || prefix == 0xC514 || prefix == 0xC51E;
}

KmSession Drv1C::getKmSession(const std::string& deviceId) const
{
    const auto session = kmSessions.find(deviceIdNumber(deviceId));
    if (session == kmSessions.end()) {
        throw Exception(error_code::badDeviceId);
    }
    return session->second;
}

bool Drv1C::openSessionRegistrationKM(const std::string& deviceId)
{
    logger->info("Drv1C::openSessionRegistrationKM");
    const auto session = kmSessions.find(deviceIdNumber(deviceId));
    if (session == kmSessions.end()) {
        throw Exception(error_code::badDeviceId);
    }
    session->second.codes.clear();
    return true;
}

RequestKMResult Drv1C::requestKM(const std::string& deviceId, const RequestKM& request)
{
    logger->info("Drv1C::requestKM");
    quenor::OrletFiscalPrinter& printer = getDevice(deviceId);
    const int32_t id = deviceIdNumber(deviceId);
    // Everything the request can be refused for is decided before the device
    // is touched. A code the connection cannot carry with the data that goes
    // along is the host's input the device cannot take, not a lost link.
    const quenor::tlv::Bytes additional = additionalCheckData(request);
    quenor::NativeFiscalPrinter& native = *printer.nativePrinter();
    if (!markingCheckFits(request.MarkingCode, additional, native.protocol().maxBodyLength())) {
        throwInvalidAttribute("MarkingCode");
    }
    KmSession* session = nullptr;
    if (request.NotSendToServer) {
        const auto found = kmSessions.find(id);
        if (found == kmSessions.end()) {
            throw Exception(error_code::badDeviceId);
        }
        session = &found->second;
    }

    native.readTable(notSendToServerTable, notSendToServerRow, notSendToServerField, 1, 1);
    if (request.NotSendToServer && printer.properties().modelFamily() != 1) {
        native.writeTable(notSendToServerTable, notSendToServerRow, notSendToServerField, uint64_t{0}, 1);
    }

    const std::vector<uint8_t> code(request.MarkingCode.begin(), request.MarkingCode.end());
    const auto reply = native.checkMarkingItem(static_cast<uint8_t>(request.PlannedStatus), 0, code, additional);
    checkResult(printer, reply);

    const RequestKMResult answer{(reply.localCheckResult & 0x01) != 0, (reply.localCheckResult & 0x02) != 0};

    // The result is complete before it replaces the one kept for the device.
    ProcessingKMResult result;
    result.GUID = request.GUID;
    result.Result = (reply.answerFlags & 0x02) != 0;
    const auto items = quenor::tlv::parse(reply.answerTlv.data(), reply.answerTlv.size(), 0,
                                          [](uint16_t tag) -> const quenor::tlv::TagInfo& {
                                              return quenor::tlv::getTagInfo(tag);
                                          });
    result.HandleCode = firstByteItem(items, tagHandleCode);
    result.StatusInfo = firstByteItem(items, tagStatusInfo);
    result.ResultCode = reply.answerFlags;

    if (session != nullptr) {
        session->codes.push_back(request.MarkingCode);
    }
    lastKmResult[id] = std::move(result);
    return answer;
}

ProcessingKMResult Drv1C::getProcessingKMResult(const std::string& deviceId) const
{
    logger->info("Drv1C::getProcessingKMResult");
    const int32_t id = deviceIdNumber(deviceId);
    if (const auto found = lastKmResult.find(id); found != lastKmResult.end()) {
        return found->second;
    }
    if (devices.find(id) == devices.end()) {
        throw Exception(error_code::badDeviceId);
    }
    return {};
}

void Drv1C::confirmKM(const std::string& deviceId, const std::string& /*guid*/, int32_t confirmationType)
{
    logger->info("Drv1C::confirmKM");
    quenor::OrletFiscalPrinter& printer = getDevice(deviceId);
    checkResult(printer,
                printer.nativePrinter()->acceptOrDeclineMarkingCode(static_cast<uint8_t>(confirmationType)));
}

uint8_t markingCodeFlag(const KmSession& session, const ByteString& code)
{
    const bool known = std::any_of(session.codes.begin(), session.codes.end(), [&](const ByteString& registered) {
        return registered.size() >= code.size() && registered.compare(0, code.size(), code) == 0;
    });
    return known ? 1 : 0;
}

bool markTransferFits(const ByteString& code, uint8_t flag, std::size_t maxRequestBody)
{
    // The password's value does not change the body's length.
    return quenor::fitsRequestBody(quenor::AssignMarkCommand(0, code, flag), maxRequestBody, nullptr);
}

void checkMarkingCodes(const FiscalString& position, const CodeRoom& room)
{
    const ByteString& marking = position.MarkingCode;
    if (!markTransferFits(marking, markingCodeFlag(room.session, marking), room.maxRequestBody)) {
        throwInvalidAttribute("MarkingCode");
    }
    for (const auto& [code, attribute] : productCodes(position.GoodCodeData)) {
        if (!markTransferFits(*code, 0, room.maxRequestBody)) {
            throwInvalidAttribute(attribute);
        }
    }
}

void Drv1C::assignMarkingCode(quenor::OrletFiscalPrinter& printer, const ByteString& code, uint8_t flag,
                              std::string_view attribute)
{
    if (code.empty()) {
        return;
    }
    quenor::NativeFiscalPrinter& native = *printer.nativePrinter();
    if (!markTransferFits(code, flag, native.protocol().maxBodyLength())) {
        throwInvalidAttribute(attribute);
    }
    // The code's bytes as they are: a GS separator or any other byte is part of
    // what the fiscal storage signs.
    checkResult(printer, native.assignMark(code, flag));
}

} // namespace tarvelon
