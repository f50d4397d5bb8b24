/*
 * Drives a USB CDC-ACM device from the open descriptor that the Java UsbCdcAcmHelper supplies.
 * open_impl wraps that descriptor in libusb's default context, lets setupDevice match it against
 * knownUsbDevices and claim its interfaces, then sets the control-line state and the line coding.
 * Every failure after the descriptor is fetched goes through cleanUpOpen, which releases libusb
 * and reports -1 back to Java. Reads pull one IN packet at a time into received_ and hand it out
 * over as many calls as needed. Transfer errors other than a time-out close the layer.
 */
#include "android/streams/cdc_acm_io.hpp"

#include <libusb.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "android/jni/android_helper.hpp"
#include "toolkit/log/logging.hpp"

namespace ostrel {

// Vendor and product ids of the USB virtual serial ports in use; the endpoints
// and control-line states are the devices' own.
const std::array<KnownUsbDevice, 3> knownUsbDevices = {{
    {0x0483, 0x5740, 0x81, 0x01, 3}, // DTR and RTS on
    {0x04D8, 0x000A, 0x83, 0x02, 0},
    {0x1FC9, 0x0083, 0x81, 0x01, 0},
}};

namespace {

// CDC class requests to the interface, host to device.
constexpr uint8_t classRequestToInterface = 0x21;
constexpr uint8_t setLineCoding = 0x20;
constexpr uint8_t setControlLineState = 0x22;
// 115200 baud (32-bit little-endian), one stop bit, no parity, 8 data bits.
constexpr unsigned char lineCoding[7] = {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08};
// The packet size a read asks for when the descriptors do not give the IN
// endpoint's: the largest bulk packet of any speed up to high speed.
constexpr std::size_t fallbackPacketSize = 512;
// The packet-size bits of wMaxPacketSize.
constexpr uint16_t packetSizeMask = 0x7FF;

} // namespace

CdcAcmIO::CdcAcmIO()
    : IoLayer(getLogger(fmt::format("CdcAcmIO_{}", static_cast<const void*>(this))),
              (logFlags() & log_flag::noDumpMerge) == 0, (logFlags() & log_flag::trafficDump) != 0)
{
}

CdcAcmIO::~CdcAcmIO() { close(); }

// For example, a timeout of 0 or -5 becomes 1 ms, 30000 stays 30000, and anything beyond
// unsigned's range becomes its maximum.
unsigned CdcAcmIO::libusbTimeout() const
{
    // libusb reads 0 as no limit at all: a layer without time left gets the
    // shortest wait libusb can express instead.
    return static_cast<unsigned>(std::clamp<int64_t>(timeout(), 1, std::numeric_limits<unsigned>::max()));
}

bool CdcAcmIO::open_impl()
{
    auto& helper = AndroidHelper::instance();
    if (!helper.isInitialized() || helper.cdcAcmInit() != 0)
        return false;
    {
        JniScope java(helper.javaVm(), 2);
        JNIEnv* env = java.env();
        if (env == nullptr)
            return false;
        const auto& usb = helper.cdcAcm();
        // updateFd runs before getFd so that the descriptor read belongs to the device present
        // now. A throw from either fails the open before any libusb state exists.
        env->CallStaticVoidMethod(usb.usbCdcAcmHelper, usb.updateFd);
        if (clearJavaException(env))
            return false;
        const jint fd = env->CallStaticIntMethod(usb.usbCdcAcmHelper, usb.getFd);
        if (clearJavaException(env))
            return false;
        fd_ = fd;
    }
    logger()->info("current fd={}", fd_);
    // A negative descriptor means Java has no device; fd_ is stored as -1 whatever negative value
    // came.
    if (fd_ < 0) {
        fd_ = -1;
        return false;
    }
    // Bytes kept from a previous session must not reach the first read of this one.
    received_.clear();
    receivedOffset_ = 0;

    // This must come before libusb_init so that the default context is created without scanning
    // the bus; the device is reached only through the wrapped descriptor.
    int rc = libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
    if (rc < 0)
        return failOpen(rc);
    rc = libusb_init(nullptr);
    if (rc < 0)
        return failOpen(rc);
    // This is set right after a successful init, so every cleanup path from here on calls
    // libusb_exit exactly once.
    contextHeld_ = true;
    rc = libusb_wrap_sys_device(nullptr, static_cast<intptr_t>(fd_), &handle_);
    if (rc < 0)
        return failOpen(rc);
    if (handle_ == nullptr) {
        logger()->error("Error finding USB device");
        return cleanUpOpen();
    }
    libusb_device* device = libusb_get_device(handle_);
    if (device == nullptr) {
        logger()->error("unable to get device");
        return cleanUpOpen();
    }
    rc = libusb_set_auto_detach_kernel_driver(handle_, 1);
    if (rc != 0) {
        logger()->error("auto detach kernel driver: failed: {}", rc);
        return cleanUpOpen();
    }
    logger()->info("auto detach kernel driver: ok");
    if (!setupDevice(device)) {
        logger()->error("Error device setup");
        return cleanUpOpen();
    }
    rc = libusb_control_transfer(handle_, classRequestToInterface, setControlLineState, known_.lineState, 0, nullptr,
                                 0, libusbTimeout());
    if (rc < 0) {
        logger()->error("Error during control transfer: {}", libusb_error_name(rc));
        return failOpen(rc);
    }
    // libusb_control_transfer takes a non-const buffer, so the constant coding is copied first.
    unsigned char coding[sizeof lineCoding];
    std::copy(std::begin(lineCoding), std::end(lineCoding), coding);
    rc = libusb_control_transfer(handle_, classRequestToInterface, setLineCoding, 0, 0, coding, sizeof coding,
                                 libusbTimeout());
    if (rc < 0) {
        logger()->error("Error during control transfer: {}", libusb_error_name(rc));
        return failOpen(rc);
    }
    return true;
}

bool CdcAcmIO::failOpen(int libusbError)
{
    logger()->error("libusb {}: {}", libusb_error_name(libusbError), libusb_strerror(libusbError));
    return cleanUpOpen();
}

// This always answers false, so that open paths can end with return cleanUpOpen(). Java is told of
// the dropped descriptor only when the helper and its CDC-ACM part are usable, and any exception
// that call throws is cleared.
bool CdcAcmIO::cleanUpOpen()
{
    releaseUsb();
    auto& helper = AndroidHelper::instance();
    if (helper.isInitialized() && helper.cdcAcmInit() == 0) {
        JniScope java(helper.javaVm(), 2);
        if (JNIEnv* env = java.env()) {
            env->CallStaticVoidMethod(helper.cdcAcm().usbCdcAcmHelper, helper.cdcAcm().setFd, jint{-1});
            clearJavaException(env);
        }
    }
    fd_ = -1;
    return false;
}

// Handles are closed before libusb_exit, which expects none left open. The flags and fields are
// reset so a second call does nothing to libusb.
void CdcAcmIO::releaseUsb()
{
    if (handle_ != nullptr) {
        libusb_close(handle_);
        handle_ = nullptr;
    }
    if (contextHeld_) {
        libusb_exit(nullptr);
        contextHeld_ = false;
    }
    known_ = {};
    inPacketSize_ = 0;
    received_.clear();
    receivedOffset_ = 0;
}

bool CdcAcmIO::setupDevice(libusb_device* device)
{
    // Cleared first so that a refused device leaves the all-zero record that knownDevice() reports
    // while nothing is open.
    known_ = {};
    inPacketSize_ = 0;
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) < 0) {
        logger()->error("failed to get device descriptor");
        return false;
    }
    const auto row = std::find_if(knownUsbDevices.begin(), knownUsbDevices.end(), [&](const KnownUsbDevice& known) {
        return known.vendorId == descriptor.idVendor && known.productId == descriptor.idProduct;
    });
    const bool recognised = row != knownUsbDevices.end();
    if (recognised) {
        logger()->info("I know this device");
        known_ = *row;
    }
    logger()->info("Number of possible configurations: {}", descriptor.bNumConfigurations);
    logger()->info("Device Class: {}", descriptor.bDeviceClass);
    logger()->info("VendorID:ProductID {:#06x}:{:#06x}", descriptor.idVendor, descriptor.idProduct);

    libusb_config_descriptor* config = nullptr;
    const int rc = libusb_get_config_descriptor(device, 0, &config);
    if (rc < 0 || config == nullptr) {
        logger()->error("Unable to get config descriptor: {}", rc);
        return false;
    }
    logger()->info("Interfaces: {}", config->bNumInterfaces);
    // Every interface is logged even for an unknown device; only a recognised one has its
    // interfaces claimed and its IN packet size taken.
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& setting = interface.altsetting[a];
            logger()->info("  Interface Number: {}", setting.bInterfaceNumber);
            logger()->info("  Number of endpoints: {}", setting.bNumEndpoints);
            if (!recognised)
                continue;
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                // The mask keeps the low 11 bits: 0x0040 gives 64, and 0x1400 gives 1024 once the
                // high-bandwidth bits are dropped.
                if (setting.endpoint[e].bEndpointAddress == known_.inEndpoint)
                    inPacketSize_ = setting.endpoint[e].wMaxPacketSize & packetSizeMask;
            }
            const int claimed = libusb_claim_interface(handle_, setting.bInterfaceNumber);
            if (claimed < 0) {
                logger()->error("Error claiming interface: {}", libusb_error_name(claimed));
                libusb_free_config_descriptor(config);
                known_ = {};
                return false;
            }
        }
    }
    libusb_free_config_descriptor(config);
    if (!recognised) {
        // Its endpoints and line state are unknown: transfers to endpoint 0 of
        // a record left empty would go nowhere sensible.
        logger()->error("Unknown USB device {:#06x}:{:#06x}, not opened", descriptor.idVendor, descriptor.idProduct);
        return false;
    }
    if (inPacketSize_ == 0) {
        inPacketSize_ = fallbackPacketSize;
        logger()->warn("No packet size for IN endpoint {:#04x}, reading {} bytes at a time", known_.inEndpoint,
                       inPacketSize_);
    }
    return true;
}

void CdcAcmIO::close_impl()
{
    releaseUsb();
    fd_ = -1;
}

// Answers false while no device is open. kept counts the bytes still unread: for a 20-byte packet
// of which 8 were handed out, 12 are dropped.
bool CdcAcmIO::clear_impl()
{
    if (handle_ == nullptr)
        return false;
    const std::size_t kept = received_.size() - receivedOffset_;
    received_.clear();
    receivedOffset_ = 0;
    if (kept > 0) {
        logger()->warn("{} bytes in recv buffer, clearing now", kept);
        logger()->debug("cleared ok");
    }
    return true;
}

int64_t CdcAcmIO::write_some(const void* data, std::size_t size)
{
    if (handle_ == nullptr)
        return -1;
    // libusb takes an int length, so sizes above INT_MAX move at most INT_MAX bytes and the caller
    // sends the rest with another call.
    const int length = static_cast<int>(std::min<std::size_t>(size, std::numeric_limits<int>::max()));
    int moved = 0;
    const int rc = libusb_bulk_transfer(handle_, known_.outEndpoint,
                                        static_cast<unsigned char*>(const_cast<void*>(data)), length, &moved,
                                        libusbTimeout());
    // A time-out can still have moved some bytes; those are answered so the caller resends only
    // the remainder.
    if (rc == LIBUSB_ERROR_TIMEOUT) {
        logger()->info("timeout {}", moved);
        return moved;
    }
    if (rc < 0) {
        logger()->error("Error while sending char");
        // After close, handle_ is null and every transfer answers -1 until the layer is opened
        // again.
        close();
        return -1;
    }
    return moved;
}

int64_t CdcAcmIO::read_some(void* data, std::size_t size)
{
    if (handle_ == nullptr)
        return -1;
    // Returning before any transfer keeps a zero-size read from taking a packet off the device.
    if (size == 0)
        return 0;
    if (receivedOffset_ == received_.size()) {
        // One packet, whatever the caller wants: a transfer ends early only on
        // a short packet, and a device need not send a zero-length one after a
        // reply that fills its last packet, so a longer transfer would wait for
        // the time limit. Less than a packet would lose a full one in an overflow.
        received_.resize(inPacketSize_);
        receivedOffset_ = 0;
        int moved = 0;
        const int rc = libusb_bulk_transfer(handle_, known_.inEndpoint, received_.data(),
                                            static_cast<int>(received_.size()), &moved, libusbTimeout());
        // The buffer is shrunk to the bytes actually received. A 20-byte reply into a 64-byte
        // packet leaves 20, a time-out with nothing moved leaves 0 and answers 0, and an error
        // leaves 0 before closing.
        received_.resize(rc < 0 && rc != LIBUSB_ERROR_TIMEOUT ? 0 : static_cast<std::size_t>(std::max(moved, 0)));
        if (rc == LIBUSB_ERROR_TIMEOUT) {
            logger()->info("timeout {}", moved);
        } else if (rc < 0) {
            logger()->error("Error while waiting for char");
            close();
            return -1;
        }
    }
    // With 20 bytes buffered and size 8, calls answer 8, 8 and 4; only the call after those starts
    // a new transfer.
    const std::size_t count = std::min(size, received_.size() - receivedOffset_);
    std::copy_n(received_.begin() + static_cast<std::ptrdiff_t>(receivedOffset_), count, static_cast<uint8_t*>(data));
    receivedOffset_ += count;
    return static_cast<int64_t>(count);
}

} // namespace ostrel
