#include "core/protocol/frame_v2.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace quenor {

namespace {

// The CRC of each value of the byte that leaves the register's high end, so
// that a byte costs one look-up instead of eight shifts.
constexpr std::array<uint16_t, 256> crcTable = [] {
    std::array<uint16_t, 256> table{};
    for (std::size_t value = 0; value < table.size(); ++value) {
        auto crc = static_cast<uint16_t>(value << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        }
        table[value] = crc;
    }
    return table;
}();

} // namespace

uint16_t crc16Ccitt(const uint8_t* first, const uint8_t* last, uint16_t initial)
{
    uint16_t crc = initial;
    for (; first != last; ++first) {
        crc = static_cast<uint16_t>((crc << 8) ^ crcTable[(crc >> 8) ^ *first]);
    }
    return crc;
}

int64_t unstuffBytes(uint8_t* first, uint8_t* last)
{
    if (first == last) {
        return 0;
    }
    const uint8_t tail = *(last - 1);
    if (tail == v2::START || tail == v2::ESCAPE) {
        return -1;
    }
    uint8_t* out = first;
    bool escaped = false;
    for (uint8_t* in = first; in != last; ++in) {
        const uint8_t byte = *in;
        if (escaped) {
            if (byte == v2::ESCAPED_START) {
                *out++ = v2::START;
            } else if (byte == v2::ESCAPED_ESCAPE) {
                *out++ = v2::ESCAPE;
            } else {
                return -1;
            }
            escaped = false;
        } else if (byte == v2::START) {
            return -1;
        } else if (byte == v2::ESCAPE) {
            escaped = true;
        } else {
            *out++ = byte;
        }
    }
    return out - first;
}

void stuffByte(std::vector<uint8_t>& out, uint8_t byte)
{
    if (byte == v2::START) {
        out.push_back(v2::ESCAPE);
        out.push_back(v2::ESCAPED_START);
    } else if (byte == v2::ESCAPE) {
        out.push_back(v2::ESCAPE);
        out.push_back(v2::ESCAPED_ESCAPE);
    } else {
        out.push_back(byte);
    }
}

std::vector<uint8_t> buildV2Packet(const uint8_t* content, std::size_t size, const ByteSpans& secrets,
                                   ByteSpans* mapped)
{
    std::vector<uint8_t> packet;
    buildV2Packet(packet, content, size, secrets, mapped);
    return packet;
}

namespace {

// Where content byte `index` starts in the packet (`size` for the CRC): after
// the start byte and the bytes before it, one more for each escaped one.
std::size_t placeInPacket(const uint8_t* content, std::size_t index)
{
    std::size_t place = 1 + index;
    for (std::size_t i = 0; i < index; ++i) {
        if (content[i] == v2::START || content[i] == v2::ESCAPE) {
            ++place;
        }
    }
    return place;
}

} // namespace

void buildV2Packet(std::vector<uint8_t>& packet, const uint8_t* content, std::size_t size, const ByteSpans& secrets,
                   ByteSpans* mapped)
{
    packet.clear();
    packet.reserve(1 + 2 * (size + 2));
    packet.push_back(v2::START);
    for (std::size_t i = 0; i < size; ++i) {
        stuffByte(packet, content[i]);
    }
    const uint16_t crc = crc16Ccitt(content, content + size, 0xFFFF);
    stuffByte(packet, static_cast<uint8_t>(crc & 0xFF));
    stuffByte(packet, static_cast<uint8_t>(crc >> 8));
    if (mapped != nullptr) {
        mapped->clear();
        for (const auto& [offset, length] : secrets) {
            const std::size_t first = std::min(offset, size);
            const std::size_t last = std::min(offset + std::min(length, size - first), size);
            const std::size_t begin = placeInPacket(content, first);
            mapped->emplace_back(begin, placeInPacket(content, last) - begin);
        }
        if (!secrets.empty()) {
            const std::size_t checksum = placeInPacket(content, size);
            mapped->emplace_back(checksum, packet.size() - checksum);
        }
    }
}

std::size_t V2PacketAssembler::want() const
{
    if (unescaped_ == 0) {
        // Hunting for the start byte: no packet is shorter than five bytes,
        // so five never reach past one that starts with the first of them.
        return std::min<std::size_t>(5, capacity_);
    }
    const std::size_t target = unescaped_ < 5 ? 5 : length_ + 5;
    // Every unescaped byte takes at least one raw byte, so this many never
    // reaches past the packet's end.
    std::size_t count = target > unescaped_ ? target - unescaped_ : 1;
    const std::size_t room = capacity_ - unescaped_ - pending_;
    return std::min(count, room);
}

V2PacketAssembler::Status V2PacketAssembler::accept(std::size_t count)
{
    if (count == 0) {
        return Status::NeedMore;
    }
    uint8_t* raw = buffer_ + unescaped_;
    std::size_t rawCount = pending_ + count;
    if (unescaped_ == 0) {
        // Noise before the start byte is dropped.
        const uint8_t* start = std::find(raw, raw + rawCount, v2::START);
        if (start == raw + rawCount) {
            return Status::NeedMore;
        }
        const std::size_t after = static_cast<std::size_t>(raw + rawCount - start) - 1;
        std::memmove(buffer_ + 1, start + 1, after);
        buffer_[0] = v2::START;
        unescaped_ = 1;
        pending_ = 0;
        raw = buffer_ + 1;
        rawCount = after;
        if (rawCount == 0) {
            return Status::NeedMore;
        }
    }
    // A start byte can only begin a packet: the one being assembled was cut
    // short, so assembly starts again at the last start byte that arrived.
    for (std::size_t i = rawCount; i-- > 0;) {
        if (raw[i] == v2::START) {
            std::memmove(buffer_, raw + i, rawCount - i);
            unescaped_ = 1;
            pending_ = 0;
            length_ = 0;
            rawCount -= i + 1;
            raw = buffer_ + 1;
            if (rawCount == 0) {
                return Status::NeedMore;
            }
            break;
        }
    }
    // A trailing escape byte is kept for the next read, which brings its partner.
    pending_ = raw[rawCount - 1] == v2::ESCAPE ? 1 : 0;
    const std::size_t complete = rawCount - pending_;
    const int64_t produced = unstuffBytes(raw, raw + complete);
    if (produced < 0) {
        return Status::Invalid;
    }
    if (pending_ != 0) {
        raw[produced] = v2::ESCAPE;
    }
    unescaped_ += static_cast<std::size_t>(produced);
    if (unescaped_ >= 3) {
        length_ = static_cast<std::size_t>(buffer_[1]) | (static_cast<std::size_t>(buffer_[2]) << 8);
    }
    if (unescaped_ < 5 || unescaped_ < length_ + 5) {
        return Status::NeedMore;
    }
    const uint16_t crc = crc16Ccitt(buffer_ + 1, buffer_ + 3 + length_, 0xFFFF);
    const uint16_t received =
        static_cast<uint16_t>(buffer_[3 + length_] | (static_cast<uint16_t>(buffer_[4 + length_]) << 8));
    if (crc != received || length_ < 2) {
        return Status::Invalid;
    }
    number_ = static_cast<uint16_t>(buffer_[3] | (static_cast<uint16_t>(buffer_[4]) << 8));
    return Status::Packet;
}

} // namespace quenor
