// The binding steps of the JNI bridge: each binds once, and one that fails
// keeps nothing and tries again in full. Each step is bound by one test only,
// so the tests do not depend on their order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "android/jni/android_helper.hpp"
#include "tests/android/support/fake_android_host.hpp"
#include "tests/android/support/jvm.hpp"
#include "tests/android/support/logcat.hpp"

namespace {

using ostrel::AndroidHelper;
using testsupport::Jvm;
using testsupport::Stage;
using ::testing::ElementsAre;

// Installs the fake host's finder on the process-wide helper before each test and removes it
// afterwards, so no test leaves a finder behind for the next.
class Binding : public testsupport::JvmTest {
protected:
    void SetUp() override
    {
        JvmTest::SetUp();
        AndroidHelper::instance().setFindClass(host.finder());
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp: the finder is cleared before the base fixture
        // tears down.
        AndroidHelper::instance().setFindClass(nullptr);
        JvmTest::TearDown();
    }

    // Global references taken and not given back since the last call.
    long heldSinceLastLook()
    {
        // Counts across the whole JVM: references anyone created minus those anyone deleted.
        const auto counts = Jvm::get().counts();
        const long held = static_cast<long>(counts.newGlobalRefs) - static_cast<long>(counts.deletedGlobalRefs);
        // For example, with 10 held now and 3 at the last look the answer is 7 and 10 is stored;
        // tests call it once first to set their baseline.
        const long change = held - lastHeld;
        lastHeld = held;
        return change;
    }

    // How many times the host's finder was asked for exactly this name.
    std::size_t asked(const std::u16string& name) const
    {
        return static_cast<std::size_t>(std::count(host.asked().begin(), host.asked().end(), name));
    }

    testsupport::FakeAndroidHost host;
    // Starts at zero, so the first look returns everything held so far.
    long lastHeld = 0;
};

TEST_F(Binding, BluetoothSerialRetriesAfterAMissingClassAndThenBindsOnce)
{
    auto& helper = AndroidHelper::instance();
    // The helper's own list of the references it keeps, compared after every attempt.
    const auto refsBefore = helper.globalRefs().size();
    heldSinceLastLook();

    // The socket lookup comes fourth, so each attempt takes three classes before failing and must
    // give all of them back.
    host.hide("android/bluetooth/BluetoothSocket");
    // Three attempts show that a failure does not stick: each one starts again from the first
    // lookup.
    for (int attempt = 0; attempt < 3; ++attempt) {
        testsupport::logcat::clear();
        EXPECT_EQ(helper.btSerialInit(), -1);
        EXPECT_THAT(helperLines(),
                    ElementsAre(::testing::StartsWith("AndroidHelper::findClass ru/orlet/quenor/android_util/BtHelper -> 0x"),
                                ::testing::StartsWith("AndroidHelper::findClass android/bluetooth/BluetoothAdapter -> 0x"),
                                ::testing::StartsWith("AndroidHelper::findClass android/bluetooth/BluetoothDevice -> 0x"),
                                "AndroidHelper::findClass android/bluetooth/BluetoothSocket -> 0x0",
                                "btSerialInit initialized = false"));
        // Nothing of a failed attempt is kept.
        EXPECT_EQ(heldSinceLastLook(), 0);
        EXPECT_EQ(helper.globalRefs().size(), refsBefore);
        EXPECT_FALSE(helper.btSerial().bound);
        EXPECT_EQ(helper.btSerial().btHelper, nullptr);
    }
    // One BtHelper lookup per attempt: nothing found by a failed attempt was reused.
    EXPECT_EQ(asked(u"ru/orlet/quenor/android_util/BtHelper"), 3u);

    host.unhide("android/bluetooth/BluetoothSocket");
    testsupport::logcat::clear();
    EXPECT_EQ(helper.btSerialInit(), 0);
    const auto found = [](const char* name) {
        // Matches any hexadecimal value after 0x in the log line.
        return ::testing::MatchesRegex(std::string("AndroidHelper::findClass ") + name + " -> 0x[0-9a-f]+");
    };
    EXPECT_THAT(helperLines(), ElementsAre(found("ru/orlet/quenor/android_util/BtHelper"),
                                           found("android/bluetooth/BluetoothAdapter"),
                                           found("android/bluetooth/BluetoothDevice"),
                                           found("android/bluetooth/BluetoothSocket"), found("java/io/InputStream"),
                                           found("java/io/OutputStream"), "btSerialInit initialized = true"));
    // Six classes and the serial-port-profile UUID.
    EXPECT_EQ(heldSinceLastLook(), 7);
    // The helper's list grows by exactly the seven references the JVM counted.
    EXPECT_EQ(helper.globalRefs().size(), refsBefore + 7);
    const auto& bound = helper.btSerial();
    EXPECT_TRUE(bound.bound);
    // Every method id of the binding must be resolved for the step to report success.
    for (const void* id : {static_cast<const void*>(bound.getDevicesMap), static_cast<const void*>(bound.getDefaultAdapter),
                           static_cast<const void*>(bound.cancelDiscovery), static_cast<const void*>(bound.getRemoteDevice),
                           static_cast<const void*>(bound.getState),
                           static_cast<const void*>(bound.createInsecureRfcommSocketToServiceRecord),
                           static_cast<const void*>(bound.connect), static_cast<const void*>(bound.close),
                           static_cast<const void*>(bound.isConnected), static_cast<const void*>(bound.getInputStream),
                           static_cast<const void*>(bound.getOutputStream), static_cast<const void*>(bound.available),
                           static_cast<const void*>(bound.read), static_cast<const void*>(bound.write),
                           static_cast<const void*>(bound.uuidFromString)})
        EXPECT_NE(id, nullptr);
    // toString is taken from java/lang/Object through the test's own environment, so the call
    // works whatever class the UUID object has.
    jstring uuidText = static_cast<jstring>(env()->CallObjectMethod(
        bound.sppUuid, env()->GetMethodID(env()->FindClass("java/lang/Object"), "toString", "()Ljava/lang/String;")));
    ASSERT_FALSE(env()->ExceptionCheck());
    EXPECT_EQ(testsupport::utf8(env(), uuidText), "00001101-0000-1000-8000-00805f9b34fb");

    // Bound once: no lookup again, the same line.
    host.clearAsked();
    testsupport::logcat::clear();
    EXPECT_EQ(helper.btSerialInit(), 0);
    EXPECT_TRUE(host.asked().empty());
    EXPECT_THAT(helperLines(), ElementsAre("btSerialInit initialized = true"));
    EXPECT_EQ(heldSinceLastLook(), 0);
}

// A class that lacks a member fails at the method lookup: the class taken
// before it is given back, and NoSuchMethodError does not stay pending.
TEST_F(Binding, BluetoothLeWithAMissingMethodKeepsNothing)
{
    auto& helper = AndroidHelper::instance();
    const auto refsBefore = helper.globalRefs().size();
    heldSinceLastLook();
    // The finder now answers the Activity class for the helper's name: the class is found, but its
    // methods are not.
    host.answerInstead("ru/orlet/quenor/android_util/BtLEHelper", "android/app/Activity");
    EXPECT_EQ(helper.btLeInit(), -1);
    EXPECT_THAT(helperLines(), ElementsAre(::testing::StartsWith("AndroidHelper::findClass ru/orlet/quenor/android_util/BtLEHelper -> 0x"),
                                           "btLeInit initialized = false"));
    EXPECT_EQ(heldSinceLastLook(), 0);
    EXPECT_EQ(helper.globalRefs().size(), refsBefore);

    // Mapping the name to itself gives the real class back.
    host.answerInstead("ru/orlet/quenor/android_util/BtLEHelper", "ru/orlet/quenor/android_util/BtLEHelper");
    testsupport::logcat::clear();
    EXPECT_EQ(helper.btLeInit(), 0);
    // Only the class is kept as a global reference; method ids are not references.
    EXPECT_EQ(heldSinceLastLook(), 1);
    EXPECT_THAT(helperLines(), ElementsAre(::testing::StartsWith("AndroidHelper::findClass ru/orlet/quenor/android_util/BtLEHelper -> 0x"),
                                           "btLeInit initialized = true"));
    const auto& le = helper.btLe();
    EXPECT_TRUE(le.init && le.open && le.read && le.write && le.close && le.setTimeout);
    // The binding is usable: a helper object of the stand-in class.
    jobject object = env()->NewObject(le.btLeHelper, le.init);
    ASSERT_NE(object, nullptr);
    env()->CallVoidMethod(object, le.setTimeout, 3000);
    ASSERT_FALSE(env()->ExceptionCheck());
    env()->DeleteLocalRef(object);
    EXPECT_THAT(Stage::calls(), ElementsAre("BtLEHelper.<init>", "BtLEHelper.setTimeout 3000"));
}

// Before the component's Init installs the host's finder the environment's own
// lookup is used, which does not see the application's classes.
TEST_F(Binding, UsbBeforeTheHostFinderFailsCleanly)
{
    auto& helper = AndroidHelper::instance();
    // With no finder set, lookups fall back to the environment's own class lookup.
    helper.setFindClass(nullptr);
    heldSinceLastLook();
    EXPECT_EQ(helper.cdcAcmInit(), -1);
    EXPECT_THAT(helperLines(), ElementsAre("AndroidHelper::findClass ru/orlet/quenor/android_util/UsbCdcAcmHelper -> 0x0",
                                           "cdcAcmInit initialized = false"));
    // The failed lookup leaves no exception pending.
    EXPECT_FALSE(env()->ExceptionCheck());

    helper.setFindClass(host.finder());
    testsupport::logcat::clear();
    EXPECT_EQ(helper.cdcAcmInit(), 0);
    EXPECT_EQ(heldSinceLastLook(), 1);
    EXPECT_THAT(helperLines(), ElementsAre(::testing::StartsWith("AndroidHelper::findClass ru/orlet/quenor/android_util/UsbCdcAcmHelper -> 0x"),
                                           "cdcAcmInit initialized = true"));
    const auto& usb = helper.cdcAcm();
    // updateFd is called before getFd; here getFd answers -1.
    env()->CallStaticVoidMethod(usb.usbCdcAcmHelper, usb.updateFd);
    ASSERT_FALSE(env()->ExceptionCheck());
    const jint fd = env()->CallStaticIntMethod(usb.usbCdcAcmHelper, usb.getFd);
    ASSERT_FALSE(env()->ExceptionCheck());
    EXPECT_EQ(fd, -1);
}

// The permission step writes no line of its own, only its lookup.
TEST_F(Binding, PermissionBindsSilently)
{
    auto& helper = AndroidHelper::instance();
    host.hide("ru/orlet/quenor/android_util/PermissionHelper");
    // The class is hidden, so the step fails and nothing is bound.
    EXPECT_EQ(helper.permissionInit(), -1);
    // Nothing bound: the check asks no Java and answers false.
    EXPECT_FALSE(helper.checkPermission("android.permission.BLUETOOTH_CONNECT"));
    EXPECT_TRUE(Stage::calls().empty());
    host.unhide("ru/orlet/quenor/android_util/PermissionHelper");
    testsupport::logcat::clear();
    EXPECT_EQ(helper.permissionInit(), 0);
    // Only the lookup line appears; unlike the other steps there is no initialized line.
    EXPECT_THAT(helperLines(), ElementsAre(::testing::StartsWith("AndroidHelper::findClass ru/orlet/quenor/android_util/PermissionHelper -> 0x")));
    testsupport::logcat::clear();
    EXPECT_EQ(helper.permissionInit(), 0);
    // A second call after success looks nothing up again.
    EXPECT_TRUE(helperLines().empty());
}

// The activity goes to Java once per process; a later Init's activity is not handed over.
TEST_F(Binding, TheActivityIsHandedOverOnce)
{
    auto& helper = AndroidHelper::instance();
    EXPECT_EQ(helper.initStaticContextFromActivity(host.activity()), 0);
    EXPECT_THAT(helperLines(),
                ElementsAre(fmt::format("initStaticContextFromActivity {}", fmt::ptr(host.activity())),
                            ::testing::StartsWith("AndroidHelper::findClass ru/orlet/quenor/android_util/StaticContext -> 0x")));
    EXPECT_THAT(Stage::calls(), ElementsAre("StaticContext.setContextFromActivity"));
    // Stage::activity gives a local reference, which the test deletes two lines later.
    jobject kept = Stage::activity();
    EXPECT_TRUE(env()->IsSameObject(kept, host.activity()));
    env()->DeleteLocalRef(kept);

    testsupport::FakeAndroidHost secondHost;
    // Reset so that the empty call list below refers only to the second hand-over.
    Stage::reset();
    testsupport::logcat::clear();
    // Still answers 0 even though this activity never reaches Java.
    EXPECT_EQ(helper.initStaticContextFromActivity(secondHost.activity()), 0);
    EXPECT_THAT(helperLines(), ElementsAre("initStaticContextFromActivity already initialized"));
    EXPECT_TRUE(Stage::calls().empty());
}

} // namespace
