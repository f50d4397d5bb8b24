/*
 * Implements a Bluetooth LE byte stream over a single Java BtLeHelper object. The constructor
 * makes that object and keeps a global reference to it. Opening checks the runtime permissions and
 * then hands the object the remote address. Reads, writes, timeouts and closing are all calls on
 * the same object. Each call runs inside a JniScope, which frees its local arrays and strings, and
 * any pending Java exception becomes a failure result. A layer whose Java object could not be made
 * fails every open, read and write.
 */
#include "android/streams/bt_le_io.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "android/jni/android_helper.hpp"
#include "android/streams/runtime_permissions.hpp"
#include "toolkit/log/logging.hpp"

namespace ostrel {
namespace {

// A foreground connection asks for no background location: the Bluetooth
// permissions from Android 12 (SDK 31), and fine location from Android 10
// (SDK 29), where Bluetooth LE scans need it.
constexpr RuntimePermission lePermissions[] = {
    {"android.permission.BLUETOOTH_CONNECT", 31},
    {"android.permission.BLUETOOTH_SCAN", 31},
    {"android.permission.ACCESS_FINE_LOCATION", 29},
};

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Twelve hexadecimal digits become six upper-case pairs joined by colons;
// anything else is handed over as it is.
std::string javaAddress(const std::string& address)
{
    // For example, "a1b2c3d4e5f6" becomes "A1:B2:C3:D4:E5:F6", while an address already holding
    // colons is not 12 characters long and passes unchanged.
    if (address.size() != 12 || !std::all_of(address.begin(), address.end(), isHexDigit))
        return address;
    std::string paired;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (i != 0 && i % 2 == 0)
            paired += ':';
        const char c = address[i];
        paired += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return paired;
}

} // namespace

BtLEIO::BtLEIO(const std::string& address)
    : IoLayer(getLogger(fmt::format("BtLEIO_{}", static_cast<const void*>(this))),
              (logFlags() & log_flag::noDumpMerge) == 0, (logFlags() & log_flag::trafficDump) != 0),
      address_(address)
{
    auto& helper = AndroidHelper::instance();
    JniScope java(helper.javaVm(), 4);
    JNIEnv* env = java.env();
    // Any failure here leaves javaHelper_ null, and every other method checks for that first.
    if (env == nullptr || helper.btLeInit() != 0)
        return;
    const auto& le = helper.btLe();
    jobject local = env->NewObject(le.btLeHelper, le.init);
    if (clearJavaException(env) || local == nullptr)
        return;
    // Only a global reference outlives this call. The local one is freed when the scope pops its
    // frame.
    javaHelper_ = env->NewGlobalRef(local);
    if (javaHelper_ == nullptr)
        clearJavaException(env);
}

BtLEIO::~BtLEIO()
{
    close();
    if (javaHelper_ == nullptr)
        return;
    // A plain guard is enough here: deleting a global reference makes no local ones. With no
    // environment, the reference is left in place.
    JniEnvGuard guard(AndroidHelper::instance().javaVm());
    if (JNIEnv* env = guard.env())
        env->DeleteGlobalRef(javaHelper_);
    javaHelper_ = nullptr;
}

int64_t BtLEIO::timeout() const { return timeout_; }

void BtLEIO::setTimeout(int64_t milliseconds)
{
    if (javaHelper_ == nullptr)
        return;
    auto& helper = AndroidHelper::instance();
    JniScope java(helper.javaVm(), 2);
    JNIEnv* env = java.env();
    if (env == nullptr)
        return;
    // Java's int is narrower; a negative value must not reach it as a wait
    // of its own reading.
    const auto javaValue = static_cast<jint>(std::clamp<int64_t>(milliseconds, 0, std::numeric_limits<jint>::max()));
    env->CallVoidMethod(javaHelper_, helper.btLe().setTimeout, javaValue);
    if (clearJavaException(env))
        return;
    // The caller's own value is stored, not the clamped one, and only after Java accepted the
    // call.
    timeout_ = milliseconds;
}

bool BtLEIO::open_impl()
{
    logger()->info("remote addr: {}", address_);
    auto& helper = AndroidHelper::instance();
    if (!helper.isInitialized() || javaHelper_ == nullptr)
        return false;
    // After their first success these steps look nothing up again, so running them on every open
    // costs only a check.
    if (helper.btLeInit() != 0 || helper.btSerialInit() != 0)
        return false;
    if (!haveRuntimePermissions(lePermissions, *logger()))
        return false;
    JniScope java(helper.javaVm(), 4);
    JNIEnv* env = java.env();
    if (env == nullptr)
        return false;
    jstring address = newJavaString(env, javaAddress(address_));
    // Malformed UTF-8 in the address makes the string null, and the open fails without calling
    // Java.
    if (address == nullptr)
        return false;
    const jboolean opened = env->CallBooleanMethod(javaHelper_, helper.btLe().open, address);
    if (clearJavaException(env))
        return false;
    // Any answer other than JNI_TRUE counts as a failed open.
    return opened == JNI_TRUE;
}

void BtLEIO::close_impl()
{
    auto& helper = AndroidHelper::instance();
    if (!helper.isInitialized() || javaHelper_ == nullptr)
        return;
    JniScope java(helper.javaVm(), 2);
    JNIEnv* env = java.env();
    if (env == nullptr || helper.btLeInit() != 0 || helper.btSerialInit() != 0)
        return;
    env->CallVoidMethod(javaHelper_, helper.btLe().close);
    clearJavaException(env);
}

int64_t BtLEIO::write_some(const void* data, std::size_t size)
{
    auto& helper = AndroidHelper::instance();
    if (javaHelper_ == nullptr)
        return -1;
    JniScope java(helper.javaVm(), 4);
    JNIEnv* env = java.env();
    if (env == nullptr)
        return -1;
    // A size above 2^31-1 is cut, and only the cut count is reported as written, so the caller
    // sends the rest in a later call.
    const jsize count = javaArrayLength(size);
    jbyteArray array = newJavaBytes(env, count, data);
    if (array == nullptr)
        return -1;
    env->CallVoidMethod(javaHelper_, helper.btLe().write, array);
    if (clearJavaException(env))
        return -1;
    return count;
}

int64_t BtLEIO::read_some(void* data, std::size_t size)
{
    auto& helper = AndroidHelper::instance();
    if (javaHelper_ == nullptr)
        return -1;
    JniScope java(helper.javaVm(), 4);
    JNIEnv* env = java.env();
    if (env == nullptr)
        return -1;
    const jsize count = javaArrayLength(size);
    jbyteArray array = newJavaBytes(env, count);
    if (array == nullptr)
        return -1;
    // Java fills the array and answers how many bytes it placed there. Zero or a negative answer
    // copies nothing and is passed back unchanged.
    const jint got = env->CallIntMethod(javaHelper_, helper.btLe().read, array);
    if (clearJavaException(env))
        return -1;
    // More than the array holds is no count of bytes placed in it.
    if (got > count)
        return -1;
    // For example, a 64-byte buffer with got = 20 copies the first 20 bytes into data.
    if (got > 0)
        env->GetByteArrayRegion(array, 0, got, static_cast<jbyte*>(data));
    return got;
}

} // namespace ostrel
