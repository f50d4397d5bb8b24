#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The byte buffer of one command: the request is appended to it, the answer is
// read into the same storage, and the reply parsers read between the read
// position and the end position. Every access is bounds-checked and reported
// by a driver exception, never by touching bytes outside the logical data.
class ByteStream {
public:
    // Window of text and byte-array fields: texts written are cut to `maximum`
    // and padded with zero bytes to `minimum`; reads use `minimum` as the window.
    struct SizeRange {
        SizeRange(std::size_t minimum, std::size_t maximum);
        explicit SizeRange(std::size_t both) : minimum(both), maximum(both) {}

        std::size_t minimum;
        std::size_t maximum;
    };

    // `n` zero bytes of room; both positions at n until the first reset.
    explicit ByteStream(std::size_t n);
    // The same with `storage` as the room, whatever its bytes hold: every user
    // resets the stream before its first use and reads only what was written
    // or received after that, so a buffer can be lent from one command to the
    // next without being cleared.
    explicit ByteStream(std::vector<uint8_t>&& storage);

    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    void reset(bool zeroFill);

    // Inline for the common case of a command's fields going into room the
    // lent storage already has.
    void write(const void* bytes, std::size_t count)
    {
        const std::size_t newEnd = endPosition_ + count;
        if (count != 0 && newEnd <= storageRef_.size()) {
            std::memcpy(storageRef_.data() + endPosition_, bytes, count);
            endPosition_ = newEnd;
            return;
        }
        writeGrowing(bytes, count);
    }
    void read(void* destination, std::size_t count);
    void readByte(int32_t& value);
    void writeBytes(const std::vector<uint8_t>& bytes);
    void readBytes(std::vector<uint8_t>& bytes);
    void writeString(const std::string& text);
    void readString(std::string& text);

    // The low `width` bytes of `value`, least significant first.
    template <typename T>
    void writeInt(T value, std::size_t width = sizeof(T))
    {
        uint8_t bytes[8] = {};
        auto v = static_cast<uint64_t>(value);
        for (std::size_t i = 0; i < width && i < sizeof bytes; ++i) {
            bytes[i] = static_cast<uint8_t>(v >> (8 * i));
        }
        write(bytes, width);
    }

    // Fills the low `width` bytes of a zeroed integer, least significant first.
    template <typename T>
    void readInt(T& value, std::size_t width = sizeof(T))
    {
        uint8_t bytes[8] = {};
        read(bytes, width > sizeof bytes ? sizeof bytes : width);
        uint64_t v = 0;
        for (std::size_t i = 0; i < width && i < sizeof bytes; ++i) {
            v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
        }
        value = static_cast<T>(v);
    }

    void setSizeRange(const SizeRange& range);
    void seekRead(std::size_t offset);
    void seekEnd(std::size_t offset);

    // Takes the storage out (to lend it to the next command); the stream is
    // left empty, both positions at 0.
    std::vector<uint8_t> releaseStorage();

    std::vector<uint8_t>& storage() { return storageRef_; }
    const std::vector<uint8_t>& storage() const { return storageRef_; }
    std::size_t readPosition() const { return readPosition_; }
    std::size_t endPosition() const { return endPosition_; }
    std::size_t sizeRangeMinimum() const { return sizeRangeMinimum_; }
    std::size_t sizeRangeMaximum() const { return sizeRangeMaximum_; }
    // Bytes between the read position and the end position.
    std::size_t remaining() const { return endPosition_ - readPosition_; }

private:
    void writeGrowing(const void* bytes, std::size_t count);

    std::vector<uint8_t> storage_;
    std::vector<uint8_t>& storageRef_;
    std::size_t readPosition_;
    std::size_t sizeRangeMinimum_ = 0;
    std::size_t sizeRangeMaximum_ = 0;
    std::size_t endPosition_;
};
