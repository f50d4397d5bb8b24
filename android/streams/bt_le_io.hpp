#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "toolkit/io/io_layer.hpp"

namespace ostrel {

// The byte stream to a device over Bluetooth LE. All Bluetooth work happens in
// one Java BtLEHelper object per layer, made with the layer; the layer hands it
// the address, moves bytes as Java arrays and keeps the Java side's timeout in
// step with its own. When no Java object could be made (the helper class is
// missing, its constructor failed) the layer makes no Java call at all: its
// open, reads and writes fail and its timeout stays as it was.
class BtLEIO : public IoLayer {
public:
    explicit BtLEIO(const std::string& address);
    ~BtLEIO() override;

    // This layer's own timeout (5000 ms until set), the one the Java side has.
    int64_t timeout() const override;
    // Stores the value once the Java object has taken it. Java hears a negative
    // value as 0 (no wait) and one beyond its int range as the largest it has.
    void setTimeout(int64_t milliseconds) override;

    const std::string& address() const { return address_; }
    bool hasJavaHelper() const { return javaHelper_ != nullptr; }

protected:
    bool open_impl() override;
    void close_impl() override;

public:
    int64_t write_some(const void* data, std::size_t size) override;
    int64_t read_some(void* data, std::size_t size) override;
    using IoLayer::read_some;
    using IoLayer::write_some;

private:
    std::string address_;
    int64_t timeout_ = 5000;
    jobject javaHelper_ = nullptr;
};

} // namespace ostrel
