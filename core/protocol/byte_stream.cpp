/*
 * Keeps one command's bytes in a vector reached through storageRef_, between a read position and
 * an end position. Writes append at the end position and grow the vector with zero bytes when
 * needed. Reads consume from the read position and throw rather than pass the end position. Text
 * and byte-array fields take their lengths from the size range set just before them, and reset
 * clears that range along with both positions, so a range must be set again after every reset.
 */
#include "core/protocol/byte_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/errors/exception.hpp"

namespace {

constexpr int positionErrorCode = -11;
constexpr const char* positionErrorText = "ByteStream data position > command end position";

} // namespace

ByteStream::SizeRange::SizeRange(std::size_t minimum, std::size_t maximum) : minimum(minimum), maximum(maximum)
{
    // Equal bounds are allowed; SizeRange(8, 4) throws.
    if (maximum < minimum) {
        throw quenor::OutOfRangeException("min string size must be less then max string size");
    }
}

// With both positions at n, the stream reads as n zero bytes already received until reset moves
// them.
ByteStream::ByteStream(std::size_t n) : storage_(n, 0), storageRef_(storage_), readPosition_(n), endPosition_(n) {}

ByteStream::ByteStream(std::vector<uint8_t>&& storage)
    : storage_(std::move(storage)), storageRef_(storage_), readPosition_(storage_.size()), endPosition_(storage_.size())
{
}

std::vector<uint8_t> ByteStream::releaseStorage()
{
    std::vector<uint8_t> released = std::move(storage_);
    // A moved-from vector is only guaranteed valid, not empty; clearing it makes storageRef_ see
    // no room at all.
    storage_.clear();
    readPosition_ = 0;
    endPosition_ = 0;
    sizeRangeMinimum_ = 0;
    sizeRangeMaximum_ = 0;
    return released;
}

void ByteStream::reset(bool zeroFill)
{
    if (zeroFill) {
        std::fill(storageRef_.begin(), storageRef_.end(), uint8_t{0});
    }
    readPosition_ = 0;
    endPosition_ = 0;
    sizeRangeMinimum_ = 0;
    sizeRangeMaximum_ = 0;
}

void ByteStream::writeGrowing(const void* bytes, std::size_t count)
{
    // For example, an end of 10, a count of 4 and a room of 12 grow the room to 14 before the
    // copy.
    const std::size_t newEnd = endPosition_ + count;
    if (storageRef_.size() < newEnd) {
        storageRef_.resize(newEnd, 0);
    }
    // Skipping a zero count keeps memcpy away from a pointer that may be null for an empty source
    // or room.
    if (count != 0) {
        std::memcpy(storageRef_.data() + endPosition_, bytes, count);
    }
    endPosition_ = newEnd;
}

void ByteStream::read(void* destination, std::size_t count)
{
    // The subtraction cannot wrap because the read position never passes the end position, and it
    // avoids the overflow that adding count to the read position could cause.
    if (endPosition_ - readPosition_ < count) {
        throw quenor::OutOfRangeException("ByteStream logical data size < buffer for output");
    }
    if (count != 0) {
        std::memcpy(destination, storageRef_.data() + readPosition_, count);
    }
    readPosition_ += count;
}

void ByteStream::readByte(int32_t& value)
{
    uint8_t byte = 0;
    read(&byte, 1);
    value = byte;
}

void ByteStream::writeBytes(const std::vector<uint8_t>& bytes) { write(bytes.data(), bytes.size()); }

void ByteStream::readBytes(std::vector<uint8_t>& bytes)
{
    // A byte array is read as exactly the size range's minimum; the vector is grown to fit but
    // never shrunk, so any bytes past that count keep what they held.
    const std::size_t count = sizeRangeMinimum_;
    if (endPosition_ - readPosition_ < count) {
        throw quenor::OutOfRangeException("ByteStream logical data size < buffer for output");
    }
    if (bytes.size() < count) {
        bytes.resize(count);
    }
    read(bytes.data(), count);
}

void ByteStream::writeString(const std::string& text)
{
    const std::size_t length = text.size();
    // With a range of (4, 6), "ab" writes 2 bytes plus 2 zero bytes, while "abcdefgh" writes only
    // "abcdef" and no padding.
    write(text.data(), std::min(length, sizeRangeMaximum_));
    if (length < sizeRangeMinimum_) {
        const std::size_t padding = sizeRangeMinimum_ - length;
        const std::size_t newEnd = endPosition_ + padding;
        if (storageRef_.size() < newEnd) {
            storageRef_.resize(newEnd, 0);
        }
        std::fill_n(storageRef_.begin() + static_cast<std::ptrdiff_t>(endPosition_), padding, uint8_t{0});
        endPosition_ = newEnd;
    }
}

void ByteStream::readString(std::string& text)
{
    // With a window of 8 over "abc" followed by five zero bytes, the text is "abc" and the read
    // position still moves by 8.
    const std::size_t window = sizeRangeMinimum_;
    if (window > endPosition_ - readPosition_) {
        throw quenor::Exception(positionErrorCode, positionErrorText);
    }
    const auto first = storageRef_.begin() + static_cast<std::ptrdiff_t>(readPosition_);
    const auto last = first + static_cast<std::ptrdiff_t>(window);
    text.assign(first, std::find(first, last, uint8_t{0}));
    readPosition_ += window;
}

void ByteStream::setSizeRange(const SizeRange& range)
{
    sizeRangeMinimum_ = range.minimum;
    sizeRangeMaximum_ = range.maximum;
}

void ByteStream::seekRead(std::size_t offset)
{
    // An offset equal to the end is allowed and leaves nothing to read.
    if (offset > endPosition_) {
        throw quenor::Exception(positionErrorCode, positionErrorText);
    }
    readPosition_ = offset;
}

void ByteStream::seekEnd(std::size_t offset)
{
    // The end may not fall below the read position, or remaining() would wrap.
    if (readPosition_ > offset) {
        throw quenor::Exception(positionErrorCode, positionErrorText);
    }
    // An end beyond the storage would let later reads leave the vector; the
    // room is grown with zero bytes instead.
    if (storageRef_.size() < offset) {
        storageRef_.resize(offset, 0);
    }
    endPosition_ = offset;
}
