#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "toolkit/io/io_layer.hpp"

namespace ostrel {

// The byte stream to a device over classic Bluetooth (an insecure RFCOMM socket
// for the serial port profile), driven through the framework's Bluetooth
// classes by the JNI bridge. Failed transfers answer -1 and leave the layer
// open; its owner closes it.
class BtSerialIO : public IoLayer {
public:
    // `address`: twelve characters get a colon after every second one; letters
    // are upper-cased (001122aabbcc becomes 00:11:22:AA:BB:CC).
    explicit BtSerialIO(const std::string& address);
    ~BtSerialIO() override;

    const std::string& address() const { return address_; }

protected:
    bool open_impl() override;
    void close_impl() override;

public:
    int64_t write_some(const void* data, std::size_t size) override;
    // Waits for `available` to answer bytes until the timeout, then reads at
    // most what is available.
    int64_t read_some(void* data, std::size_t size) override;
    using IoLayer::read_some;
    using IoLayer::write_some;

private:
    bool connect(JNIEnv* env);
    // Closes the socket when there is one and lets go of every reference.
    void release(JNIEnv* env);

    std::string address_;
    jobject adapter_ = nullptr;
    jobject device_ = nullptr;
    jobject socket_ = nullptr;
    jobject inputStream_ = nullptr;
    jobject outputStream_ = nullptr;
};

} // namespace ostrel
