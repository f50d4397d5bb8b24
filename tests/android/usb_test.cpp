// The USB CDC-ACM byte stream's real code against a device behind libusb of our
// own (fake_libusb.cpp, bound in place of libusb's functions): open with its
// descriptors, claims and line settings, every failure of the open and its
// clean-up, bulk transfers with their time limits, a device unplugged during a
// read, and both wire protocols through the device simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libusb.h>

#include <chrono>
#include <string>
#include <vector>

#include "android/jni/android_helper.hpp"
#include "android/streams/cdc_acm_io.hpp"
#include "sim/simulator.hpp"
#include "tests/android/support/fake_android_host.hpp"
#include "tests/android/support/fake_libusb.hpp"
#include "tests/android/support/jvm.hpp"
#include "tests/android/support/sim_receipt.hpp"
#include "tests/support/log_records.hpp"

namespace {

using namespace std::chrono_literals;
using ostrel::AndroidHelper;
using ostrel::CdcAcmIO;
using testsupport::levelLine;
using testsupport::loggerLines;
using testsupport::LogRecords;
using testsupport::Stage;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

constexpr int javaFd = 42;

// The last `count` entries (all when fewer).
Lines last(const Lines& lines, std::size_t count)
{
    return Lines(lines.end() - static_cast<std::ptrdiff_t>(std::min(count, lines.size())), lines.end());
}

fakeusb::Device deviceOfRow(std::size_t row, uint16_t packet = 64)
{
    const auto& known = ostrel::knownUsbDevices[row];
    fakeusb::Device device;
    device.vendorId = known.vendorId;
    device.productId = known.productId;
    device.interfaces = fakeusb::cdcAcmInterfaces(known.inEndpoint, known.outEndpoint, packet);
    return device;
}

class Usb : public testsupport::JvmTest {
protected:
    void SetUp() override
    {
        JvmTest::SetUp();
        AndroidHelper::instance().setFindClass(host.finder());
        ASSERT_EQ(AndroidHelper::instance().cdcAcmInit(), 0);
        Stage::reset();
        Stage::setInt("setUsbFd", javaFd);
        fakeusb::reset(deviceOfRow(0));
        LogRecords::instance().clear();
    }
    void TearDown() override
    {
        AndroidHelper::instance().setFindClass(nullptr);
        JvmTest::TearDown();
    }

    // Everything a failed open must leave: no handle, the context given back,
    // every descriptor freed, the Java side's descriptor dropped.
    static void expectCleanedUp(const CdcAcmIO& layer, const std::string& label)
    {
        EXPECT_FALSE(layer.isOpen()) << label;
        EXPECT_EQ(layer.fileDescriptor(), -1) << label;
        EXPECT_EQ(fakeusb::initCount(), fakeusb::exitCount()) << label;
        EXPECT_EQ(fakeusb::configDescriptorsOutstanding(), 0) << label;
        const auto calls = fakeusb::calls();
        const bool wrapped = std::find(calls.begin(), calls.end(), "wrap 42") != calls.end();
        if (wrapped && !fakeusb::device().wrapGivesNoHandle && fakeusb::device().wrapResult == 0) {
            EXPECT_THAT(calls, Contains("close")) << label;
        }
        EXPECT_THAT(Stage::calls(), ElementsAre("UsbCdcAcmHelper.updateFd", "UsbCdcAcmHelper.getFd",
                                                "UsbCdcAcmHelper.setFd -1"))
            << label;
    }

    testsupport::FakeAndroidHost host;
};

// Each known device: its descriptors logged, every alternate setting of every
// interface claimed, its control-line state, then 115200 8N1.
TEST_F(Usb, KnownDevicesOpenWithTheirLineSettings)
{
    for (std::size_t row = 0; row < ostrel::knownUsbDevices.size(); ++row) {
        const auto& known = ostrel::knownUsbDevices[row];
        auto device = deviceOfRow(row);
        // The data interface with an alternate setting without endpoints first.
        device.interfaces[1].insert(device.interfaces[1].begin(), fakeusb::AltSetting{1, {}});
        fakeusb::reset(device);
        Stage::reset();
        Stage::setInt("setUsbFd", javaFd);
        LogRecords::instance().clear();
        CdcAcmIO layer;
        layer.setTimeout(1500);
        ASSERT_TRUE(layer.open()) << row;
        EXPECT_EQ(layer.fileDescriptor(), javaFd);
        EXPECT_EQ(layer.knownDevice().inEndpoint, known.inEndpoint);
        EXPECT_EQ(layer.knownDevice().outEndpoint, known.outEndpoint);
        const std::string ids = fmt::format("VendorID:ProductID {:#06x}:{:#06x}", known.vendorId, known.productId);
        EXPECT_EQ(loggerLines("CdcAcmIO_"),
                  (Lines{levelLine(testsupport::info, "current fd=42"),
                         levelLine(testsupport::info, "auto detach kernel driver: ok"),
                         levelLine(testsupport::info, "I know this device"),
                         levelLine(testsupport::info, "Number of possible configurations: 1"),
                         levelLine(testsupport::info, "Device Class: 2"), levelLine(testsupport::info, ids),
                         levelLine(testsupport::info, "Interfaces: 2"), levelLine(testsupport::info, "  Interface Number: 0"),
                         levelLine(testsupport::info, "  Number of endpoints: 1"),
                         levelLine(testsupport::info, "  Interface Number: 1"),
                         levelLine(testsupport::info, "  Number of endpoints: 0"),
                         levelLine(testsupport::info, "  Interface Number: 1"),
                         levelLine(testsupport::info, "  Number of endpoints: 2"), levelLine(testsupport::info, "open() true")}))
            << row;
        EXPECT_EQ(fakeusb::calls(),
                  (Lines{"set_option " + std::to_string(LIBUSB_OPTION_NO_DEVICE_DISCOVERY), "init", "wrap 42",
                         "get_device", "auto_detach 1", "get_device_descriptor", "get_config_descriptor 0", "claim 0",
                         "claim 1", "claim 1", "free_config_descriptor",
                         fmt::format("control 21 22 {} 0 -", known.lineState),
                         "control 21 20 0 0 00 C2 01 00 00 00 08"}))
            << row;
        // The control transfers are bounded by the layer's timeout.
        EXPECT_EQ(fakeusb::timeouts(), (std::vector<unsigned>{1500, 1500})) << row;
        // The Java side is asked for a fresh descriptor and not told anything else.
        EXPECT_THAT(Stage::calls(), ElementsAre("UsbCdcAcmHelper.updateFd", "UsbCdcAcmHelper.getFd")) << row;

        layer.close();
        EXPECT_EQ(last(fakeusb::calls(), 2), (Lines{"close", "exit"}));
        EXPECT_EQ(fakeusb::initCount(), fakeusb::exitCount());
        EXPECT_EQ(layer.fileDescriptor(), -1);
        EXPECT_THAT(Stage::calls(), Not(Contains(::testing::StartsWith("UsbCdcAcmHelper.setFd"))));
    }
}

TEST_F(Usb, NoDeviceOnTheJavaSide)
{
    Stage::setInt("setUsbFd", -1);
    CdcAcmIO layer;
    EXPECT_FALSE(layer.open());
    EXPECT_THAT(loggerLines("CdcAcmIO_"), ElementsAre(levelLine(testsupport::info, "current fd=-1"), levelLine(testsupport::warn, "open() false")));
    EXPECT_THAT(fakeusb::calls(), IsEmpty());
    EXPECT_THAT(Stage::calls(), ElementsAre("UsbCdcAcmHelper.updateFd", "UsbCdcAcmHelper.getFd"));
}

// A device that is not in the table is refused once its descriptors are
// logged: its endpoints and line state are unknown.
TEST_F(Usb, AnUnknownDeviceIsRefused)
{
    fakeusb::Device device;
    device.vendorId = 0x1234;
    device.productId = 0xABCD;
    fakeusb::reset(device);
    CdcAcmIO layer;
    EXPECT_FALSE(layer.open());
    const auto lines = loggerLines("CdcAcmIO_");
    EXPECT_THAT(lines, Contains(levelLine(testsupport::info, "VendorID:ProductID 0x1234:0xabcd")));
    EXPECT_THAT(lines, Not(Contains(levelLine(testsupport::info, "I know this device"))));
    EXPECT_EQ(last(lines, 3), (Lines{levelLine(testsupport::error, "Unknown USB device 0x1234:0xabcd, not opened"),
                                                 levelLine(testsupport::error, "Error device setup"),
                                                 levelLine(testsupport::warn, "open() false")}));
    const auto calls = fakeusb::calls();
    EXPECT_THAT(calls, Not(Contains(::testing::StartsWith("claim"))));
    EXPECT_THAT(calls, Not(Contains(::testing::StartsWith("control"))));
    expectCleanedUp(layer, "unknown device");
    EXPECT_EQ(layer.knownDevice().outEndpoint, 0);
}

TEST_F(Usb, EveryOpenFailureCleansUp)
{
    struct Case {
        const char* name;
        std::function<void(fakeusb::Device&)> fault;
        Lines lines; // the layer's lines after "current fd=42"
    };
    const Case cases[] = {
        {"option", [](auto& d) { d.setOptionResult = LIBUSB_ERROR_NOT_SUPPORTED; },
         {levelLine(testsupport::error, "libusb LIBUSB_ERROR_NOT_SUPPORTED: Operation not supported or unimplemented on this platform")}},
        {"init", [](auto& d) { d.initResult = LIBUSB_ERROR_NO_MEM; },
         {levelLine(testsupport::error, "libusb LIBUSB_ERROR_NO_MEM: Insufficient memory")}},
        {"wrap", [](auto& d) { d.wrapResult = LIBUSB_ERROR_IO; },
         {levelLine(testsupport::error, "libusb LIBUSB_ERROR_IO: Input/Output Error")}},
        {"no handle", [](auto& d) { d.wrapGivesNoHandle = true; },
         {levelLine(testsupport::error, "Error finding USB device")}},
        {"no device", [](auto& d) { d.handleHasNoDevice = true; }, {levelLine(testsupport::error, "unable to get device")}},
        {"auto detach", [](auto& d) { d.autoDetachResult = LIBUSB_ERROR_NOT_SUPPORTED; },
         {levelLine(testsupport::error, "auto detach kernel driver: failed: -12")}},
        {"device descriptor", [](auto& d) { d.deviceDescriptorResult = LIBUSB_ERROR_IO; },
         {levelLine(testsupport::info, "auto detach kernel driver: ok"),
          levelLine(testsupport::error, "failed to get device descriptor"), levelLine(testsupport::error, "Error device setup")}},
        {"claim", [](auto& d) { d.claimFailsOn = 1, d.claimResult = LIBUSB_ERROR_BUSY; },
         {levelLine(testsupport::error, "Error claiming interface: LIBUSB_ERROR_BUSY"),
          levelLine(testsupport::error, "Error device setup")}},
        {"line state", [](auto& d) { d.controlFailsAt = 1, d.controlResult = LIBUSB_ERROR_PIPE; },
         {levelLine(testsupport::error, "Error during control transfer: LIBUSB_ERROR_PIPE"),
          levelLine(testsupport::error, "libusb LIBUSB_ERROR_PIPE: Pipe error")}},
        {"line coding", [](auto& d) { d.controlFailsAt = 2, d.controlResult = LIBUSB_ERROR_TIMEOUT; },
         {levelLine(testsupport::error, "Error during control transfer: LIBUSB_ERROR_TIMEOUT"),
          levelLine(testsupport::error, "libusb LIBUSB_ERROR_TIMEOUT: Operation timed out")}},
    };
    for (const auto& test : cases) {
        auto device = deviceOfRow(0);
        test.fault(device);
        fakeusb::reset(device);
        Stage::reset();
        Stage::setInt("setUsbFd", javaFd);
        LogRecords::instance().clear();
        CdcAcmIO layer;
        EXPECT_FALSE(layer.open()) << test.name;
        // The lines the test names come right before the base's "open() false".
        auto lines = loggerLines("CdcAcmIO_");
        ASSERT_GE(lines.size(), test.lines.size() + 2) << test.name;
        EXPECT_EQ(lines.front(), levelLine(testsupport::info, "current fd=42")) << test.name;
        EXPECT_EQ(lines.back(), levelLine(testsupport::warn, "open() false")) << test.name;
        EXPECT_EQ(Lines(lines.end() - 1 - static_cast<std::ptrdiff_t>(test.lines.size()), lines.end() - 1), test.lines)
            << test.name;
        expectCleanedUp(layer, test.name);
    }
}

// libusb's default context is ended exactly as often as it was made, also when
// making it failed and when two layers share it.
TEST_F(Usb, TheDefaultContextIsEndedOncePerInit)
{
    {
        auto device = deviceOfRow(0);
        device.initResult = LIBUSB_ERROR_OTHER;
        fakeusb::reset(device);
        CdcAcmIO layer;
        EXPECT_FALSE(layer.open());
        EXPECT_THAT(fakeusb::calls(), Not(Contains("exit")));
    }
    fakeusb::reset(deviceOfRow(0));
    CdcAcmIO first;
    CdcAcmIO second;
    ASSERT_TRUE(first.open());
    ASSERT_TRUE(second.open());
    first.close();
    EXPECT_EQ(fakeusb::exitCount(), 1);
    EXPECT_TRUE(second.isOpen());
    second.close();
    first.close();
    EXPECT_EQ(fakeusb::initCount(), 2);
    EXPECT_EQ(fakeusb::exitCount(), 2);
}

TEST_F(Usb, ASecondOpenAsksJavaForANewDescriptor)
{
    auto device = deviceOfRow(0);
    device.wrapResult = LIBUSB_ERROR_ACCESS;
    fakeusb::reset(device);
    CdcAcmIO layer;
    EXPECT_FALSE(layer.open());
    fakeusb::device().wrapResult = 0;
    Stage::setInt("setUsbFd", 43);
    EXPECT_TRUE(layer.open());
    EXPECT_EQ(layer.fileDescriptor(), 43);
    EXPECT_THAT(fakeusb::calls(), Contains("wrap 43"));
    EXPECT_EQ(last(Stage::calls(), 2), (Lines{"UsbCdcAcmHelper.updateFd", "UsbCdcAcmHelper.getFd"}));
}

TEST_F(Usb, TransfersUseTheEndpointsOfTheDevice)
{
    for (std::size_t row : {0u, 1u}) {
        fakeusb::reset(deviceOfRow(row));
        const auto& known = ostrel::knownUsbDevices[row];
        CdcAcmIO layer;
        layer.setTimeout(800);
        ASSERT_TRUE(layer.open());
        const Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        EXPECT_EQ(layer.write(ten.data(), ten.size()), 10);
        EXPECT_EQ(fakeusb::received(), ten);
        fakeusb::feed({0xAA, 0xBB, 0xCC});
        uint8_t buffer[8] = {};
        EXPECT_EQ(layer.read(buffer, sizeof buffer), 3);
        EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0xAA, 0xBB, 0xCC}));
        EXPECT_THAT(fakeusb::calls(), Contains(fmt::format("bulk {:02X} 10", known.outEndpoint)));
        EXPECT_THAT(fakeusb::calls(), Contains(::testing::StartsWith(fmt::format("bulk {:02X} ", known.inEndpoint))));
        EXPECT_EQ(fakeusb::timeouts().back(), 800u);
    }
}

// The device sends its answer in one packet; the protocols read it a byte at
// a time. Nothing of the packet may be lost between the reads.
TEST_F(Usb, ReadsSmallerThanAPacketLoseNothing)
{
    CdcAcmIO layer;
    ASSERT_TRUE(layer.open());
    const Bytes answer = {0x06, 0x02, 0x03, 0x10, 0x00, 0x1E, 0x0F};
    fakeusb::feed(answer);
    Bytes got;
    for (std::size_t i = 0; i < answer.size(); ++i) {
        uint8_t byte = 0;
        ASSERT_EQ(layer.read(&byte, 1), 1) << i;
        got.push_back(byte);
    }
    EXPECT_EQ(got, answer);
    EXPECT_TRUE(layer.isOpen());
}

// The protocols clear the stream before a hand-shake or a resync: what is left
// of a packet read before (the tail of a late answer) is dropped with it, so
// the next read takes the device's next answer. The clear asks the device
// for nothing: no transfer, no wait.
TEST_F(Usb, AClearDropsWhatIsLeftOfAPacket)
{
    CdcAcmIO layer;
    EXPECT_FALSE(layer.clear());
    ASSERT_TRUE(layer.open());
    fakeusb::feed({0x02, 0x05, 0x10, 0x00, 0x1E, 0x0F, 0x08, 0x01, 0x02, 0x03});
    uint8_t buffer[16] = {};
    ASSERT_EQ(layer.read(buffer, 3), 3);
    LogRecords::instance().clear();
    const auto transfers = fakeusb::calls().size();
    EXPECT_TRUE(layer.clear());
    EXPECT_EQ(fakeusb::calls().size(), transfers);
    EXPECT_THAT(loggerLines("CdcAcmIO_"), Contains(levelLine(testsupport::warn, "7 bytes in recv buffer, clearing now")));

    fakeusb::feed({0x06});
    EXPECT_EQ(layer.read(buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer[0], 0x06);
    // Nothing left: nothing to tell.
    LogRecords::instance().clear();
    EXPECT_TRUE(layer.clear());
    EXPECT_THAT(loggerLines("CdcAcmIO_"), IsEmpty());
    EXPECT_TRUE(layer.isOpen());
}

// A bulk IN transfer ends on a short packet or when the length asked for is
// full, and a CDC-ACM device sends no zero-length packet after a reply that
// fills its last packet. Each read asks for one packet of the IN endpoint, so
// such a reply arrives at once; asked for more, it would come only when the
// layer's time ran out. The time is long, so that a reply that waited for it
// shows whatever the machine's speed.
TEST_F(Usb, RepliesThatFillTheirPacketsArriveAtOnce)
{
    constexpr int64_t layerTimeout = 30000;
    for (const uint16_t packet : {64, 16, 512}) {
        const std::size_t sizes[] = {packet - 1u, packet, 2u * packet, 600};
        for (const std::size_t size : sizes) {
            const std::string label = fmt::format("{} bytes in packets of {}", size, packet);
            fakeusb::reset(deviceOfRow(0, packet));
            CdcAcmIO layer;
            ASSERT_TRUE(layer.open()) << label;
            layer.setTimeout(layerTimeout);
            LogRecords::instance().clear();
            Bytes reply(size);
            for (std::size_t i = 0; i < size; ++i)
                reply[i] = static_cast<uint8_t>(i * 7 + size);
            fakeusb::feed(reply);
            // In pieces that fit no packet: what a transfer brings beyond a
            // piece waits for the next one.
            Bytes got(size);
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t offset = 0; offset < size;) {
                const std::size_t piece = std::min<std::size_t>(100, size - offset);
                std::size_t received = 0;
                ASSERT_TRUE(layer.read_all(got.data() + offset, piece, received)) << label;
                ASSERT_EQ(received, piece) << label;
                offset += piece;
            }
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(got, reply) << label;
            // No transfer waited for its time limit.
            ASSERT_THAT(loggerLines("CdcAcmIO_"), Not(Contains(::testing::HasSubstr("timeout")))) << label;
            ASSERT_LT(took, std::chrono::milliseconds(layerTimeout)) << label;
            // Every read asked for one packet of the endpoint.
            for (const auto& call : fakeusb::calls()) {
                if (call.starts_with("bulk 81 ")) {
                    EXPECT_EQ(call, fmt::format("bulk 81 {}", packet)) << label;
                }
            }
            EXPECT_TRUE(layer.isOpen()) << label;
        }
    }
}

// Descriptors that do not list the IN endpoint of a known device give no
// packet size: reads then ask for the largest bulk packet.
TEST_F(Usb, WithoutItsInEndpointDescribedReadsAskForTheLargestPacket)
{
    auto device = deviceOfRow(0);
    device.interfaces = fakeusb::cdcAcmInterfaces(0x82, 0x01);
    fakeusb::reset(device);
    CdcAcmIO layer;
    ASSERT_TRUE(layer.open());
    EXPECT_THAT(loggerLines("CdcAcmIO_"),
                Contains(levelLine(testsupport::warn, "No packet size for IN endpoint 0x81, reading 512 bytes at a time")));
    uint8_t byte = 0;
    layer.read_some(&byte, 1);
    EXPECT_THAT(fakeusb::calls(), Contains("bulk 81 512"));
}

// A read that times out answers what came before it and leaves the layer open;
// a timeout of 0 waits as little as libusb can, never without end.
TEST_F(Usb, TimeoutsAnswerWhatMovedAndKeepTheLayerOpen)
{
    CdcAcmIO layer;
    ASSERT_TRUE(layer.open());
    LogRecords::instance().clear();
    layer.setTimeout(100);
    uint8_t buffer[4];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(layer.read(buffer, sizeof buffer), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_THAT(loggerLines("CdcAcmIO_"), Contains(levelLine(testsupport::info, "timeout 0")));
    EXPECT_TRUE(layer.isOpen());

    layer.setTimeout(0);
    const auto quick = std::chrono::steady_clock::now();
    EXPECT_EQ(layer.read(buffer, sizeof buffer), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - quick, fakeusb::unlimitedWaitCap);
    EXPECT_EQ(fakeusb::timeouts().back(), 1u);
    layer.setTimeout(-5);
    fakeusb::device().outAcceptsAtMost = 3;
    const Bytes six = {1, 2, 3, 4, 5, 6};
    LogRecords::instance().clear();
    EXPECT_EQ(layer.write(six.data(), six.size()), 3);
    EXPECT_EQ(fakeusb::timeouts().back(), 1u);
    EXPECT_THAT(loggerLines("CdcAcmIO_"), Contains(levelLine(testsupport::info, "timeout 3")));
    EXPECT_TRUE(layer.isOpen());
    // Far beyond libusb's unsigned limit: the longest libusb has, not a wrap to "none".
    layer.setTimeout(int64_t{1} << 32);
    EXPECT_EQ(layer.write(six.data(), 1), 1);
    EXPECT_EQ(fakeusb::timeouts().back(), 0xFFFFFFFFu);
}

TEST_F(Usb, ADeviceUnpluggedDuringATransferClosesTheLayer)
{
    for (const bool reading : {true, false}) {
        fakeusb::reset(deviceOfRow(0));
        LogRecords::instance().clear();
        CdcAcmIO layer;
        ASSERT_TRUE(layer.open());
        fakeusb::device().bulkResult = LIBUSB_ERROR_NO_DEVICE;
        uint8_t buffer[4] = {};
        EXPECT_EQ(reading ? layer.read(buffer, sizeof buffer) : layer.write(buffer, sizeof buffer), -1);
        EXPECT_FALSE(layer.isOpen());
        EXPECT_EQ(last(fakeusb::calls(), 2), (Lines{"close", "exit"}));
        EXPECT_EQ(reading ? layer.read(buffer, sizeof buffer) : layer.write(buffer, sizeof buffer), -1);
        EXPECT_THAT(loggerLines("CdcAcmIO_"), ::testing::IsSupersetOf(
                                    {levelLine(testsupport::error, reading ? "Error while waiting for char" : "Error while sending char"),
                                     levelLine(testsupport::warn, reading ? "read() called, but IO closed"
                                                                     : "write() called, but IO closed")}));
        EXPECT_EQ(fakeusb::initCount(), fakeusb::exitCount());
        // The Java side keeps its descriptor: a close tells it nothing.
        EXPECT_THAT(Stage::calls(), Not(Contains(::testing::StartsWith("UsbCdcAcmHelper.setFd"))));
        // Direct transfers on the closed layer touch no handle.
        EXPECT_EQ(layer.read_some(buffer, sizeof buffer), -1);
        EXPECT_EQ(layer.write_some(buffer, sizeof buffer), -1);
    }
}

// Both wire protocols over "cdcacm" against the simulator; host, path and
// query keys other than the protocol's do not matter.
class UsbWithTheSimulator : public Usb, public ::testing::WithParamInterface<kktsim::Protocol> {};

TEST_P(UsbWithTheSimulator, OneReceipt)
{
    kktsim::Simulator sim;
    auto device = deviceOfRow(0);
    device.peerPort = sim.startTcp(GetParam());
    fakeusb::reset(device);
    const std::string uri = "cdcacm://anything/at/all" + testsupport::simQuery(GetParam()) + "&baudrate=9600";
    {
        auto printer = testsupport::connectPrinter(uri);
        const auto closed = testsupport::printOneReceipt(*printer);
        testsupport::expectTheReceiptOnTheDevice(sim, closed);
        EXPECT_EQ(sim.commands(0xFF76).size(), 1u);
    }
    EXPECT_EQ(fakeusb::initCount(), fakeusb::exitCount());
    EXPECT_EQ(last(fakeusb::calls(), 2), (Lines{"close", "exit"}));
}

INSTANTIATE_TEST_SUITE_P(Protocols, UsbWithTheSimulator, ::testing::Values(kktsim::Protocol::V1, kktsim::Protocol::V2),
                         [](const auto& info) { return info.param == kktsim::Protocol::V1 ? "V1" : "V2"; });

} // namespace
