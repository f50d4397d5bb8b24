#pragma once

// Fiscal TLV items: a 16-bit tag, a 16-bit length and the value in the encoding
// that the tag's fiscal-data-format type prescribes. Items are serialised into
// the device's TLV commands and parsed back from the fiscal storage's bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quenor::tlv {

struct TagInfo;

using Bytes = std::vector<uint8_t>;

// Nested structures deeper than this are refused by parse(): real documents
// nest three or four levels, and hostile data must not exhaust the stack.
inline constexpr int32_t maxParseDepth = 16;

class AbstractTLV {
public:
    explicit AbstractTLV(uint16_t tag) : tag_(tag) {}
    AbstractTLV(const AbstractTLV&) = delete;
    AbstractTLV& operator=(const AbstractTLV&) = delete;

    // Number of value bytes.
    virtual uint16_t length() const = 0;
    // Value bytes, numbers little-endian.
    Bytes bytes() const;
    // Appends the value bytes to `out`.
    virtual void appendBytes(Bytes& out) const = 0;
    // The value for people: through the tag's formatter when it has one, else
    // valueText(). An unknown tag raises LogicException 11.
    virtual std::string text() const;
    virtual ~AbstractTLV() = default;
    // The plain text of the value.
    virtual std::string valueText() const = 0;

    uint16_t tag() const noexcept { return tag_; }
    int32_t level() const noexcept { return level_; }
    void setLevel(int32_t level) noexcept { level_ = level; }

private:
    uint16_t tag_;
    int32_t level_ = 0;
};

using TlvPtr = std::unique_ptr<AbstractTLV>;

// Little-endian bytes and decimal text of one unsigned integer.
template <typename T>
class UintTLV : public AbstractTLV {
    static_assert(std::is_unsigned_v<T> && sizeof(T) <= 4);

public:
    UintTLV(uint16_t tag, T value) : AbstractTLV(tag), value_(value) {}

    uint16_t length() const override { return sizeof(T); }
    void appendBytes(Bytes& out) const override
    {
        for (std::size_t i = 0; i < sizeof(T); ++i)
            out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(value_) >> (8 * i)));
    }
    std::string valueText() const override { return std::to_string(value_); }

    T value() const noexcept { return value_; }

private:
    T value_;
};

using Uint8TLV = UintTLV<uint8_t>;
using Uint16TLV = UintTLV<uint16_t>;
using Uint32TLV = UintTLV<uint32_t>;

// Seconds since 1970-01-01 UTC, printed as "dd.mm.yyyy hh:mm:ss" in UTC.
class UnixTimeTLV : public UintTLV<uint32_t> {
public:
    UnixTimeTLV(uint16_t tag, uint32_t seconds) : UintTLV<uint32_t>(tag, seconds) {}
    std::string valueText() const override;
};

// Number of bytes of the VLN form of `value`: its little-endian bytes up to the
// highest non-zero one, never fewer than one.
uint16_t vlnSize(uint64_t value) noexcept;

class VlnTlv : public AbstractTLV {
public:
    VlnTlv(uint16_t tag, uint64_t value) : AbstractTLV(tag), value_(value) {}

    uint16_t length() const override { return vlnSize(value_); }
    void appendBytes(Bytes& out) const override;
    std::string valueText() const override { return std::to_string(value_); }

    uint64_t value() const noexcept { return value_; }

private:
    uint64_t value_;
};

// A decimal fraction: one byte with the number of decimals, then the VLN bytes of
// the digits read as an integer. 12.345 is point 3, digits 12345: 03 39 30.
class FvlnTLV : public VlnTlv {
public:
    // Keeps both; the double is digits / 10^point.
    FvlnTLV(uint16_t tag, uint64_t digits, uint8_t point);
    // A decimal text with "." as the point, whatever the process locale says.
    // Trailing zero decimals are dropped ("12.3400" is digits 1234, point 2).
    // A non-digit after the point raises std::bad_cast; a text that is not a
    // plain unsigned decimal (empty, a sign, blanks, other characters before the
    // point) std::invalid_argument; digits beyond 64 bits or more than 255
    // decimals std::out_of_range.
    FvlnTLV(uint16_t tag, std::string_view text);
    // `x` printed with `point` decimals, then read as above: 2.5 with point 2
    // becomes digits 25, point 1.
    FvlnTLV(uint16_t tag, double x, uint8_t point);

    uint16_t length() const override { return static_cast<uint16_t>(VlnTlv::length() + 1); }
    void appendBytes(Bytes& out) const override;
    // The double in fixed notation with `point` decimals, "." as the point.
    std::string valueText() const override;

    uint64_t digits() const noexcept { return value(); }
    uint8_t point() const noexcept { return point_; }
    double number() const noexcept { return number_; }

private:
    struct Parsed {
        uint64_t digits;
        uint8_t point;
        double number;
    };
    static Parsed parseText(std::string_view text);
    FvlnTLV(uint16_t tag, const Parsed& parsed);

    uint8_t point_;
    double number_;
};

// Longest text or byte value an item can carry: its length field has 16 bits.
inline constexpr std::size_t maxValueLength = 0xFFFF;

// Text kept in code page 866; the tag's fill-up (fixed-width fields) runs on it.
class StringTLV : public AbstractTLV {
public:
    // Converts UTF-8 to code page 866 (characters without a form there become blanks).
    StringTLV(uint16_t tag, std::string_view utf8Text);
    // Takes the bytes as code page 866 as they are.
    StringTLV(uint16_t tag, const uint8_t* data, std::size_t size);

    uint16_t length() const override { return static_cast<uint16_t>(data_.size()); }
    void appendBytes(Bytes& out) const override { out.insert(out.end(), data_.begin(), data_.end()); }
    // The text converted to UTF-8.
    std::string valueText() const override;

    const std::string& cp866() const noexcept { return data_; }

private:
    void correctData();

    std::string data_;
};

class ByteArrayTLV : public AbstractTLV {
public:
    ByteArrayTLV(uint16_t tag, Bytes data);

    uint16_t length() const override { return static_cast<uint16_t>(data_.size()); }
    void appendBytes(Bytes& out) const override { out.insert(out.end(), data_.begin(), data_.end()); }
    // Upper-case hex pairs separated by single blanks ("0A FF 10").
    std::string valueText() const override;

private:
    Bytes data_;
};

// A structure: an ordered list of owned child items.
class Stlv : public AbstractTLV {
public:
    explicit Stlv(uint16_t tag) : AbstractTLV(tag) {}

    // Appends `child` and takes it over. A child that would make the structure's
    // length exceed 65535 bytes raises OutOfRangeException (-9) and is dropped.
    void add(TlvPtr child);

    // Sum over the children of their length + 4; more than 65535 raises
    // OutOfRangeException (-9) (a child grown after it was added).
    uint16_t length() const override;
    void appendBytes(Bytes& out) const override;
    // For each child a blank, its text() and a line feed, the last line feed removed.
    std::string valueText() const override;

    const std::vector<TlvPtr>& children() const noexcept { return children_; }

private:
    std::vector<TlvPtr> children_;
};

// The item's wire form: tag and length little-endian, then the value bytes.
Bytes serialize(const AbstractTLV& item);
// The same, appended to `out`: a caller that sends many items can keep one buffer.
void serializeInto(const AbstractTLV& item, Bytes& out);

using TagLookup = std::function<const TagInfo&(uint16_t)>;

// Items of a device's TLV bytes. Throws OutOfRangeException (-9) for an item that
// runs past the data, a bit set of the wrong size, a number longer than 8 bytes
// or nesting deeper than maxParseDepth; an unknown tag lets the lookup's
// exception through. Fewer than 4 bytes left at the end are ignored.
std::vector<TlvPtr> parse(const uint8_t* data, std::size_t size, int32_t level, const TagLookup& lookup);

} // namespace quenor::tlv
