/*
 * Opens an insecure RFCOMM socket to the normalised address through the framework's Bluetooth
 * classes and moves bytes through that socket's Java input and output streams. open_impl checks
 * the JNI helper, the runtime permissions and both Bluetooth inits. connect then takes the
 * adapter, the device, the socket and the two streams in that order, keeping each as a global
 * reference. Any failure goes to release, which close_impl also uses to close the socket and drop
 * every reference. Each read and write attaches its own JNI scope and uses only the stream
 * references, so it answers -1 while no open has succeeded.
 */
#include "android/streams/bt_serial_io.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "android/jni/android_helper.hpp"
#include "android/streams/runtime_permissions.hpp"
#include "toolkit/log/logging.hpp"

namespace ostrel {
namespace {

// haveRuntimePermissions checks these in order; the second field of each entry is the SDK level
// from which that permission is checked.
constexpr RuntimePermission serialPermissions[] = {
    {"android.permission.BLUETOOTH_SCAN", 31},
    {"android.permission.BLUETOOTH_CONNECT", 31},
};

// BluetoothAdapter.STATE_ON
constexpr jint adapterOn = 12;

// Only an input of exactly twelve characters gets colons, five of them at i = 2, 4, 6, 8 and 10,
// giving 17 characters. An address that already has its colons only has its letters upper-cased,
// and any other length passes through with the same case change.
std::string normalizeAddress(std::string address)
{
    if (address.size() == 12) {
        std::string paired;
        for (std::size_t i = 0; i < address.size(); ++i) {
            // The i != 0 test keeps a colon from going in front of the first pair.
            if (i != 0 && i % 2 == 0)
                paired += ':';
            paired += address[i];
        }
        address = std::move(paired);
    }
    for (char& c : address) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return address;
}

// The object a Java call answered, as a global reference; null when the call
// threw (the exception described and cleared) or answered none.
jobject keepAnswer(JNIEnv* env, jobject local)
{
    // The exception is checked first because JNI does not allow calls such as NewGlobalRef while
    // one is pending. After a throw, the local answer is not used.
    if (clearJavaException(env) || local == nullptr)
        return nullptr;
    jobject global = env->NewGlobalRef(local);
    // NewGlobalRef answers null when the VM is out of memory, and can leave an OutOfMemoryError
    // pending that has to be cleared before the next JNI call.
    if (global == nullptr)
        clearJavaException(env);
    return global;
}

} // namespace

BtSerialIO::BtSerialIO(const std::string& address)
    : IoLayer(getLogger(fmt::format("BtSerialIO_{}", static_cast<const void*>(this))),
              (logFlags() & log_flag::noDumpMerge) == 0, (logFlags() & log_flag::trafficDump) != 0),
      address_(normalizeAddress(address))
{
}

BtSerialIO::~BtSerialIO() { close(); }

bool BtSerialIO::open_impl()
{
    logger()->info("remote addr: {}", address_);
    auto& helper = AndroidHelper::instance();
    if (!helper.isInitialized())
        return false;
    if (!haveRuntimePermissions(serialPermissions, *logger()))
        return false;
    if (helper.btLeInit() != 0 || helper.btSerialInit() != 0)
        return false;
    JniScope java(helper.javaVm(), 16);
    JNIEnv* env = java.env();
    if (env == nullptr)
        return false;
    // Each step in connect that fails leaves the references taken before it set, so release drops
    // those and closes a socket that was created but failed to connect.
    if (connect(env))
        return true;
    // The VM described the exception where there was one; the base logs the
    // failed open.
    release(env);
    return false;
}

bool BtSerialIO::connect(JNIEnv* env)
{
    const auto& bt = AndroidHelper::instance().btSerial();
    jstring address = newJavaString(env, address_);
    if (address == nullptr)
        return false;

    // These are kept as global references so that later reads, writes and release, each under its
    // own JNI attachment, can use objects taken during this one.
    adapter_ = keepAnswer(env, env->CallStaticObjectMethod(bt.bluetoothAdapter, bt.getDefaultAdapter));
    if (adapter_ == nullptr)
        return false;
    // A disabled or turning adapter fails the open here rather than at connect.
    const jint state = env->CallIntMethod(adapter_, bt.getState);
    if (clearJavaException(env) || state != adapterOn)
        return false;
    // The boolean answer is ignored; only an exception fails the open. Discovery still running
    // slows an RFCOMM connect.
    env->CallBooleanMethod(adapter_, bt.cancelDiscovery);
    if (clearJavaException(env))
        return false;
    device_ = keepAnswer(env, env->CallObjectMethod(adapter_, bt.getRemoteDevice, address));
    if (device_ == nullptr)
        return false;
    socket_ = keepAnswer(env, env->CallObjectMethod(device_, bt.createInsecureRfcommSocketToServiceRecord, bt.sppUuid));
    if (socket_ == nullptr)
        return false;
    // This blocks until the link is up or throws; a throw leaves socket_ set for release to close.
    env->CallVoidMethod(socket_, bt.connect);
    if (clearJavaException(env))
        return false;
    inputStream_ = keepAnswer(env, env->CallObjectMethod(socket_, bt.getInputStream));
    if (inputStream_ == nullptr)
        return false;
    outputStream_ = keepAnswer(env, env->CallObjectMethod(socket_, bt.getOutputStream));
    if (outputStream_ == nullptr)
        return false;
    return true;
}

void BtSerialIO::release(JNIEnv* env)
{
    // Nulling each field after deleting it lets release and close_impl run one after the other
    // without deleting a reference twice.
    const auto drop = [env](jobject& ref) {
        if (ref != nullptr) {
            env->DeleteGlobalRef(ref);
            ref = nullptr;
        }
    };
    drop(outputStream_);
    drop(inputStream_);
    if (socket_ != nullptr) {
        // Whatever state the socket says it is in (a connect that threw, a peer
        // that dropped): an RFCOMM socket left unclosed keeps the channel, and
        // the next connect to the device fails.
        env->CallVoidMethod(socket_, AndroidHelper::instance().btSerial().close);
        clearJavaException(env);
    }
    drop(socket_);
    drop(device_);
    drop(adapter_);
}

void BtSerialIO::close_impl()
{
    JniScope java(AndroidHelper::instance().javaVm(), 4);
    if (JNIEnv* env = java.env())
        release(env);
}

int64_t BtSerialIO::write_some(const void* data, std::size_t size)
{
    auto& helper = AndroidHelper::instance();
    JniScope java(helper.javaVm(), 4);
    JNIEnv* env = java.env();
    if (env == nullptr)
        return -1;
    if (outputStream_ == nullptr) {
        logger()->error("outputStream is null");
        return -1;
    }
    // OutputStream.write either writes every byte of the array or throws, so count is answered in
    // full or the call answers -1.
    const jsize count = javaArrayLength(size);
    jbyteArray array = newJavaBytes(env, count, data);
    if (array == nullptr)
        return -1;
    env->CallVoidMethod(outputStream_, helper.btSerial().write, array, 0, count);
    if (clearJavaException(env))
        return -1;
    return count;
}

int64_t BtSerialIO::read_some(void* data, std::size_t size)
{
    using Clock = std::chrono::steady_clock;
    auto& helper = AndroidHelper::instance();
    JniScope java(helper.javaVm(), 4);
    JNIEnv* env = java.env();
    if (env == nullptr || inputStream_ == nullptr)
        return -1;
    const auto& bt = helper.btSerial();
    // The clock starts before the first poll, so timeout() bounds the whole wait. For example,
    // with a timeout of 100 ms and nothing arriving, available is polled without pause until 100
    // ms have passed, and then the call answers 0.
    const auto start = Clock::now();
    jint available = env->CallIntMethod(inputStream_, bt.available);
    if (clearJavaException(env))
        return -1;
    while (available == 0) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (waited >= timeout())
            return 0;
        available = env->CallIntMethod(inputStream_, bt.available);
        if (clearJavaException(env))
            return -1;
    }
    // A negative answer from available is treated like a time-out, giving 0, not an error.
    if (available < 0)
        return 0;
    // For example, with 40 bytes available and size 16, 16 are read and the other 24 stay in the
    // Java stream for the next call.
    const jsize count = std::min(available, javaArrayLength(size));
    jbyteArray array = newJavaBytes(env, count);
    if (array == nullptr)
        return -1;
    // read may fill fewer than count bytes; -1 from it means end of stream and gives -1 here.
    const jint got = env->CallIntMethod(inputStream_, bt.read, array, 0, count);
    if (clearJavaException(env))
        return -1;
    // Only the bytes read are copied back, and never more than count, so data receives no more
    // than size bytes.
    if (got > 0)
        env->GetByteArrayRegion(array, 0, std::min(got, count), static_cast<jbyte*>(data));
    return got < 0 ? -1 : std::min(got, count);
}

} // namespace ostrel
