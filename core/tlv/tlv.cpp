/*
 * Encodes and decodes fiscal TLV items. Each item class writes its value through appendBytes, and
 * serializeInto puts the little-endian tag and the length from length() in front of it, so
 * length() and appendBytes must agree byte for byte. parse walks a buffer item by item, asks the
 * lookup for each tag's value type, builds the matching class and recurses into structures one
 * level deeper. AbstractTLV::text gives the value for people through the tag table's formatter
 * when there is one, and otherwise through the class's own valueText. The 65535-byte value limit
 * is checked when values are built and whenever a structure's size is summed.
 */
#include "core/tlv/tlv.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <typeinfo>

#include <fmt/format.h>

#include "core/errors/exception.hpp"
#include "core/tlv/tag_info.hpp"
#include "toolkit/log/logging.hpp"
#include "toolkit/text/encodings.hpp"

namespace quenor::tlv {

namespace {

// Writes the lowest `count` bytes of value, least significant first: 0x1234 with a count of 2
// appends 34 12.
void appendLittleEndian(Bytes& out, uint64_t value, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The little-endian number of `count` bytes. Longer values cannot be held in
// 64 bits and are refused rather than shifted out of range.
uint64_t readNumber(const uint8_t* data, std::size_t count)
{
    if (count > 8)
        throw OutOfRangeException("tlv number longer than 8 bytes");
    // A zero count gives 0, so an empty numeric item parses as 0.
    uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value |= static_cast<uint64_t>(data[i]) << (8 * i);
    return value;
}

// Bytes 34 12 give 0x1234. parse only calls this while at least 4 bytes remain.
uint16_t readUint16(const uint8_t* data) { return static_cast<uint16_t>(data[0] | (data[1] << 8)); }

void checkValueLength(std::size_t size)
{
    // Called on each value after its fill-up and on each structure sum, so no item reports a
    // length that the 16-bit field would truncate.
    if (size > maxValueLength)
        throw OutOfRangeException("tlv value longer than 65535 bytes");
}

// A plain ASCII range test, so the result never depends on the process locale as std::isdigit can.
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Civil date of a day count since 1970-01-01 (proleptic Gregorian), so the text
// needs neither the C library's time zone state nor a platform gmtime variant.
void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day)
{
    // The offset and the month mapping below make each year start in March, so a leap day falls at
    // the end of a year and needs no special case.
    days += 719468;
    // An era is 400 years, which is 146097 days. Subtracting first makes the division round down
    // for day counts before an era starts.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Removes the leap days within the era to get the year of the era, 0..399.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months are counted from March: index 0 is March, 10 is January and 11 is February. January
    // and February therefore belong to the next calendar year, hence the +1 below.
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

} // namespace

// Builds the bytes through the subclass's appendBytes, so they hold only the value, without tag or
// length.
Bytes AbstractTLV::bytes() const
{
    Bytes out;
    appendBytes(out);
    return out;
}

std::string AbstractTLV::text() const
{
    // The tag is looked up before the subclass's own text is used, so an unknown tag throws here
    // instead of falling back to valueText.
    const TagInfo& info = getTagInfo(tag_);
    if (info.formatter != nullptr)
        return info.formatter(*this);
    return valueText();
}

std::string UnixTimeTLV::valueText() const
{
    const uint32_t seconds = value();
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    // 90061 seconds is day 1 plus second 3661 of that day, which prints as 02.01.1970 01:01:01.
    civilFromDays(seconds / 86400, year, month, day);
    const uint32_t secondOfDay = seconds % 86400;
    return fmt::format("{:02d}.{:02d}.{:04d} {:02d}:{:02d}:{:02d}", day, month, year, secondOfDay / 3600,
                       secondOfDay / 60 % 60, secondOfDay % 60);
}

uint16_t vlnSize(uint64_t value) noexcept
{
    uint16_t size = 8;
    // Drops high zero bytes from 8 down to 1: 0 keeps one byte, 0x1234 keeps two and 0x010000
    // keeps three.
    while (size > 1 && ((value >> (8 * (size - 1))) & 0xFF) == 0)
        --size;
    return size;
}

void VlnTlv::appendBytes(Bytes& out) const { appendLittleEndian(out, value_, vlnSize(value_)); }

// Digits 12345 with point 3 keep 12.345 as the double. The digits stay exact, while the double may
// round.
FvlnTLV::FvlnTLV(uint16_t tag, uint64_t digits, uint8_t point)
    : VlnTlv(tag, digits), point_(point), number_(static_cast<double>(digits) / std::pow(10.0, point))
{
}

FvlnTLV::FvlnTLV(uint16_t tag, std::string_view text) : FvlnTLV(tag, parseText(text)) {}

// A negative x prints with a sign, which the text parse refuses as not an unsigned decimal.
FvlnTLV::FvlnTLV(uint16_t tag, double x, uint8_t point) : FvlnTLV(tag, fmt::format("{:.{}f}", x, point)) {}

FvlnTLV::FvlnTLV(uint16_t tag, const Parsed& parsed)
    : VlnTlv(tag, parsed.digits), point_(parsed.point), number_(parsed.number)
{
}

FvlnTLV::Parsed FvlnTLV::parseText(std::string_view text)
{
    const std::size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    // Without a point the whole text is the integer part and the fraction is empty.
    std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    // The fraction is checked before the integer part, so "a.b" raises bad_cast rather than
    // invalid_argument.
    for (char c : fraction) {
        if (!isDigit(c))
            throw std::bad_cast();
    }
    // Only plain digits before the point: a sign would wrap into a huge unsigned
    // number, and a decimal comma or other trailing characters would silently
    // cut the value.
    if (whole.empty())
        throw std::invalid_argument("FVLN text does not start with a digit");
    for (char c : whole) {
        if (!isDigit(c))
            throw std::invalid_argument("FVLN text is not an unsigned decimal number");
    }
    // Stripping trailing zeros makes "1.50" and "1.5" encode alike, as digits 15 with point 1, and
    // turns "3.000" into digits 3 with point 0.
    while (!fraction.empty() && fraction.back() == '0')
        fraction.remove_suffix(1);
    if (fraction.size() > std::numeric_limits<uint8_t>::max())
        throw std::out_of_range("FVLN text has too many decimals");

    // Integer and fraction digits run together as one integer, so "12.34" gives 1234. The test
    // before each step keeps digits * 10 + digit within 64 bits.
    uint64_t digits = 0;
    for (std::string_view part : {whole, fraction}) {
        for (char c : part) {
            const auto digit = static_cast<uint64_t>(c - '0');
            if (digits > (std::numeric_limits<uint64_t>::max() - digit) / 10)
                throw std::out_of_range("FVLN digits do not fit 64 bits");
            digits = digits * 10 + digit;
        }
    }

    // std::from_chars reads "." as the point whatever the process locale is.
    double number = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), number);
    // The text has already passed the digit checks, so only invalid_argument is tested for here.
    if (result.ec == std::errc::invalid_argument)
        throw std::invalid_argument("FVLN text is not a number");
    return Parsed{digits, static_cast<uint8_t>(fraction.size()), number};
}

void FvlnTLV::appendBytes(Bytes& out) const
{
    // The point byte comes first and is the one byte that length() adds to the VLN size.
    out.push_back(point_);
    appendLittleEndian(out, value(), vlnSize(value()));
}

std::string FvlnTLV::valueText() const { return fmt::format("{:.{}f}", number_, point_); }

StringTLV::StringTLV(uint16_t tag, std::string_view utf8Text) : AbstractTLV(tag)
{
    // The fill-up runs on the code page 866 form, and the length is checked afterwards because
    // padding can lengthen the text.
    data_ = ostrel::utf8ToCp866(utf8Text);
    correctData();
    checkValueLength(data_.size());
}

StringTLV::StringTLV(uint16_t tag, const uint8_t* data, std::size_t size) : AbstractTLV(tag)
{
    // The raw size is checked before the copy and checked again after the fill-up.
    checkValueLength(size);
    // A zero size leaves data_ empty without reading `data`.
    if (size > 0)
        data_.assign(reinterpret_cast<const char*>(data), size);
    correctData();
    checkValueLength(data_.size());
}

void StringTLV::correctData()
{
    // An unknown tag only logs and leaves the text unpadded, so building a string item never fails
    // on the tag lookup.
    try {
        const TagInfo& info = getTagInfo(tag());
        if (info.fillup != nullptr) {
            std::string text = data_;
            info.fillup(text);
            data_ = std::move(text);
        }
    } catch (const LogicException&) {
        auto& log = OSTREL_FUNCTION_LOGGER("quenor::tlv::StringTLV::correctData");
        log->warn("tag {} not found in taginfo", tag());
    }
}

std::string StringTLV::valueText() const { return ostrel::cp866ToUtf8(data_); }

ByteArrayTLV::ByteArrayTLV(uint16_t tag, Bytes data) : AbstractTLV(tag), data_(std::move(data))
{
    checkValueLength(data_.size());
}

// Gives the same form as the tag table's hex text. Three characters reserved per byte cover each
// pair and its separator.
std::string ByteArrayTLV::valueText() const
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(data_.size() * 3);
    for (uint8_t b : data_) {
        if (!out.empty())
            out.push_back(' ');
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0x0F]);
    }
    return out;
}

void Stlv::add(TlvPtr child)
{
    // A null child is ignored. The new child is counted before it is stored, so a refused one
    // leaves the structure unchanged.
    if (!child)
        return;
    std::size_t total = 0;
    // Each child takes its value bytes plus 4 bytes for its tag and length.
    for (const auto& c : children_)
        total += c->length() + 4u;
    total += child->length() + 4u;
    checkValueLength(total);
    children_.push_back(std::move(child));
}

uint16_t Stlv::length() const
{
    std::size_t total = 0;
    for (const auto& c : children_)
        total += c->length() + 4u;
    checkValueLength(total);
    return static_cast<uint16_t>(total);
}

void Stlv::appendBytes(Bytes& out) const
{
    // Children are written in insertion order, each with its own tag and length.
    for (const auto& c : children_)
        serializeInto(*c, out);
}

std::string Stlv::valueText() const
{
    // Two children whose texts are A and B give " A\n B". No children give an empty text.
    std::string out;
    for (const auto& c : children_) {
        out += ' ';
        out += c->text();
        out += '\n';
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

Bytes serialize(const AbstractTLV& item)
{
    Bytes out;
    serializeInto(item, out);
    return out;
}

void serializeInto(const AbstractTLV& item, Bytes& out)
{
    // The length is read once and written before the value bytes; if appendBytes wrote a different
    // count, the length field would misstate what follows.
    const uint16_t length = item.length();
    const std::size_t needed = out.size() + 4 + length;
    // Grows the capacity to at least twice its size, so many items appended to one buffer do not
    // reallocate on every call.
    if (needed > out.capacity())
        out.reserve(std::max(needed, 2 * out.capacity()));
    appendLittleEndian(out, item.tag(), 2);
    appendLittleEndian(out, length, 2);
    item.appendBytes(out);
}

std::vector<TlvPtr> parse(const uint8_t* data, std::size_t size, int32_t level, const TagLookup& lookup)
{
    std::vector<TlvPtr> items;
    // Fewer than 4 bytes cannot hold a tag and a length, so they give no items, even before the
    // depth check.
    if (size < 4)
        return items;
    // The top call normally passes level 0 and each structure adds 1, so children at level 16 are
    // refused.
    if (level < 0 || level >= maxParseDepth)
        throw OutOfRangeException("tlv nesting too deep");

    std::size_t offset = 0;
    // Any 1 to 3 bytes left at the end are skipped without an error.
    while (size - offset >= 4) {
        const uint16_t tag = readUint16(data + offset);
        const uint16_t length = readUint16(data + offset + 2);
        // The sum is computed in size_t, so a length of 0xFFFF cannot wrap around. An item that
        // ends exactly at `size` is accepted.
        if (offset + 4 + length > size)
            throw OutOfRangeException("tlv data less then expected");
        // The lookup may throw for an unknown tag, which ends the whole parse.
        const TagInfo& info = lookup(tag);
        const uint8_t* value = data + offset + 4;

        TlvPtr item;
        switch (info.type) {
        case ValueType::Stlv: {
            auto structure = std::make_unique<Stlv>(tag);
            // Children are parsed one level deeper and added through add, which checks the
            // structure's length limit again.
            for (auto& child : parse(value, length, level + 1, lookup))
                structure->add(std::move(child));
            item = std::move(structure);
            break;
        }
        case ValueType::Uint8:
            // A zero-length byte reads as 0 instead of the byte after the item.
            item = std::make_unique<Uint8TLV>(tag, length == 0 ? 0 : value[0]);
            break;
        case ValueType::Uint16:
            // readNumber takes every length byte, up to 8, and the cast keeps only the low bits,
            // so 01 02 03 in a Uint16 tag gives 0x0201.
            item = std::make_unique<Uint16TLV>(tag, static_cast<uint16_t>(readNumber(value, length)));
            break;
        case ValueType::Uint32:
            item = std::make_unique<Uint32TLV>(tag, static_cast<uint32_t>(readNumber(value, length)));
            break;
        case ValueType::BitSet:
            // Only exact sizes pass: a row with maximum length 1 needs a 1-byte value, and one
            // with maximum length 4 needs 4 bytes.
            if (info.maxLength == 1 && length == 1)
                item = std::make_unique<Uint8TLV>(tag, value[0]);
            else if (info.maxLength == 4 && length == 4)
                item = std::make_unique<Uint32TLV>(tag, static_cast<uint32_t>(readNumber(value, 4)));
            else
                throw OutOfRangeException("TLV bitset may only be 1 or 4 bytes length");
            break;
        case ValueType::Vln:
            item = std::make_unique<VlnTlv>(tag, readNumber(value, length));
            break;
        case ValueType::Fvln:
            // Byte 0 is the point and the rest are the digits. The item is rebuilt through the
            // double constructor, which drops trailing zero decimals, so point 2 with digits 150
            // becomes digits 15 with point 1.
            if (length >= 2) {
                const uint8_t point = value[0];
                const uint64_t digits = readNumber(value + 1, length - 1u);
                item = std::make_unique<FvlnTLV>(tag, static_cast<double>(digits) / std::pow(10.0, point), point);
            } else {
                // A single byte gives only the point, with digits 0; no bytes give 0 with point 0.
                item = std::make_unique<FvlnTLV>(tag, uint64_t{0}, length == 1 ? value[0] : uint8_t{0});
            }
            break;
        case ValueType::UnixTime:
            item = std::make_unique<UnixTimeTLV>(tag, static_cast<uint32_t>(readNumber(value, length)));
            break;
        case ValueType::String:
            // Parsed strings go through the tag's fill-up as well, so a short fixed-width text
            // comes back padded.
            item = std::make_unique<StringTLV>(tag, value, length);
            break;
        case ValueType::Bytes:
            item = std::make_unique<ByteArrayTLV>(tag, Bytes(value, value + length));
            break;
        default:
            throw OutOfRangeException(fmt::format("tlv tag {} has an unknown value type", tag));
        }
        // Each item records the depth at which it was parsed.
        item->setLevel(level);
        items.push_back(std::move(item));
        offset += 4 + length;
    }
    return items;
}

} // namespace quenor::tlv
