/*
 * Looks up tag rows by a linear scan of tagTable() and turns item values into text for people.
 * Most formatters read the item's bytes as a little-endian number through itemNumber and map it to
 * a name, a list of bits or a version label; the fiscal sign instead reads four big-endian bytes.
 * The fill-ups pad fixed-width code page 866 fields to their width and only log when a text is
 * already too long. getTagInfo raises LogicException 11 for a tag the table does not hold.
 */
#include "core/tlv/tag_info.hpp"

#include <array>

#include <fmt/format.h>

#include "core/errors/exception.hpp"
#include "core/errors/messages.hpp"
#include "toolkit/log/logging.hpp"
#include "toolkit/text/encodings.hpp"

namespace quenor::tlv {

namespace {

// Error code of a tag the table does not know.
constexpr int unknownTagCode = 11;

// Indexed by bit number: bit 0 of the item's number picks the first name and bit 5 the last. Both
// formatTaxSystem and formatTaxSystems read it.
constexpr std::array<const char*, 6> taxSystemNames = {
    "ОСН", "УСН доход", "УСН доход - расход", "ЕНВД", "ЕСН", "Патент",
};

// Texts exactly as receipts and reports have always shown them, misprint included.
constexpr std::array<const char*, 4> operationKindNames = {
    "Приход", "Возврат прихозда", "Расход", "Возврат расхода",
};

// The number an item holds: the little-endian value of its first (at most 8) bytes.
uint64_t itemNumber(const AbstractTLV& item)
{
    const Bytes bytes = item.bytes();
    uint64_t value = 0;
    // Bytes past the eighth are ignored, so a longer item gives the number of its first 8 bytes
    // instead of throwing. An empty item gives 0.
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i)
        value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}

// Upper-case hex pairs separated by single blanks, so {0x0A, 0xFF} becomes "0A FF". No bytes give
// an empty text.
std::string hexText(const Bytes& bytes)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        if (!out.empty())
            out.push_back(' ');
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0x0F]);
    }
    return out;
}

void fillup(std::string& text, std::size_t width, const char* name,
            const std::shared_ptr<spdlog::logger>& log)
{
    // The check comes first so that width - size cannot wrap below zero. A text of exactly `width`
    // bytes gets no blanks, and an over-long one is returned unchanged.
    if (text.size() <= width)
        text.append(width - text.size(), ' ');
    else
        log->warn("{} length can't be >{}", name, width);
}

} // namespace

const TagInfo& getTagInfo(uint16_t tag)
{
    // The scan runs in table order, so when a tag appears twice the first row wins.
    for (const TagInfo& row : tagTable()) {
        if (row.tag == tag)
            return row;
    }
    throw LogicException(unknownTagCode,
                         Localizer::getCommonMessage(FmtMessage::UnknownTag, getMessagesLanguage(), tag));
}

std::string formatMoney(const AbstractTLV& item)
{
    // 12345 hundredths gives 123 and 45, and 5 hundredths gives 0 and 5. The localized Money
    // message joins the two parts.
    const uint64_t hundredths = itemNumber(item);
    return Localizer::getCommonMessage(FmtMessage::Money, getMessagesLanguage(),
                                       static_cast<unsigned long long>(hundredths / 100),
                                       static_cast<unsigned long long>(hundredths % 100));
}

std::string formatOperationKind(const AbstractTLV& item)
{
    const uint64_t kind = itemNumber(item);
    // The kind is 1-based: 1 picks the first name and 4 the last. Zero and anything above 4 give
    // the unknown text.
    if (kind >= 1 && kind <= operationKindNames.size())
        return operationKindNames[kind - 1];
    return "Неизв. тип";
}

std::string formatTaxSystem(const AbstractTLV& item)
{
    const uint64_t bits = itemNumber(item);
    // Stops at the lowest set bit, so 0b000110 returns the name at index 1. Bits above 5 are never
    // looked at, so a value holding only those gives an empty text.
    for (std::size_t bit = 0; bit < taxSystemNames.size(); ++bit) {
        if (bits & (uint64_t{1} << bit))
            return taxSystemNames[bit];
    }
    return {};
}

std::string formatTaxSystems(const AbstractTLV& item)
{
    const uint64_t bits = itemNumber(item);
    std::string out;
    // Lists every set bit among 0..5, lowest first. For example, 0b000101 gives names 0 and 2
    // joined by a comma without a blank.
    for (std::size_t bit = 0; bit < taxSystemNames.size(); ++bit) {
        if (bits & (uint64_t{1} << bit)) {
            if (!out.empty())
                out += ',';
            out += taxSystemNames[bit];
        }
    }
    return out;
}

std::string formatReasonCodes(const AbstractTLV& item)
{
    const uint64_t bits = itemNumber(item);
    // Zero is written out so that it never prints empty. A nonzero value with only bits above 5
    // set still gives an empty text, and 0b1010 gives "2,4".
    if (bits == 0)
        return "0";
    std::string out;
    for (unsigned bit = 0; bit < 6; ++bit) {
        if (bits & (uint64_t{1} << bit)) {
            if (!out.empty())
                out += ',';
            out += std::to_string(bit + 1);
        }
    }
    return out;
}

std::string formatFiscalSign(const AbstractTLV& item)
{
    const Bytes bytes = item.bytes();
    // A short value has no bytes 2 to 5 to read; show what there is.
    if (bytes.size() < 6)
        return hexText(bytes);
    // Bytes 0 and 1 and any bytes after byte 5 are ignored. Bytes 2..5 are read most significant
    // first, so 00 00 00 00 01 00 gives 256.
    const uint32_t sign = (static_cast<uint32_t>(bytes[2]) << 24) | (static_cast<uint32_t>(bytes[3]) << 16)
                          | (static_cast<uint32_t>(bytes[4]) << 8) | bytes[5];
    return std::to_string(sign);
}

std::string formatFfdVersion(const AbstractTLV& item)
{
    const uint64_t version = itemNumber(item);
    // Codes 1..4 map to format version labels; 0 and anything above 4 print as the bare number.
    switch (version) {
    case 1:
        return "1.0";
    case 2:
        return "1.05";
    case 3:
        return "1.1";
    case 4:
        return "1.2";
    default:
        return std::to_string(version);
    }
}

std::string formatPhoneOrEmail(const AbstractTLV& item)
{
    const Bytes bytes = item.bytes();
    // The bytes are taken as they are, and only whether they contain '@' decides between the two
    // prefixes.
    const std::string value(bytes.begin(), bytes.end());
    const bool email = value.find('@') != std::string::npos;
    // The value is code page 866 like every TLV text; the prefix is UTF-8.
    return std::string(email ? "ЭЛ. АДР. ПОКУПАТЕЛЯ: " : "ТЕЛ. ПОКУПАТЕЛЯ: ") + ostrel::cp866ToUtf8(value);
}

// Each fill-up passes its own function logger, so the over-length warning names the fill-up that
// refused to pad.
void fillupINNto12(std::string& text)
{
    fillup(text, 12, "INN", OSTREL_FUNCTION_LOGGER("quenor::tlv::fillupINNto12"));
}

void fillupINNto3(std::string& text)
{
    fillup(text, 3, "INN", OSTREL_FUNCTION_LOGGER("quenor::tlv::fillupINNto3"));
}

void fillupSNto20(std::string& text)
{
    fillup(text, 20, "SN", OSTREL_FUNCTION_LOGGER("quenor::tlv::fillupSNto20"));
}

void fillupCountryCodeto3(std::string& text)
{
    fillup(text, 3, "Country code", OSTREL_FUNCTION_LOGGER("quenor::tlv::fillupCountryCodeto3"));
}

} // namespace quenor::tlv
