#pragma once

// Byte helpers of the simulator. Deliberately its own: the simulator must not
// share buffers or parsers with the driver it is used to test.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kktsim {

using Bytes = std::vector<std::uint8_t>;

// Thrown by ByteReader when a command is shorter than its fields; the device
// answers such a command with a parameter error.
struct ShortCommand : std::runtime_error {
  ShortCommand() : std::runtime_error("command shorter than its fields") {}
};

inline void putLe(Bytes& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void putText(Bytes& out, std::string_view text, std::size_t window) {
  for (std::size_t i = 0; i < window; ++i)
    out.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
}

inline void putBytes(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Reads little-endian fields from a command body.
class ByteReader {
 public:
  ByteReader(const Bytes& data, std::size_t pos = 0) : data_(data), pos_(pos) {}

  std::uint64_t le(std::size_t width) {
    need(width);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{data_[pos_ + i]} << (8 * i);
    pos_ += width;
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(le(1)); }
  Bytes take(std::size_t n) {
    need(n);
    Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }
  Bytes rest() { return take(left()); }
  std::size_t left() const { return data_.size() - pos_; }
  std::size_t pos() const { return pos_; }

 private:
  void need(std::size_t n) const {
    if (data_.size() - pos_ < n) throw ShortCommand();
  }
  const Bytes& data_;
  std::size_t pos_;
};

std::string toHex(const Bytes& bytes);
Bytes fromHex(std::string_view hex);

// CP1251 is the device's code page; texts in the simulator's API are UTF-8.
std::string utf8ToCp1251(std::string_view utf8);
std::string cp1251ToUtf8(std::string_view cp1251);

}  // namespace kktsim
