// The JNI bridge's operations in a real VM: class lookups through the host's
// finder, the Bluetooth device map, permissions, threads outside the VM.
// The binding steps' own life cycle is binding_test.cpp's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "android/jni/android_helper.hpp"
#include "android/jni/bluetooth_devices.hpp"
#include "tests/android/support/fake_android_host.hpp"
#include "tests/android/support/jvm.hpp"

namespace {

using ostrel::AndroidHelper;
using testsupport::Jvm;
using testsupport::Stage;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Each test in this fixture runs with AndroidHelper's class lookups routed through the fake host's
// finder. The finder is set after the VM fixture's own SetUp and cleared before its TearDown.
class Bridge : public testsupport::JvmTest {
protected:
    void SetUp() override
    {
        JvmTest::SetUp();
        AndroidHelper::instance().setFindClass(host.finder());
    }
    void TearDown() override
    {
        // The helper is a process-wide singleton, while host dies with this fixture object, so the
        // helper must not keep the finder once the test is over.
        AndroidHelper::instance().setFindClass(nullptr);
        JvmTest::TearDown();
    }

    // The helper's map is copied into a std::map so that tests compare entries by key, whatever
    // order the helper's container yields them in.
    std::map<std::string, std::string> devices()
    {
        auto map = AndroidHelper::instance().getDevicesMap();
        return {map.begin(), map.end()};
    }

    testsupport::FakeAndroidHost host;
};

// The fixture's own check: a JNI misuse prints a warning the tests see.
TEST_F(Bridge, TheVmReportsJniMisuse)
{
    // Only the output printed after this point is searched, so warnings from earlier tests or from
    // VM start-up cannot satisfy the check.
    const auto before = Jvm::get().output().size();
    JNIEnv* e = env();
    jclass missing = e->FindClass("no/such/Class");
    EXPECT_EQ(missing, nullptr);
    // A call other than the exception functions while the error is pending.
    jstring text = e->NewStringUTF("x");
    // FindClass for a missing class leaves an exception pending, and NewStringUTF above was called
    // while it was, which is the misuse the VM is expected to warn about.
    e->ExceptionClear();
    e->DeleteLocalRef(text);
    const auto printed = Jvm::get().output().substr(before);
    EXPECT_NE(printed.find("WARNING"), std::string::npos) << printed;
    // Not this test's fault: let TearDown see a clean output.
    SetUp();
}

TEST_F(Bridge, TheLibraryWasLoadedThroughTheVm)
{
    // Exactly one load line is expected: the library went through JNI_OnLoad once in the process,
    // not once per test.
    ASSERT_EQ(Jvm::get().loadLines().size(), 1u);
    const auto lines = stripThreadIds(Jvm::get().loadLines());
    EXPECT_EQ(lines[0], fmt::format("JNI_OnLoad, AndroidHelper(vm={}) init -> ok", fmt::ptr(Jvm::get().vm())));
    EXPECT_TRUE(AndroidHelper::instance().isInitialized());
    EXPECT_EQ(AndroidHelper::instance().javaVm(), Jvm::get().vm());
}

// Three lookups cover three outcomes: a class the host finds, one it is told to hide, and one it
// never knew. The two failures both come back as null.
TEST_F(Bridge, ClassLookupAsksTheHostInUtf16AndLogsTheAnswer)
{
    auto& helper = AndroidHelper::instance();
    jclass found = helper.findClass(env(), "ru/orlet/quenor/android_util/BtHelper");
    ASSERT_NE(found, nullptr);
    host.hide("ru/orlet/quenor/android_util/Nothing");
    EXPECT_EQ(helper.findClass(env(), "ru/orlet/quenor/android_util/Nothing"), nullptr);
    EXPECT_EQ(helper.findClass(env(), "ru/orlet/quenor/android_util/Unknown"), nullptr);
    // The host is asked for every name, even the hidden and unknown ones, in call order and as
    // UTF-16 text. A null answer still goes through the host, and the log prints it as 0x0.
    EXPECT_THAT(host.asked(), ElementsAre(u"ru/orlet/quenor/android_util/BtHelper",
                                          u"ru/orlet/quenor/android_util/Nothing",
                                          u"ru/orlet/quenor/android_util/Unknown"));
    EXPECT_THAT(helperLines(),
                ElementsAre(fmt::format("AndroidHelper::findClass ru/orlet/quenor/android_util/BtHelper -> {}",
                                        fmt::ptr(found)),
                            "AndroidHelper::findClass ru/orlet/quenor/android_util/Nothing -> 0x0",
                            "AndroidHelper::findClass ru/orlet/quenor/android_util/Unknown -> 0x0"));
    // The found class is a local reference owned by this test.
    env()->DeleteLocalRef(found);
}

TEST_F(Bridge, DeviceMapEntriesComeOverWhole)
{
    EXPECT_TRUE(devices().empty());
    Stage::putDevice(u"00:11:22:AA:BB:CC", u"KKT-1");
    // U+1F5A8 is a surrogate pair in UTF-16. The expected bytes are the standard 4-byte UTF-8
    // form, not the modified UTF-8 that JNI's own string functions give, which would write each
    // half as 3 bytes.
    Stage::putDevice(u"00:11:22:AA:BB:CD", u"Касса \U0001F5A8");
    EXPECT_EQ(devices(), (std::map<std::string, std::string>{{"00:11:22:AA:BB:CC", "KKT-1"},
                                                              {"00:11:22:AA:BB:CD", "Касса \xF0\x9F\x96\xA8"}}));
}

// Entries without a text (null, or a lone surrogate that has no UTF-8 form)
// are left out; the others stay.
TEST_F(Bridge, OddEntriesAreSkippedAndTheRestKept)
{
    // A null key and a null value are each dropped with their whole entry.
    Stage::putDevice(nullptr, u"no address");
    Stage::putDevice(u"00:11:22:AA:BB:01", nullptr);
    // 0xD800 is a high surrogate with no low surrogate after it, so this name has no UTF-8 form
    // and its entry is dropped too.
    Stage::putDevice(u"00:11:22:AA:BB:04", u"broken \xD800 name");
    Stage::putDevice(u"00:11:22:AA:BB:02", u"two");
    Stage::putDevice(u"00:11:22:AA:BB:03", u"three");
    // The later entries 02 and 03 survive, so one bad entry does not end the pass over the map.
    EXPECT_EQ(devices(), (std::map<std::string, std::string>{{"00:11:22:AA:BB:02", "two"},
                                                              {"00:11:22:AA:BB:03", "three"}}));
}

// A map is Map<String, String> only by the Java side's word: a key or a value
// of another class is left out like a null one, never read as a string (which
// the VM's JNI check stops the process for).
TEST_F(Bridge, EntriesThatAreNotStringsAreSkipped)
{
    JNIEnv* e = env();
    jclass hashMap = e->FindClass("java/util/HashMap");
    ASSERT_NE(hashMap, nullptr);
    // A plain HashMap is built here instead of through Stage, so keys and values of any class can
    // be put in.
    jobject map = e->NewObject(hashMap, e->GetMethodID(hashMap, "<init>", "()V"));
    const jmethodID put = e->GetMethodID(hashMap, "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
    jclass integerClass = e->FindClass("java/lang/Integer");
    const jmethodID valueOf = e->GetStaticMethodID(integerClass, "valueOf", "(I)Ljava/lang/Integer;");
    jclass builderClass = e->FindClass("java/lang/StringBuilder");
    const jmethodID newBuilder = e->GetMethodID(builderClass, "<init>", "(Ljava/lang/String;)V");
    ASSERT_FALSE(e->ExceptionCheck());
    // Every object made is checked for a pending exception at once, as the
    // VM's JNI check asks.
    const auto made = [&](jobject object) {
        EXPECT_FALSE(e->ExceptionCheck());
        return object;
    };
    const auto string = [&](const char* text) { return made(testsupport::javaString(e, std::string(text))); };
    const auto integer = [&](int value) { return made(e->CallStaticObjectMethod(integerClass, valueOf, value)); };
    const auto builder = [&](const char* text) {
        jobject initial = string(text);
        jobject object = made(e->NewObject(builderClass, newBuilder, initial));
        e->DeleteLocalRef(initial);
        return object;
    };
    // Each bad entry pairs a string with a non-string, or uses two arrays, so a converter that
    // checked only the key or only the value would let one through. Only 04 and 05 are strings on
    // both sides.
    const std::pair<jobject, jobject> entries[] = {
        {integer(7), string("integer key")},
        {string("00:11:22:AA:BB:01"), integer(8)},
        {builder("00:11:22:AA:BB:02"), string("builder key")},
        {string("00:11:22:AA:BB:03"), builder("builder value")},
        {made(e->NewByteArray(3)), made(e->NewIntArray(2))},
        {string("00:11:22:AA:BB:04"), string("four")},
        {string("00:11:22:AA:BB:05"), string("five")},
    };
    for (const auto& [key, value] : entries) {
        // put returns the old value, which is null for a new key. JNI allows DeleteLocalRef on
        // null, so no check is needed first.
        jobject previous = e->CallObjectMethod(map, put, key, value);
        ASSERT_FALSE(e->ExceptionCheck());
        e->DeleteLocalRef(previous);
    }
    using Texts = std::map<std::string, std::string>;
    const auto converted = AndroidHelper::instance().toStringMap(e, map);
    EXPECT_EQ(Texts(converted.begin(), converted.end()),
              (Texts{{"00:11:22:AA:BB:04", "four"}, {"00:11:22:AA:BB:05", "five"}}));
    // Skipping the non-string entries must leave no Java exception pending for the caller.
    EXPECT_FALSE(e->ExceptionCheck());
    // The entries and the lookup objects are local references this test made, so it frees them
    // itself.
    for (const auto& [key, value] : entries) {
        e->DeleteLocalRef(key);
        e->DeleteLocalRef(value);
    }
    for (jobject local : {static_cast<jobject>(hashMap), map, static_cast<jobject>(integerClass),
                          static_cast<jobject>(builderClass)})
        e->DeleteLocalRef(local);
}

// Each pass over the map frees its entry, key and value: a long map must not
// fill the thread's local reference table (512 references on older Android
// releases, which abort the process beyond that).
TEST_F(Bridge, EachEntryIsLetGoBeforeTheNext)
{
    std::map<std::string, std::string> expected;
    // Twelve keys, 00:11:22:AA:BB:00 to 00:11:22:AA:BB:0B; widening each ASCII char gives the
    // UTF-16 key.
    for (int i = 0; i < 12; ++i) {
        const auto key = fmt::format("00:11:22:AA:BB:{:02X}", i);
        const std::u16string key16(key.begin(), key.end());
        Stage::putDevice(key16.c_str(), u"printer");
        expected[key] = "printer";
    }
    // With this flag set, the Java side hands back a map whose class counts the references it
    // gives out. That class is read below.
    Stage::setFlag("setDevicesTracked", true);
    EXPECT_EQ(devices(), expected);
    jclass tracked = Jvm::get().findClass("quenor/standin/TrackedMap");
    ASSERT_NE(tracked, nullptr);
    const jint mostAlive = env()->CallStaticIntMethod(tracked, env()->GetStaticMethodID(tracked, "mostAlive", "()I"));
    ASSERT_FALSE(env()->ExceptionCheck());
    env()->DeleteLocalRef(tracked);
    // Zero is the expected reading once the conversion has returned.
    EXPECT_EQ(mostAlive, 0);
}

TEST_F(Bridge, AFailingOrEmptyJavaAnswerGivesAnEmptyMap)
{
    Stage::putDevice(u"00:11:22:AA:BB:CC", u"KKT-1");
    // The Stage entry stays in place, so an empty result here comes from the throw, not from a
    // lack of data.
    Stage::setFlag("setDevicesThrow", true);
    EXPECT_TRUE(devices().empty());
    // The helper must clear the Java exception itself instead of leaving it for the caller.
    EXPECT_FALSE(env()->ExceptionCheck());
    // The throw flag is cleared first, so the null case is tested on its own.
    Stage::setFlag("setDevicesThrow", false);
    Stage::setFlag("setDevicesNull", true);
    EXPECT_TRUE(devices().empty());
}

TEST_F(Bridge, BluetoothDeviceListHasOnePairPerEntry)
{
    Stage::putDevice(u"00:11:22:AA:BB:01", u"one");
    Stage::putDevice(u"00:11:22:AA:BB:02", u"two");
    // An empty name is still a string and is kept, unlike the null name skipped above.
    Stage::putDevice(u"00:11:22:AA:BB:03", u"");
    EXPECT_THAT(ostrel::getBluetoothDevices(),
                UnorderedElementsAre(std::pair<std::string, std::string>{"00:11:22:AA:BB:01", "one"},
                                     std::pair<std::string, std::string>{"00:11:22:AA:BB:02", "two"},
                                     std::pair<std::string, std::string>{"00:11:22:AA:BB:03", ""}));
}

TEST_F(Bridge, PermissionsAreAskedOfJava)
{
    auto& helper = AndroidHelper::instance();
    Stage::grant("android.permission.BLUETOOTH_CONNECT");
    EXPECT_TRUE(helper.checkPermission("android.permission.BLUETOOTH_CONNECT"));
    EXPECT_FALSE(helper.checkPermission("android.permission.BLUETOOTH_SCAN"));
    // A null activity still reaches Java and is logged as null, not dropped on the native side.
    helper.requestPermission(nullptr, "android.permission.BLUETOOTH_SCAN");
    helper.requestPermission(host.activity(), "android.permission.ACCESS_FINE_LOCATION");
    // The calls log shows each check and request went to PermissionHelper, in the order made.
    EXPECT_THAT(Stage::calls(),
                ElementsAre("PermissionHelper.checkPermission android.permission.BLUETOOTH_CONNECT",
                            "PermissionHelper.checkPermission android.permission.BLUETOOTH_SCAN",
                            "PermissionHelper.requestPermission null android.permission.BLUETOOTH_SCAN",
                            "PermissionHelper.requestPermission activity android.permission.ACCESS_FINE_LOCATION"));
}

// Even though the permission was granted, a throwing check answers false and leaves no exception
// pending.
TEST_F(Bridge, AThrowingPermissionCheckAnswersFalse)
{
    Stage::grant("android.permission.BLUETOOTH_CONNECT");
    Stage::setFlag("setPermissionThrows", true);
    EXPECT_FALSE(AndroidHelper::instance().checkPermission("android.permission.BLUETOOTH_CONNECT"));
    EXPECT_FALSE(env()->ExceptionCheck());
}

// A thread the host runs outside the VM is attached for each call and detached
// after it; the VM's own threads stay as they were.
TEST_F(Bridge, AThreadOutsideTheVmIsAttachedForEachCall)
{
    Stage::grant("android.permission.BLUETOOTH_CONNECT");
    Stage::putDevice(u"00:11:22:AA:BB:CC", u"KKT-1");
    JavaVM* vm = Jvm::get().vm();
    bool granted = false;
    std::size_t deviceCount = 0;
    jint before = JNI_OK, between = JNI_OK, after = JNI_OK;
    // A std::thread is never attached to the VM by itself, so this stands for a host thread
    // running outside it.
    std::thread host([&] {
        void* unused = nullptr;
        before = vm->GetEnv(&unused, JNI_VERSION_1_6);
        granted = AndroidHelper::instance().checkPermission("android.permission.BLUETOOTH_CONNECT");
        between = vm->GetEnv(&unused, JNI_VERSION_1_6);
        deviceCount = AndroidHelper::instance().getDevicesMap().size();
        after = vm->GetEnv(&unused, JNI_VERSION_1_6);
    });
    host.join();
    // The GetEnv reading is JNI_EDETACHED before, between and after the two calls, so each call
    // attaches only for its own length and detaches afterwards.
    EXPECT_EQ(before, JNI_EDETACHED);
    EXPECT_TRUE(granted);
    EXPECT_EQ(between, JNI_EDETACHED);
    EXPECT_EQ(deviceCount, 1u);
    EXPECT_EQ(after, JNI_EDETACHED);

    {
        // On a thread the VM already knows, the guard reuses that thread's environment and does
        // not attach again.
        ostrel::JniEnvGuard guard(vm);
        EXPECT_EQ(guard.env(), env());
        EXPECT_FALSE(guard.attached());
    }
    void* stillThere = nullptr;
    // Leaving the guard's scope must not detach a thread the guard did not attach.
    EXPECT_EQ(vm->GetEnv(&stillThere, JNI_VERSION_1_6), JNI_OK);
}

TEST_F(Bridge, NoVmMeansNoEnvironment)
{
    // With no VM there is nothing to attach to, so the guard gives a null environment.
    ostrel::JniEnvGuard guard(nullptr);
    EXPECT_EQ(guard.env(), nullptr);
}

} // namespace
