#pragma once

// The process's Java VM for the Android tests: a real JVM, created once per
// process with -Xcheck:jni. Everything it prints goes through a hook, so that a
// JNI warning fails the test that caused it (JvmTest). The Java stand-ins' jar
// is off the class path: its classes come only through `findClass`, the way the
// host's class finder hands out the application's classes on a phone.

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// Counts of JNI functions called by anyone in the process, taken through the
// VM's JNI function table.
struct JniCounts {
    std::size_t newGlobalRefs = 0;
    std::size_t deletedGlobalRefs = 0;
    std::vector<jobject> deleted; // in the order deleted
    std::size_t stringCharsTaken = 0;
    std::size_t stringCharsReleased = 0;
    std::size_t utfCharsTaken = 0;
    std::size_t utfCharsReleased = 0;
};

class Jvm {
public:
    // The VM, created at the first call; the library under test (QUENOR_TEST_JNI_LIBRARY)
    // is loaded into it through the stand-ins' class loader, so its JNI_OnLoad ran.
    static Jvm& get();

    JavaVM* vm() const { return vm_; }
    // The environment of the calling thread, which must be attached.
    JNIEnv* env() const;

    // A class of the stand-ins' jar, or of the platform, by JNI name ("a/b/C"), as
    // a local reference; null (with the ClassNotFoundException still pending)
    // when there is none.
    jclass findClass(const char* name) const;

    // Text the VM has printed so far (JNI check warnings among it).
    std::string output() const;
    // The bridge's logcat texts written while the library was loaded.
    const std::vector<std::string>& loadLines() const { return loadLines_; }

    JniCounts counts() const;

private:
    Jvm();
    JavaVM* vm_ = nullptr;
    jobject loader_ = nullptr;
    std::vector<std::string> loadLines_;
};

// Local references and strings for the tests, on the calling thread.
jstring javaString(JNIEnv* env, std::u16string_view text);
jstring javaString(JNIEnv* env, const std::string& ascii);
std::string utf8(JNIEnv* env, jstring text);

// The stand-ins' staging class quenor.standin.Stage.
class Stage {
public:
    static void reset();
    static std::vector<std::string> calls();
    // Null pointers put null keys or values.
    static void putDevice(const char16_t* key, const char16_t* value);
    static void setFlag(const char* setter, bool value); // setDevicesThrow, setPermissionThrows, ...
    static void setInt(const char* setter, int value);   // setUsbFd, setAvailableOverride, ...
    // The device with this Bluetooth address is reached over 127.0.0.1:port.
    static void setPeer(const std::string& address, int port);
    // The staged byte queues: bytes the device sends, bytes it received.
    static void feed(const std::vector<uint8_t>& bytes);
    static std::vector<uint8_t> sent();
    static int leTimeout(); // the timeout a Bluetooth LE helper was given last
    static void setAdapter(bool present, int state);
    static void grant(const std::string& permission);
    static jobject activity(); // local reference
};

// A test that uses the VM: the stage is reset and the logcat cleared before it;
// after it no JNI warning may have been printed and no exception may be pending.
class JvmTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    JNIEnv* env() const { return Jvm::get().env(); }
    // The logcat texts written since SetUp under the tag "AndroidHelper",
    // without their "[thread id] " prefix.
    static std::vector<std::string> helperLines();
    static std::vector<std::string> stripThreadIds(const std::vector<std::string>& lines);

private:
    std::size_t outputBefore_ = 0;
};

} // namespace testsupport
