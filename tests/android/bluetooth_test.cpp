// The Bluetooth serial and Bluetooth LE byte streams against the Java stand-ins
// of the framework's Bluetooth classes and of BtLEHelper, whose far end here is
// the staged byte queues: the Java calls each operation makes, in order, the
// references it holds, what a Java method that throws leaves behind (never a
// pending exception), permissions by SDK level and address forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "android/jni/android_helper.hpp"
#include "android/streams/bt_le_io.hpp"
#include "android/streams/bt_serial_io.hpp"
#include "tests/android/support/fake_android_host.hpp"
#include "tests/android/support/jvm.hpp"
#include "tests/support/log_records.hpp"
#include "toolkit/platform/system_properties_standin.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::levelLine;
using testsupport::loggerLines;
using testsupport::LogRecords;
using ostrel::AndroidHelper;
using ostrel::BtLEIO;
using ostrel::BtSerialIO;
using testsupport::Jvm;
using testsupport::Stage;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

using Bytes = std::vector<uint8_t>;

constexpr const char* scan = "android.permission.BLUETOOTH_SCAN";
constexpr const char* connect = "android.permission.BLUETOOTH_CONNECT";
constexpr const char* fineLocation = "android.permission.ACCESS_FINE_LOCATION";
constexpr const char* backgroundLocation = "android.permission.ACCESS_BACKGROUND_LOCATION";

void setSdk(const char* level)
{
    if (level == nullptr)
        android_standin::clearSystemProperty("ro.build.version.sdk");
    else
        android_standin::setSystemProperty("ro.build.version.sdk", level);
}

// Global references held by anyone in the process.
long heldGlobalRefs()
{
    const auto counts = Jvm::get().counts();
    return static_cast<long>(counts.newGlobalRefs) - static_cast<long>(counts.deletedGlobalRefs);
}

// Runs before every other test of this program: nothing is bound yet, and the
// Bluetooth LE helper class is missing from the application.
class WithoutTheLeHelper : public testsupport::JvmTest {};

TEST_F(WithoutTheLeHelper, BothStreamsFailWithoutCallingJava)
{
    auto& helper = AndroidHelper::instance();
    ASSERT_FALSE(helper.btLe().bound) << "this test must run first in its process";
    testsupport::FakeAndroidHost host;
    host.hide("ru/orlet/quenor/android_util/BtLEHelper");
    helper.setFindClass(host.finder());
    setSdk(nullptr);
    const auto printedBefore = Jvm::get().output().size();

    {
        BtLEIO le("001122aabbcc");
        EXPECT_FALSE(le.hasJavaHelper());
        le.setTimeout(3000);
        EXPECT_EQ(le.timeout(), 5000);
        EXPECT_FALSE(le.open());
        uint8_t buffer[4] = {1, 2, 3, 4};
        EXPECT_EQ(le.write_some(buffer, sizeof buffer), -1);
        EXPECT_EQ(le.read_some(buffer, sizeof buffer), -1);
        le.close();
    }
    {
        // The serial stream needs the Bluetooth LE binding as well.
        BtSerialIO serial("001122aabbcc");
        EXPECT_FALSE(serial.open());
    }
    EXPECT_THAT(Stage::calls(), IsEmpty());
    EXPECT_THAT(helperLines(), Contains("btLeInit initialized = false"));
    EXPECT_EQ(Jvm::get().output().find("Exception", printedBefore), std::string::npos);

    host.unhide("ru/orlet/quenor/android_util/BtLEHelper");
    BtLEIO le("001122aabbcc");
    EXPECT_TRUE(le.hasJavaHelper());
    EXPECT_THAT(Stage::calls(), ElementsAre("BtLEHelper.<init>"));
    helper.setFindClass(nullptr);
}

class Bluetooth : public testsupport::JvmTest {
protected:
    void SetUp() override
    {
        JvmTest::SetUp();
        auto& helper = AndroidHelper::instance();
        helper.setFindClass(host.finder());
        ASSERT_EQ(helper.btLeInit(), 0);
        ASSERT_EQ(helper.btSerialInit(), 0);
        ASSERT_EQ(helper.permissionInit(), 0);
        setSdk(nullptr);
        Stage::reset();
        LogRecords::instance().clear();
    }
    void TearDown() override
    {
        AndroidHelper::instance().setFindClass(nullptr);
        setSdk(nullptr);
        JvmTest::TearDown();
    }

    struct PermissionCase {
        const char* sdk; // null: no such property
        std::vector<std::string> granted;
        std::vector<std::string> checked; // in order
        const char* requested;            // null: none asked for, and the open goes on
    };

    // Opens a new layer under each case: the permissions looked at and asked
    // for (with no activity), the warning, and no Java call of the connection
    // itself (`connectionCall`) when one is missing.
    static void expectPermissions(const std::vector<PermissionCase>& cases,
                                  const std::function<std::unique_ptr<ostrel::IoLayer>()>& makeLayer,
                                  const std::string& loggerPrefix, const std::string& connectionCall)
    {
        for (const auto& test : cases) {
            const std::string label = test.sdk ? test.sdk : "unset";
            Stage::reset();
            LogRecords::instance().clear();
            setSdk(test.sdk);
            for (const auto& permission : test.granted)
                Stage::grant(permission);
            auto layer = makeLayer();
            EXPECT_EQ(layer->open(), test.requested == nullptr) << label;
            std::vector<std::string> checked;
            std::vector<std::string> requested;
            for (const auto& call : Stage::calls()) {
                if (call.starts_with("PermissionHelper.checkPermission "))
                    checked.push_back(call.substr(std::string("PermissionHelper.checkPermission ").size()));
                if (call.starts_with("PermissionHelper.requestPermission "))
                    requested.push_back(call.substr(std::string("PermissionHelper.requestPermission ").size()));
            }
            EXPECT_EQ(checked, test.checked) << label;
            EXPECT_THAT(checked, Not(Contains(backgroundLocation))) << label;
            if (test.requested == nullptr) {
                EXPECT_THAT(requested, IsEmpty()) << label;
                continue;
            }
            EXPECT_THAT(requested, ElementsAre(std::string("null ") + test.requested)) << label;
            EXPECT_THAT(loggerLines(loggerPrefix),
                        Contains(levelLine(testsupport::warn, std::string("android permission ") + test.requested +
                                                             " required asking now, please repeat")))
                << label;
            EXPECT_THAT(Stage::calls(), Not(Contains(::testing::StartsWith(connectionCall)))) << label;
        }
    }

    // The calls since the last look, then forgotten.
    static std::vector<std::string> takeCalls()
    {
        auto calls = Stage::calls();
        Stage::reset();
        return calls;
    }

    testsupport::FakeAndroidHost host;
};

// ---------------------------------------------------------------------------
// Bluetooth serial

TEST_F(Bluetooth, SerialAddressForms)
{
    const std::pair<const char*, const char*> cases[] = {
        {"001122aabbcc", "00:11:22:AA:BB:CC"},
        {"00:11:22:aa:bb:cc", "00:11:22:AA:BB:CC"},
        {"00112233aab", "00112233AAB"}, // eleven characters: no colons
        {"0011-22aa-bb", "00:11:-2:2A:A-:BB"}, // twelve of anything
        {"", ""},
    };
    for (const auto& [given, normalised] : cases)
        EXPECT_EQ(BtSerialIO(given).address(), normalised) << given;

    // The framework receives the normalised address.
    BtSerialIO layer("001122aabbcc");
    ASSERT_TRUE(layer.open());
    EXPECT_THAT(Stage::calls(), Contains("BluetoothAdapter.getRemoteDevice 00:11:22:AA:BB:CC"));
}

TEST_F(Bluetooth, SerialOpenAndCloseCallJavaInOrderAndGiveEveryReferenceBack)
{
    const long held = heldGlobalRefs();
    BtSerialIO layer("001122aabbcc");
    ASSERT_TRUE(layer.open());
    EXPECT_THAT(takeCalls(), ElementsAre("BluetoothAdapter.getDefaultAdapter", "BluetoothAdapter.getState",
                                         "BluetoothAdapter.cancelDiscovery",
                                         "BluetoothAdapter.getRemoteDevice 00:11:22:AA:BB:CC",
                                         "BluetoothDevice.createInsecureRfcommSocketToServiceRecord "
                                         "00001101-0000-1000-8000-00805F9B34FB",
                                         "BluetoothSocket.connect 00:11:22:AA:BB:CC", "BluetoothSocket.getInputStream",
                                         "BluetoothSocket.getOutputStream"));
    // Adapter, device, socket and the two streams.
    EXPECT_EQ(heldGlobalRefs() - held, 5);
    EXPECT_THAT(loggerLines("BtSerialIO_"),
                ElementsAre(levelLine(testsupport::info, "remote addr: 00:11:22:AA:BB:CC"), levelLine(testsupport::info, "open() true")));
    layer.close();
    EXPECT_THAT(takeCalls(), ElementsAre("BluetoothSocket.close"));
    EXPECT_EQ(heldGlobalRefs(), held);
    // Opened again from the start.
    ASSERT_TRUE(layer.open());
    EXPECT_THAT(takeCalls(), Contains("BluetoothSocket.connect 00:11:22:AA:BB:CC"));
}

// Whatever step fails, the open answers false with no reference kept and no
// exception pending; a socket that was made is closed even though it never
// connected.
TEST_F(Bluetooth, SerialOpenFailuresLeaveNothingBehind)
{
    struct Case {
        const char* name;
        const char* address;
        std::function<void()> stage;
        const char* lastCall;
        bool socketMade;
    };
    const Case cases[] = {
        {"no adapter", "001122aabbcc", [] { Stage::setAdapter(false, 12); }, "BluetoothAdapter.getDefaultAdapter",
         false},
        {"adapter off", "001122aabbcc", [] { Stage::setAdapter(true, 10); }, "BluetoothAdapter.getState", false},
        {"address refused", "0011", [] {}, "BluetoothAdapter.getRemoteDevice 0011", false},
        {"connection refused", "001122aabbcc", [] { Stage::setFlag("setConnectThrows", true); },
         "BluetoothSocket.connect 00:11:22:AA:BB:CC", true},
    };
    for (const auto& test : cases) {
        Stage::reset();
        test.stage();
        LogRecords::instance().clear();
        const long held = heldGlobalRefs();
        {
            BtSerialIO layer(test.address);
            EXPECT_FALSE(layer.open()) << test.name;
            EXPECT_FALSE(layer.isOpen()) << test.name;
            EXPECT_EQ(heldGlobalRefs(), held) << test.name;
            EXPECT_FALSE(env()->ExceptionCheck()) << test.name;
            const auto calls = Stage::calls();
            const auto at = std::find(calls.begin(), calls.end(), test.lastCall);
            ASSERT_NE(at, calls.end()) << test.name;
            const std::vector<std::string> after(at + 1, calls.end());
            if (test.socketMade)
                EXPECT_THAT(after, ElementsAre("BluetoothSocket.close")) << test.name;
            else
                EXPECT_THAT(after, IsEmpty()) << test.name;
            // No line of the layer's own beyond the address; the base tells the failure.
            EXPECT_THAT(loggerLines("BtSerialIO_"),
                        ElementsAre(::testing::StartsWith(levelLine(testsupport::info, "remote addr: ")), levelLine(testsupport::warn, "open() false")))
                << test.name;
        }
        EXPECT_EQ(heldGlobalRefs(), held) << test.name;
    }
}

// A device that went away answers isConnected false; its socket is closed all
// the same when the layer closes, and an exception from close is cleared.
TEST_F(Bluetooth, SerialCloseClosesTheSocketWhateverItsState)
{
    const long held = heldGlobalRefs();
    BtSerialIO layer("001122aabbcc");
    ASSERT_TRUE(layer.open());
    takeCalls();
    Stage::setFlag("setPeerDropped", true);
    Stage::setFlag("setSocketCloseThrows", true);
    layer.close();
    EXPECT_THAT(Stage::calls(), Contains("BluetoothSocket.close"));
    EXPECT_FALSE(env()->ExceptionCheck());
    EXPECT_EQ(heldGlobalRefs(), held);
}

TEST_F(Bluetooth, SerialReadsWhatIsAvailableUpToTheSize)
{
    BtSerialIO layer("001122aabbcc");
    ASSERT_TRUE(layer.open());
    layer.setTimeout(2000);
    Bytes forty(40);
    for (std::size_t i = 0; i < forty.size(); ++i)
        forty[i] = static_cast<uint8_t>(i);
    takeCalls();
    Stage::feed(forty);
    uint8_t buffer[16] = {};
    EXPECT_EQ(layer.read(buffer, sizeof buffer), 16);
    EXPECT_EQ(Bytes(buffer, buffer + 16), Bytes(forty.begin(), forty.begin() + 16));
    EXPECT_THAT(Stage::calls(), Contains("InputStream.read 16"));
    uint8_t rest[64] = {};
    EXPECT_EQ(layer.read(rest, sizeof rest), 24);
    EXPECT_EQ(Bytes(rest, rest + 24), Bytes(forty.begin() + 16, forty.end()));
    EXPECT_THAT(Stage::calls(), Contains("InputStream.read 24"));
}

TEST_F(Bluetooth, SerialReadWaitsForTheTimeoutThenAnswersNothing)
{
    BtSerialIO layer("001122aabbcc");
    ASSERT_TRUE(layer.open());
    layer.setTimeout(150);
    uint8_t buffer[8];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(layer.read(buffer, sizeof buffer), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 30s);
    // No time at all: one look.
    layer.setTimeout(0);
    EXPECT_EQ(layer.read(buffer, sizeof buffer), 0);
    EXPECT_TRUE(layer.isOpen());
}

// Failed transfers answer -1 and leave the layer open; nothing stays pending.
TEST_F(Bluetooth, SerialTransferFailures)
{
    struct Case {
        const char* switchName;
        int value;
        bool write;
        int64_t expected;
    };
    const Case cases[] = {
        {"setAvailableThrows", 1, false, -1},
        {"setReadEnds", 1, false, -1},
        {"setAvailableOverride", -3, false, 0}, // a negative count is nothing to read
        {"setWriteThrows", 1, true, -1},
    };
    for (const auto& test : cases) {
        Stage::reset();
        BtSerialIO layer("001122aabbcc");
        ASSERT_TRUE(layer.open());
        Stage::feed({1, 2, 3});
        if (std::string(test.switchName) == "setAvailableOverride")
            Stage::setInt(test.switchName, test.value);
        else
            Stage::setFlag(test.switchName, true);
        uint8_t buffer[3] = {7, 8, 9};
        const int64_t result = test.write ? layer.write(buffer, sizeof buffer) : layer.read(buffer, sizeof buffer);
        EXPECT_EQ(result, test.expected) << test.switchName;
        EXPECT_TRUE(layer.isOpen()) << test.switchName;
        EXPECT_FALSE(env()->ExceptionCheck()) << test.switchName;
    }
}

TEST_F(Bluetooth, SerialWriteSendsEveryByte)
{
    BtSerialIO layer("001122aabbcc");
    // Not open: no output stream.
    uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF};
    EXPECT_EQ(layer.write_some(ten, sizeof ten), -1);
    EXPECT_EQ(layer.read_some(ten, sizeof ten), -1);
    EXPECT_THAT(loggerLines("BtSerialIO_"), Contains(levelLine(testsupport::error, "outputStream is null")));
    ASSERT_TRUE(layer.open());
    EXPECT_EQ(layer.write(ten, sizeof ten), 10);
    EXPECT_EQ(Stage::sent(), Bytes(ten, ten + 10));
}

TEST_F(Bluetooth, SerialPermissionsBySdkLevel)
{
    expectPermissions(
        {
            {nullptr, {}, {}, nullptr},
            {"abc", {}, {}, nullptr},
            {"0", {}, {}, nullptr},
            {"30", {}, {}, nullptr},
            {"31", {}, {scan}, scan},
            {"31", {scan}, {scan, connect}, connect},
            {"33", {scan, connect}, {scan, connect}, nullptr},
        },
        [] { return std::make_unique<BtSerialIO>("001122aabbcc"); }, "BtSerialIO_", "BluetoothAdapter.getDefaultAdapter");
}

// An address from a URI may hold any bytes: it reaches Java whole when it is
// UTF-8 (characters beyond the BMP too), and bytes that are not UTF-8 fail the
// open before any Java call.
TEST_F(Bluetooth, AddressesThatAreNotPlainAscii)
{
    BtSerialIO bad("00:11:22:\xFF\xFE:BB:CC");
    EXPECT_FALSE(bad.open());
    EXPECT_THAT(Stage::calls(), Not(Contains("BluetoothAdapter.getDefaultAdapter")));

    const std::string emoji = "dev\xF0\x9F\x98\x80";
    BtLEIO le(emoji);
    ASSERT_TRUE(le.open());
    EXPECT_THAT(Stage::calls(), Contains("BtLEHelper.open " + emoji));
    BtLEIO badLe("\xC0\x80");
    EXPECT_FALSE(badLe.open());
    EXPECT_THAT(Stage::calls(), Not(Contains(::testing::StartsWith("BtLEHelper.open \xC0"))));
}

// ---------------------------------------------------------------------------
// Bluetooth LE

TEST_F(Bluetooth, LeAddressForms)
{
    const std::pair<const char*, const char*> cases[] = {
        {"001122aabbcc", "00:11:22:AA:BB:CC"},
        {"001122AABBCC", "00:11:22:AA:BB:CC"},
        {"00112233445G", "00112233445G"}, // one character is no hexadecimal digit
        {"00:11:22:aa:bb:cc", "00:11:22:aa:bb:cc"},
        {"0011223344", "0011223344"},
    };
    for (const auto& [given, handed] : cases) {
        Stage::reset();
        BtLEIO layer(given);
        EXPECT_EQ(layer.address(), given);
        ASSERT_TRUE(layer.open()) << given;
        EXPECT_THAT(Stage::calls(), Contains(std::string("BtLEHelper.open ") + handed)) << given;
    }
}

TEST_F(Bluetooth, LeOpenReadWriteCloseThroughItsJavaObject)
{
    BtLEIO layer("001122aabbcc");
    EXPECT_THAT(takeCalls(), ElementsAre("BtLEHelper.<init>"));
    ASSERT_TRUE(layer.open());
    EXPECT_THAT(takeCalls(), ElementsAre("BtLEHelper.open 00:11:22:AA:BB:CC"));
    EXPECT_THAT(loggerLines("BtLEIO_"), Contains(levelLine(testsupport::info, "remote addr: 001122aabbcc")));

    uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(layer.write(ten, sizeof ten), 10);
    EXPECT_EQ(Stage::sent(), Bytes(ten, ten + 10));
    Stage::feed({0xAA, 0xBB, 0xCC});
    uint8_t buffer[8] = {};
    EXPECT_EQ(layer.read(buffer, sizeof buffer), 3);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_THAT(takeCalls(), ElementsAre("BtLEHelper.write 10", "BtLEHelper.read 8"));

    layer.close();
    EXPECT_THAT(takeCalls(), ElementsAre("BtLEHelper.close"));
    ASSERT_TRUE(layer.open());
}

TEST_F(Bluetooth, LeReadAnswersWhatJavaAnswers)
{
    BtLEIO layer("001122aabbcc");
    ASSERT_TRUE(layer.open());
    struct Case {
        const char* name;
        std::function<void()> stage;
        int64_t expected;
    };
    const Case cases[] = {
        {"nothing came", [] { Stage::setInt("setLeReadOverride", 0); }, 0},
        {"failed", [] { Stage::setInt("setLeReadOverride", -1); }, -1},
        {"more than asked for", [] { Stage::setInt("setLeReadOverride", 9); }, -1},
        {"threw", [] { Stage::setFlag("setLeReadThrows", true); }, -1},
    };
    for (const auto& test : cases) {
        Stage::setInt("setLeReadOverride", INT_MIN); // none
        Stage::setFlag("setLeReadThrows", false);
        test.stage();
        uint8_t buffer[4] = {9, 9, 9, 9};
        EXPECT_EQ(layer.read(buffer, sizeof buffer), test.expected) << test.name;
        EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{9, 9, 9, 9})) << test.name;
        EXPECT_TRUE(layer.isOpen()) << test.name;
        EXPECT_FALSE(env()->ExceptionCheck()) << test.name;
    }
    Stage::setFlag("setLeReadThrows", false);
    Stage::setFlag("setLeWriteThrows", true);
    uint8_t one = 1;
    EXPECT_EQ(layer.write(&one, 1), -1);
    EXPECT_TRUE(layer.isOpen());
}

TEST_F(Bluetooth, LeTimeoutGoesToJava)
{
    BtLEIO layer("001122aabbcc");
    EXPECT_EQ(layer.timeout(), 5000);
    layer.setTimeout(3000);
    EXPECT_EQ(Stage::leTimeout(), 3000);
    EXPECT_EQ(layer.timeout(), 3000);

    // A negative timeout means no wait, never a wait of Java's own reading; one
    // beyond Java's int is the longest Java has.
    layer.setTimeout(-5);
    EXPECT_EQ(Stage::leTimeout(), 0);
    EXPECT_EQ(layer.timeout(), -5);
    layer.setTimeout(3'000'000'000LL);
    EXPECT_EQ(Stage::leTimeout(), INT_MAX);
    layer.setTimeout(4'294'967'296LL + 7);
    EXPECT_EQ(Stage::leTimeout(), INT_MAX);

    // Refused by Java: the layer keeps what Java has.
    layer.setTimeout(1000);
    Stage::setFlag("setLeSetTimeoutThrows", true);
    layer.setTimeout(2000);
    EXPECT_EQ(layer.timeout(), 1000);
    EXPECT_EQ(Stage::leTimeout(), 1000);
    EXPECT_FALSE(env()->ExceptionCheck());
}

// A helper object that could not be made: every operation fails without a call
// on a missing object, whatever the binding says.
TEST_F(Bluetooth, LeWithoutItsJavaObject)
{
    Stage::setFlag("setLeConstructorThrows", true);
    BtLEIO layer("001122aabbcc");
    EXPECT_FALSE(env()->ExceptionCheck());
    EXPECT_FALSE(layer.hasJavaHelper());
    EXPECT_THAT(takeCalls(), ElementsAre("BtLEHelper.<init>"));
    const auto printedBefore = Jvm::get().output().size();
    layer.setTimeout(100);
    EXPECT_EQ(layer.timeout(), 5000);
    EXPECT_FALSE(layer.open());
    uint8_t buffer[2] = {};
    EXPECT_EQ(layer.write_some(buffer, 2), -1);
    EXPECT_EQ(layer.read_some(buffer, 2), -1);
    EXPECT_THAT(Stage::calls(), IsEmpty());
    // A call on a null object is a NullPointerException here and an abort on
    // a phone: none may have been made.
    EXPECT_EQ(Jvm::get().output().find("Exception", printedBefore), std::string::npos) << Jvm::get().output();
}

TEST_F(Bluetooth, LeJavaFailuresAtOpenAndClose)
{
    {
        BtLEIO layer("001122aabbcc");
        Stage::setFlag("setLeOpenAnswer", false);
        EXPECT_FALSE(layer.open());
        Stage::setFlag("setLeOpenAnswer", true);
        Stage::setFlag("setLeOpenThrows", true);
        EXPECT_FALSE(layer.open());
        EXPECT_FALSE(env()->ExceptionCheck());
        Stage::setFlag("setLeOpenThrows", false);
        ASSERT_TRUE(layer.open());
        Stage::setFlag("setLeCloseThrows", true);
        layer.close();
        EXPECT_FALSE(env()->ExceptionCheck());
        EXPECT_THAT(Stage::calls(), Contains("BtLEHelper.close"));
        ASSERT_TRUE(layer.open());
        Stage::reset();
        Stage::setFlag("setLeCloseThrows", true);
    }
    // Destroying an open layer closes it first.
    EXPECT_THAT(Stage::calls(), ElementsAre("BtLEHelper.close"));
}

// A foreground connection never asks for background location: from SDK 29 fine
// location, from SDK 31 the Bluetooth permissions first.
TEST_F(Bluetooth, LePermissionsBySdkLevel)
{
    expectPermissions(
        {
            {nullptr, {}, {}, nullptr},
            {"28", {}, {}, nullptr},
            {"29", {}, {fineLocation}, fineLocation},
            {"30", {fineLocation}, {fineLocation}, nullptr},
            {"31", {}, {connect}, connect},
            {"31", {connect, scan}, {connect, scan, fineLocation}, fineLocation},
            {"34", {connect, scan, fineLocation}, {connect, scan, fineLocation}, nullptr},
        },
        [] { return std::make_unique<BtLEIO>("001122aabbcc"); }, "BtLEIO_", "BtLEHelper.open");
}

} // namespace
