#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "toolkit/io/io_layer.hpp"

struct libusb_device;
struct libusb_device_handle;

namespace ostrel {

// A USB CDC-ACM device the layer knows how to drive: its bulk endpoints and
// the control-line state (DTR, RTS) it wants.
struct KnownUsbDevice {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t inEndpoint = 0;
    uint8_t outEndpoint = 0;
    uint8_t lineState = 0;
};

// Searched by vendor and product id together.
extern const std::array<KnownUsbDevice, 3> knownUsbDevices;

// The byte stream to a fiscal register on USB as a CDC-ACM device. The Java
// side (UsbCdcAcmHelper) hands over an open descriptor of the device at every
// open; the layer wraps it with libusb (no bus search), claims the interfaces
// of a known device, sets the line to 115200 8N1 and moves bytes with bulk
// transfers bounded by its timeout. A device that is not in the table is
// refused: its endpoints are unknown.
class CdcAcmIO : public IoLayer {
public:
    CdcAcmIO();
    ~CdcAcmIO() override;

    // The record of the device now open (all zero while none is).
    const KnownUsbDevice& knownDevice() const { return known_; }
    int fileDescriptor() const { return fd_; }

protected:
    bool open_impl() override;
    void close_impl() override;
    // Drops the bytes kept from the last packet, which belong to an answer
    // read before the clear. The device's IN endpoint is not drained: the host
    // cannot ask it how much it holds, only wait for a packet.
    bool clear_impl() override;

public:
    // A time-out answers the bytes moved before it (0 when none) and leaves the
    // layer open; any other error closes it and answers -1.
    int64_t write_some(const void* data, std::size_t size) override;
    int64_t read_some(void* data, std::size_t size) override;
    using IoLayer::read_some;
    using IoLayer::write_some;

private:
    // Reads the descriptors, fills the known-device record and claims the
    // interfaces; false for a device it cannot drive.
    bool setupDevice(libusb_device* device);
    bool failOpen(int libusbError);
    bool cleanUpOpen();
    void releaseUsb();
    unsigned libusbTimeout() const;

    libusb_device_handle* handle_ = nullptr;
    KnownUsbDevice known_;
    int fd_ = -1;
    // Whether this layer holds a reference on libusb's default context (each
    // successful init is matched by one exit, and only that).
    bool contextHeld_ = false;
    // wMaxPacketSize of the IN endpoint, from the device's descriptors: each
    // bulk read asks for one such packet.
    std::size_t inPacketSize_ = 0;
    // Bytes of a packet beyond what the caller wanted wait here for the next
    // read, or for a clear, which drops them.
    std::vector<uint8_t> received_;
    std::size_t receivedOffset_ = 0;
};

} // namespace ostrel
