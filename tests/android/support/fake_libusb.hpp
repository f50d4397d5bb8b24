#pragma once

// A USB CDC-ACM device behind libusb, for the success paths of the USB byte
// stream: a test program that links fake_libusb.cpp exports its own libusb_*
// functions, which the dynamic linker binds in place of libusb's (the test
// library's calls go to the first definition in the process), so the layer's
// real code runs against this device. libusb_error_name and libusb_strerror
// stay libusb's own.
//
// The device's bulk endpoints move bytes to and from a byte queue, or, once a
// peer port is set, to and from a TCP connection to 127.0.0.1:port made at wrap
// time (the device simulator). Like a real bulk endpoint, IN sends packets of
// at most its descriptor's wMaxPacketSize: a transfer ends on a short packet
// or when the length asked for is full, never with a zero-length packet after
// a full one, and a packet larger than the room left in a read ends that read
// with LIBUSB_ERROR_OVERFLOW (the packet is lost). A transfer on an endpoint
// that the descriptors do not list fails with LIBUSB_ERROR_NOT_FOUND. A time
// limit of 0 means no limit, as in libusb: the fake records that and waits at
// most `unlimitedWaitCap` so that no test hangs.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace fakeusb {

struct Endpoint {
    uint8_t address = 0;      // bit 7 set: IN
    uint8_t attributes = 2;   // transfer type: 2 bulk, 3 interrupt
    uint16_t maxPacket = 64;  // wMaxPacketSize
};

struct AltSetting {
    uint8_t interfaceNumber = 0;
    std::vector<Endpoint> endpoints;
};

// The interfaces of a CDC-ACM device: the communication interface with its
// notification endpoint, the data interface with its bulk IN and OUT endpoints
// of `packet` bytes.
std::vector<std::vector<AltSetting>> cdcAcmInterfaces(uint8_t in, uint8_t out, uint16_t packet = 64);

struct Device {
    uint16_t vendorId = 0x0483;
    uint16_t productId = 0x5740;
    uint8_t deviceClass = 2;
    uint8_t configurations = 1;
    // Interfaces of configuration 0, each with its alternate settings.
    std::vector<std::vector<AltSetting>> interfaces = cdcAcmInterfaces(0x81, 0x01);
    int peerPort = 0;

    // Failures on cue: a non-zero result is answered instead of doing the work.
    int setOptionResult = 0;
    int initResult = 0;
    int wrapResult = 0;
    bool wrapGivesNoHandle = false;
    bool handleHasNoDevice = false;
    int autoDetachResult = 0;
    int deviceDescriptorResult = 0;
    int configDescriptorResult = 0;
    int claimFailsOn = -1; // interface number
    int claimResult = 0;
    int controlFailsAt = 0; // 1-based count of control transfers
    int controlResult = 0;
    int bulkResult = 0;       // every bulk transfer fails with this (an unplugged device)
    int outAcceptsAtMost = -1; // an OUT transfer moves this many bytes, then times out
};

// Puts a new device in place and forgets every call and byte.
void reset(const Device& device = {});
Device& device();

// The calls received, in order, e.g. "init", "wrap 42", "claim 1",
// "control 21 22 3 0 -", "control 21 20 0 0 00 C2 01 00 00 00 08",
// "bulk 01 10", "bulk 81 512", "close", "exit".
std::vector<std::string> calls();
// The time limit of every control and bulk transfer, in order (0: none).
std::vector<unsigned> timeouts();
int initCount();
int exitCount();
int configDescriptorsOutstanding();

// The queue mode: bytes the device will send, bytes it received.
void feed(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> received();

inline constexpr std::chrono::milliseconds unlimitedWaitCap{2000};

} // namespace fakeusb
