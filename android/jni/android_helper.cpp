/*
 * Binds native code to Java helper classes and platform classes through JNI. Each binding looks up
 * its classes and method IDs once, keeps the classes as global references on the helper's list,
 * and is marked bound so later calls reuse it. The public calls first make sure their binding
 * exists, then take a JNIEnv from the guard and open a local frame. They call into Java and clear
 * any pending exception, turning a failure into -1, false or an empty result. The single helper is
 * a function-local static, and the global references it collects are deleted together by
 * releaseGlobalRefs.
 */
#include "android/jni/android_helper.hpp"

#include <unistd.h>

#include <android/log.h>

namespace ostrel {
namespace {

// The text that bindBtSerial turns into a java.util.UUID object, kept in the binding as sppUuid.
constexpr const char* sppUuidText = "00001101-0000-1000-8000-00805F9B34FB";

} // namespace

// One attempt of a binding step. The global references it takes go on the
// helper's list; when the attempt fails they are deleted and taken off the list
// again, so retrying a step that cannot bind does not pile up references.
class AndroidHelper::Step {
public:
    // firstRef_ records how long the helper's list was when the attempt began, so fail knows which
    // references belong to this attempt.
    Step(AndroidHelper& helper, JNIEnv* env) : helper_(helper), env_(env), firstRef_(helper.globalRefs_.size()) {}
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

    // A class through the helper's lookup (the host's finder once installed),
    // kept as a global reference.
    jclass globalClass(const char* name)
    {
        // If keep fails, the result is null and the caller's chain of checks fails the step. The
        // local reference is deleted either way.
        jclass local = helper_.findClass(env_, name);
        if (local == nullptr)
            return nullptr;
        auto global = static_cast<jclass>(keep(local));
        env_->DeleteLocalRef(local);
        return global;
    }

    jobject keep(jobject local)
    {
        // A null from NewGlobalRef comes with a pending exception, which is cleared so the caller
        // sees only the null. Only references that were made join the list.
        jobject global = env_->NewGlobalRef(local);
        if (global == nullptr) {
            clearJavaException(env_);
            return nullptr;
        }
        helper_.globalRefs_.push_back(global);
        return global;
    }

    jmethodID method(jclass owner, const char* name, const char* signature)
    {
        // A missing method leaves a pending exception that would block further JNI calls. It is
        // cleared here, and the null return tells the caller.
        jmethodID id = env_->GetMethodID(owner, name, signature);
        if (id == nullptr)
            clearJavaException(env_);
        return id;
    }

    jmethodID staticMethod(jclass owner, const char* name, const char* signature)
    {
        jmethodID id = env_->GetStaticMethodID(owner, name, signature);
        if (id == nullptr)
            clearJavaException(env_);
        return id;
    }

    int fail()
    {
        auto& refs = helper_.globalRefs_;
        // Example: the list held 3 references when the step began and 2 were taken since. Indexes
        // 3 and 4 are deleted and the list is cut back to 3, so references of earlier bindings
        // stay.
        for (auto it = refs.begin() + static_cast<std::ptrdiff_t>(firstRef_); it != refs.end(); ++it)
            env_->DeleteGlobalRef(*it);
        refs.resize(firstRef_);
        return -1;
    }

private:
    AndroidHelper& helper_;
    JNIEnv* env_;
    std::size_t firstRef_;
};

AndroidHelper::AndroidHelper(JavaVM* vm) : vm_(vm), initialized_(true) {}

AndroidHelper& AndroidHelper::instance(JavaVM* vm)
{
    // Built on the first call only, and the vm passed on later calls is ignored. The language
    // guarantees this construction runs once even when several threads call at the same time.
    static AndroidHelper helper(vm);
    return helper;
}

// Once a finder is set, findClass uses it instead of env->FindClass for every binding made after
// that.
void AndroidHelper::setFindClass(ClassFinder finder) { findClass_ = std::move(finder); }

jclass AndroidHelper::findClass(JNIEnv* env, const char* name)
{
    jclass found = findClass_ ? findClass_(name) : env->FindClass(name);
    // A lookup that found nothing leaves NoClassDefFoundError (or the finder's
    // ClassNotFoundException) pending.
    clearJavaException(env);
    // The logged pointer is null when the lookup failed.
    log("AndroidHelper::findClass {} -> {}", name, fmt::ptr(found));
    return found;
}

int AndroidHelper::initStaticContextFromActivity(jobject activity)
{
    constexpr const char* step = "initStaticContextFromActivity";
    // A second call returns 0 at once without calling into Java, because the class is already
    // kept.
    if (staticContext_.staticContext != nullptr) {
        log("{} {}", step, "already initialized");
        return 0;
    }
    log("{} {}", step, fmt::ptr(activity));
    JniEnvGuard guard(vm_);
    JNIEnv* env = guard.env();
    if (env == nullptr)
        return -1;
    LocalFrame frame(env, 8);
    if (!frame.ok())
        return -1;
    jclass local = findClass(env, "ru/orlet/quenor/android_util/StaticContext");
    if (local == nullptr)
        return -1;
    // The class is kept as a global reference and put on the list, so releaseGlobalRefs also frees
    // it.
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    if (global == nullptr) {
        clearJavaException(env);
        return -1;
    }
    staticContext_.staticContext = global;
    globalRefs_.push_back(global);
    staticContext_.setContextFromActivity =
        env->GetStaticMethodID(global, "setContextFromActivity", "(Landroid/app/Activity;)V");
    if (staticContext_.setContextFromActivity == nullptr) {
        clearJavaException(env);
        log("{} {} failed", step, "StaticContext_setContextFromActivity");
        return -1;
    }
    // The activity is handed to the Java side. An exception thrown there is cleared and reported
    // as -1.
    env->CallStaticVoidMethod(global, staticContext_.setContextFromActivity, activity);
    return clearJavaException(env) ? -1 : 0;
}

int AndroidHelper::btSerialInit()
{
    int result = 0;
    // Only an unbound binding needs a JNIEnv. A bound one reports 0 without creating the guard.
    if (!btSerial_.bound) {
        JniEnvGuard guard(vm_);
        // A null env counts as failure and leaves the binding unbound, so the next call tries
        // again.
        result = guard.env() != nullptr ? bindBtSerial(guard.env()) : -1;
    }
    log("{} initialized = {}", "btSerialInit", result == 0);
    return result;
}

int AndroidHelper::btLeInit()
{
    int result = 0;
    if (!btLe_.bound) {
        JniEnvGuard guard(vm_);
        result = guard.env() != nullptr ? bindBtLe(guard.env()) : -1;
    }
    log("{} initialized = {}", "btLeInit", result == 0);
    return result;
}

int AndroidHelper::cdcAcmInit()
{
    int result = 0;
    if (!cdcAcm_.bound) {
        JniEnvGuard guard(vm_);
        result = guard.env() != nullptr ? bindCdcAcm(guard.env()) : -1;
    }
    log("{} initialized = {}", "cdcAcmInit", result == 0);
    return result;
}

int AndroidHelper::permissionInit()
{
    // Unlike the other init calls, this one writes no log line.
    if (permission_.bound)
        return 0;
    JniEnvGuard guard(vm_);
    return guard.env() != nullptr ? bindPermission(guard.env()) : -1;
}

int AndroidHelper::bindBtSerial(JNIEnv* env)
{
    LocalFrame frame(env, 16);
    if (!frame.ok())
        return -1;
    Step step(*this, env);
    // The lookups fill a local copy, and btSerial_ is replaced only after every one has succeeded.
    // A half-filled binding is therefore never stored.
    BtSerialBinding b;
    // The || chain stops at the first null, so no method is looked up on a missing class.
    // step.fail then releases the classes already kept.
    if (!(b.btHelper = step.globalClass("ru/orlet/quenor/android_util/BtHelper")) ||
        !(b.getDevicesMap = step.staticMethod(b.btHelper, "getDevicesMap", "()Ljava/util/Map;")) ||
        !(b.bluetoothAdapter = step.globalClass("android/bluetooth/BluetoothAdapter")) ||
        !(b.bluetoothDevice = step.globalClass("android/bluetooth/BluetoothDevice")) ||
        !(b.bluetoothSocket = step.globalClass("android/bluetooth/BluetoothSocket")))
        return step.fail();
    // Needed only to make the UUID object below: not kept.
    jclass uuid = env->FindClass("java/util/UUID");
    if (uuid == nullptr) {
        clearJavaException(env);
        return step.fail();
    }
    // Each class is found before the methods that are looked up on it.
    if (!(b.inputStream = step.globalClass("java/io/InputStream")) ||
        !(b.outputStream = step.globalClass("java/io/OutputStream")) ||
        !(b.getDefaultAdapter = step.staticMethod(b.bluetoothAdapter, "getDefaultAdapter",
                                                  "()Landroid/bluetooth/BluetoothAdapter;")) ||
        !(b.cancelDiscovery = step.method(b.bluetoothAdapter, "cancelDiscovery", "()Z")) ||
        !(b.getState = step.method(b.bluetoothAdapter, "getState", "()I")) ||
        !(b.getRemoteDevice = step.method(b.bluetoothAdapter, "getRemoteDevice",
                                          "(Ljava/lang/String;)Landroid/bluetooth/BluetoothDevice;")) ||
        !(b.createInsecureRfcommSocketToServiceRecord =
              step.method(b.bluetoothDevice, "createInsecureRfcommSocketToServiceRecord",
                          "(Ljava/util/UUID;)Landroid/bluetooth/BluetoothSocket;")) ||
        !(b.connect = step.method(b.bluetoothSocket, "connect", "()V")) ||
        !(b.isConnected = step.method(b.bluetoothSocket, "isConnected", "()Z")) ||
        !(b.close = step.method(b.bluetoothSocket, "close", "()V")) ||
        !(b.getInputStream = step.method(b.bluetoothSocket, "getInputStream", "()Ljava/io/InputStream;")) ||
        !(b.getOutputStream = step.method(b.bluetoothSocket, "getOutputStream", "()Ljava/io/OutputStream;")) ||
        !(b.read = step.method(b.inputStream, "read", "([BII)I")) ||
        !(b.available = step.method(b.inputStream, "available", "()I")) ||
        !(b.write = step.method(b.outputStream, "write", "([BII)V")) ||
        !(b.uuidFromString = step.staticMethod(uuid, "fromString", "(Ljava/lang/String;)Ljava/util/UUID;")))
        return step.fail();

    // Without this string the UUID cannot be made, so the whole binding fails.
    jstring text = env->NewStringUTF(sppUuidText);
    if (text == nullptr) {
        clearJavaException(env);
        return step.fail();
    }
    // The UUID comes back as a local reference. It is kept as a global one, because a local
    // reference cannot outlive this call.
    jobject sppUuid = env->CallStaticObjectMethod(uuid, b.uuidFromString, text);
    env->DeleteLocalRef(text);
    // A thrown exception, a null result and a failed keep each undo the whole step.
    if (clearJavaException(env) || sppUuid == nullptr || !(b.sppUuid = step.keep(sppUuid)))
        return step.fail();
    b.bound = true;
    btSerial_ = b;
    return 0;
}

int AndroidHelper::bindBtLe(JNIEnv* env)
{
    LocalFrame frame(env, 8);
    if (!frame.ok())
        return -1;
    Step step(*this, env);
    BtLeBinding b;
    // <init> is the name JNI gives a constructor, so init is the ID used to create BtLEHelper
    // objects. Only the class is kept here, not an instance.
    if (!(b.btLeHelper = step.globalClass("ru/orlet/quenor/android_util/BtLEHelper")) ||
        !(b.init = step.method(b.btLeHelper, "<init>", "()V")) ||
        !(b.open = step.method(b.btLeHelper, "open", "(Ljava/lang/String;)Z")) ||
        !(b.read = step.method(b.btLeHelper, "read", "([B)I")) ||
        !(b.write = step.method(b.btLeHelper, "write", "([B)V")) ||
        !(b.close = step.method(b.btLeHelper, "close", "()V")) ||
        !(b.setTimeout = step.method(b.btLeHelper, "setTimeout", "(I)V")))
        return step.fail();
    b.bound = true;
    btLe_ = b;
    return 0;
}

int AndroidHelper::bindCdcAcm(JNIEnv* env)
{
    LocalFrame frame(env, 8);
    if (!frame.ok())
        return -1;
    Step step(*this, env);
    CdcAcmBinding b;
    if (!(b.usbCdcAcmHelper = step.globalClass("ru/orlet/quenor/android_util/UsbCdcAcmHelper")) ||
        !(b.getFd = step.staticMethod(b.usbCdcAcmHelper, "getFd", "()I")) ||
        !(b.setFd = step.staticMethod(b.usbCdcAcmHelper, "setFd", "(I)V")) ||
        !(b.updateFd = step.staticMethod(b.usbCdcAcmHelper, "updateFd", "()V")))
        return step.fail();
    b.bound = true;
    cdcAcm_ = b;
    return 0;
}

int AndroidHelper::bindPermission(JNIEnv* env)
{
    LocalFrame frame(env, 8);
    if (!frame.ok())
        return -1;
    Step step(*this, env);
    PermissionBinding b;
    if (!(b.permissionHelper = step.globalClass("ru/orlet/quenor/android_util/PermissionHelper")) ||
        !(b.checkPermission = step.staticMethod(b.permissionHelper, "checkPermission", "(Ljava/lang/String;)Z")) ||
        !(b.requestPermission = step.staticMethod(b.permissionHelper, "requestPermission",
                                                  "(Landroid/app/Activity;Ljava/lang/String;)V")))
        return step.fail();
    b.bound = true;
    permission_ = b;
    return 0;
}

std::unordered_map<std::string, std::string> AndroidHelper::getDevicesMap()
{
    // btSerialInit's return value is ignored, and bound is checked instead. A binding that could
    // not be made gives an empty map.
    btSerialInit();
    if (!btSerial_.bound)
        return {};
    JniEnvGuard guard(vm_);
    JNIEnv* env = guard.env();
    if (env == nullptr)
        return {};
    LocalFrame frame(env, 4);
    if (!frame.ok())
        return {};
    jobject map = env->CallStaticObjectMethod(btSerial_.btHelper, btSerial_.getDevicesMap);
    // A Java exception and a null map both give an empty result.
    if (clearJavaException(env) || map == nullptr)
        return {};
    return toStringMap(env, map);
}

std::unordered_map<std::string, std::string> AndroidHelper::toStringMap(JNIEnv* env, jobject map)
{
    std::unordered_map<std::string, std::string> result;
    // A null env or map gives an empty map.
    if (env == nullptr || map == nullptr)
        return result;
    LocalFrame frame(env, 16);
    if (!frame.ok())
        return result;
    // Finds the class, looks up the method, and deletes the class's local reference right away. A
    // missing class or method gives null, with the exception cleared.
    const auto method = [env](const char* className, const char* name, const char* signature) -> jmethodID {
        jclass owner = env->FindClass(className);
        if (owner == nullptr) {
            clearJavaException(env);
            return nullptr;
        }
        jmethodID id = env->GetMethodID(owner, name, signature);
        if (id == nullptr)
            clearJavaException(env);
        env->DeleteLocalRef(owner);
        return id;
    };
    const jmethodID entrySet = method("java/util/Map", "entrySet", "()Ljava/util/Set;");
    const jmethodID iterator = method("java/util/Set", "iterator", "()Ljava/util/Iterator;");
    const jmethodID hasNext = method("java/util/Iterator", "hasNext", "()Z");
    const jmethodID next = method("java/util/Iterator", "next", "()Ljava/lang/Object;");
    const jmethodID getKey = method("java/util/Map$Entry", "getKey", "()Ljava/lang/Object;");
    const jmethodID getValue = method("java/util/Map$Entry", "getValue", "()Ljava/lang/Object;");
    // If any method ID is missing, the map is not read at all.
    if (!entrySet || !iterator || !hasNext || !next || !getKey || !getValue)
        return result;
    // The map is one of strings only by the Java side's word: a key or value of
    // another class must not reach the string functions.
    jclass stringClass = env->FindClass("java/lang/String");
    if (stringClass == nullptr) {
        clearJavaException(env);
        return result;
    }
    const auto isString = [env, stringClass](jobject object) {
        return object != nullptr && env->IsInstanceOf(object, stringClass) == JNI_TRUE;
    };
    jobject entries = env->CallObjectMethod(map, entrySet);
    if (clearJavaException(env) || entries == nullptr)
        return result;
    jobject it = env->CallObjectMethod(entries, iterator);
    if (clearJavaException(env) || it == nullptr)
        return result;
    for (;;) {
        const jboolean more = env->CallBooleanMethod(it, hasNext);
        // A thrown exception or a false hasNext ends the loop, and the pairs gathered so far are
        // returned.
        if (clearJavaException(env) || more != JNI_TRUE)
            break;
        // Each pass frees its entry, key and value, however long the map.
        LocalFrame pass(env, 4);
        if (!pass.ok())
            break;
        jobject entry = env->CallObjectMethod(it, next);
        // A failure partway through stops the reading but keeps the pairs already converted.
        if (clearJavaException(env) || entry == nullptr)
            break;
        jobject key = env->CallObjectMethod(entry, getKey);
        if (clearJavaException(env))
            break;
        jobject value = env->CallObjectMethod(entry, getValue);
        if (clearJavaException(env))
            break;
        // A null or non-string key or value skips only that entry and does not end the loop.
        if (!isString(key) || !isString(value))
            continue;
        auto keyText = javaStringToUtf8(env, static_cast<jstring>(key));
        auto valueText = javaStringToUtf8(env, static_cast<jstring>(value));
        // The first of equal keys stays.
        if (keyText && valueText)
            result.emplace(std::move(*keyText), std::move(*valueText));
    }
    return result;
}

// Returns false when the binding, the env, the string or the Java call fails. A false result
// therefore covers both a denied permission and a check that could not be made.
bool AndroidHelper::checkPermission(const char* permission)
{
    permissionInit();
    if (!permission_.bound)
        return false;
    JniEnvGuard guard(vm_);
    JNIEnv* env = guard.env();
    if (env == nullptr)
        return false;
    LocalFrame frame(env, 4);
    if (!frame.ok())
        return false;
    jstring name = env->NewStringUTF(permission);
    if (name == nullptr) {
        clearJavaException(env);
        return false;
    }
    const jboolean granted =
        env->CallStaticBooleanMethod(permission_.permissionHelper, permission_.checkPermission, name);
    if (clearJavaException(env))
        return false;
    return granted == JNI_TRUE;
}

void AndroidHelper::requestPermission(jobject activity, const char* permission)
{
    permissionInit();
    if (!permission_.bound)
        return;
    JniEnvGuard guard(vm_);
    JNIEnv* env = guard.env();
    if (env == nullptr)
        return;
    LocalFrame frame(env, 4);
    if (!frame.ok())
        return;
    jstring name = env->NewStringUTF(permission);
    if (name == nullptr) {
        clearJavaException(env);
        return;
    }
    // Any exception from the Java side is cleared and dropped, and the caller gets no result
    // either way.
    env->CallStaticVoidMethod(permission_.permissionHelper, permission_.requestPermission, activity, name);
    clearJavaException(env);
}

void AndroidHelper::releaseGlobalRefs()
{
    JniEnvGuard guard(vm_);
    JNIEnv* env = guard.env();
    // Without a JNIEnv, no reference is deleted.
    if (env == nullptr)
        return;
    for (jobject ref : globalRefs_)
        env->DeleteGlobalRef(ref);
}

void AndroidHelper::writeLog(std::string_view text)
{
    // Each line starts with the calling thread's id in brackets, as in "[4821] btLeInit
    // initialized = true". It goes to the Android log at debug level under the tag AndroidHelper.
    const std::string line = fmt::format("[{}] {}", ::gettid(), text);
    __android_log_write(ANDROID_LOG_DEBUG, "AndroidHelper", line.c_str());
}

} // namespace ostrel
