// The connection schemes only the Android build knows: "btserial", "btle" and
// "cdcacm" make its Bluetooth and USB streams there (checked right after
// "serial", compared exactly), and are unknown schemes everywhere else. Nothing
// is opened; without a Java VM in this process the Bluetooth LE layer simply
// holds no Java object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/toolkit/io_streams/log_records.hpp"
#include "toolkit/io/io_layer.hpp"

#if defined(QUENOR_ANDROID)
#include "android/streams/bt_le_io.hpp"
#include "android/streams/bt_serial_io.hpp"
#include "android/streams/cdc_acm_io.hpp"
#endif

using namespace iotest;
using namespace ostrel;

namespace {

std::vector<std::string> factoryLines()
{
    std::vector<std::string> lines;
    for (const auto& record : LogRecords::instance().records())
        if (fromFactory(record))
            lines.push_back(std::to_string(record.level) + " " + record.text);
    return lines;
}

std::string line(int level, const std::string& text) { return std::to_string(level) + " " + text; }

class PlatformSchemes : public ::testing::Test {
protected:
    void SetUp() override { LogRecords::instance().clear(); }

    // The stub, with the factory's line about the scheme, and an open that fails.
    static void expectUnknown(const std::string& scheme)
    {
        LogRecords::instance().clear();
        const std::string uri = scheme + "://001122aabbcc";
        auto layer = IoLayer::createFromURI(uri);
        EXPECT_NE(dynamic_cast<StubIoLayer*>(layer.get()), nullptr) << uri;
        EXPECT_EQ(factoryLines(), (std::vector<std::string>{
                                      line(debug, "io_url looks good: " + uri),
                                      line(error, "invalid uri scheme: " + scheme + ", returning stub iolayer")}));
        EXPECT_FALSE(layer->open()) << uri;
    }
};

// A capitalised scheme is no scheme of any build.
TEST_F(PlatformSchemes, SchemesAreComparedExactly)
{
    for (const char* scheme : {"BTSERIAL", "BtLe", "cdcACM"})
        expectUnknown(scheme);
}

#if defined(QUENOR_ANDROID)

TEST_F(PlatformSchemes, BluetoothSerialTakesTheHostAsItsAddress)
{
    auto layer = IoLayer::createFromURI("btserial://001122aabbcc?timeout=5000&protocol=v2");
    auto* serial = dynamic_cast<BtSerialIO*>(layer.get());
    ASSERT_NE(serial, nullptr);
    // Logged as written; the layer puts it into its own form.
    EXPECT_EQ(factoryLines(), (std::vector<std::string>{
                                  line(debug, "io_url looks good: btserial://001122aabbcc?timeout=5000&protocol=v2"),
                                  line(info, "host: 001122aabbcc")}));
    EXPECT_EQ(serial->address(), "00:11:22:AA:BB:CC");
    EXPECT_FALSE(layer->isOpen());
    EXPECT_EQ(layer->timeout(), 10000) << "the factory sets no timeout";
}

TEST_F(PlatformSchemes, BluetoothLeTakesTheDecodedHost)
{
    auto layer = IoLayer::createFromURI("btle://00%3A11%3A22%3Aaa%3Abb%3Acc");
    auto* le = dynamic_cast<BtLEIO*>(layer.get());
    ASSERT_NE(le, nullptr);
    EXPECT_EQ(le->address(), "00:11:22:aa:bb:cc");
    EXPECT_EQ(factoryLines(), (std::vector<std::string>{line(debug, "io_url looks good: btle://00%3A11%3A22%3Aaa%3Abb%3Acc"),
                                                        line(info, "host: 00:11:22:aa:bb:cc"),
                                                        line(info, "making: btle: 00:11:22:aa:bb:cc ")}));
    EXPECT_EQ(layer->timeout(), 5000);
    // No VM here: no Java object, and an open that fails without one.
    EXPECT_FALSE(le->hasJavaHelper());
    EXPECT_FALSE(layer->open());
}

TEST_F(PlatformSchemes, UsbIgnoresHostPathAndKeys)
{
    for (const char* uri : {"cdcacm://", "cdcacm://COM7/dev/ttyACM0?baudrate=9600&parity=even", "cdcacm:x"}) {
        LogRecords::instance().clear();
        auto layer = IoLayer::createFromURI(uri);
        EXPECT_NE(dynamic_cast<CdcAcmIO*>(layer.get()), nullptr) << uri;
        EXPECT_EQ(factoryLines(), (std::vector<std::string>{line(debug, std::string("io_url looks good: ") + uri)}))
            << uri;
        EXPECT_FALSE(layer->isOpen());
    }
}

#else

// The Windows and Linux builds have no Bluetooth or USB streams: an add-in
// that builds such a URI there fails at open.
TEST_F(PlatformSchemes, AreUnknownOutsideTheAndroidBuild)
{
    for (const char* scheme : {"btserial", "btle", "cdcacm"})
        expectUnknown(scheme);
}

#endif

} // namespace
