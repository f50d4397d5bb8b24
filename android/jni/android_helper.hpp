#pragma once

// The Android build's one bridge between native code and Java: holds the Java VM,
// binds the Java helper classes of "ru/orlet/quenor/android_util" and the
// framework classes the byte streams need (each class once, kept as a global
// reference with its method ids), and wraps the Java calls that belong to no
// byte stream. Its diagnostics go straight to logcat (tag "AndroidHelper").
//
// No lock guards it: all add-in work runs on the host's calling thread. Other
// threads may call Java through it; each operation attaches its thread for its
// own length (JniEnvGuard).

#include <jni.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "android/jni/jni_env.hpp"

namespace ostrel {

class AndroidHelper {
public:
    // Takes a class name in JNI form ("a/b/C") and answers the class as a local
    // reference, or null. The host's own lookup, installed at the component's Init.
    using ClassFinder = std::function<jclass(const char* name)>;

    struct StaticContextBinding {
        jclass staticContext = nullptr;
        jmethodID setContextFromActivity = nullptr;
    };

    struct BtSerialBinding {
        bool bound = false;
        jclass btHelper = nullptr;
        jclass bluetoothAdapter = nullptr;
        jmethodID uuidFromString = nullptr;
        jobject sppUuid = nullptr;
        jmethodID getDevicesMap = nullptr;
        jmethodID getDefaultAdapter = nullptr;
        jmethodID cancelDiscovery = nullptr;
        jmethodID getRemoteDevice = nullptr;
        jmethodID getState = nullptr;
        jclass bluetoothDevice = nullptr;
        jmethodID createInsecureRfcommSocketToServiceRecord = nullptr;
        jclass bluetoothSocket = nullptr;
        jmethodID connect = nullptr;
        jmethodID close = nullptr;
        jmethodID isConnected = nullptr;
        jmethodID getInputStream = nullptr;
        jmethodID getOutputStream = nullptr;
        jclass inputStream = nullptr;
        jmethodID available = nullptr;
        jmethodID read = nullptr;
        jclass outputStream = nullptr;
        jmethodID write = nullptr;
    };

    struct BtLeBinding {
        bool bound = false;
        jclass btLeHelper = nullptr;
        jmethodID init = nullptr;
        jmethodID open = nullptr;
        jmethodID read = nullptr;
        jmethodID write = nullptr;
        jmethodID close = nullptr;
        jmethodID setTimeout = nullptr;
    };

    struct CdcAcmBinding {
        bool bound = false;
        jclass usbCdcAcmHelper = nullptr;
        jmethodID getFd = nullptr;
        jmethodID setFd = nullptr;
        jmethodID updateFd = nullptr;
    };

    struct PermissionBinding {
        bool bound = false;
        jclass permissionHelper = nullptr;
        jmethodID checkPermission = nullptr;
        jmethodID requestPermission = nullptr;
    };

    // The process-wide helper; the first call creates it with `vm`, later calls
    // ignore the argument.
    static AndroidHelper& instance(JavaVM* vm = nullptr);

    bool isInitialized() const { return initialized_; }
    JavaVM* javaVm() const { return vm_; }

    void setFindClass(ClassFinder finder);
    jclass findClass(JNIEnv* env, const char* name);

    // Hands the host's activity to the Java side, once per process: 0 or -1.
    int initStaticContextFromActivity(jobject activity);

    // Binding steps: 0 once bound (later calls look nothing up again), -1 when a
    // class, method or object could not be had. A failed step keeps nothing it
    // took, so its next call starts afresh.
    int btSerialInit();
    int btLeInit();
    int cdcAcmInit();
    int permissionInit();

    // The Bluetooth devices the Java side offers (BtHelper.getDevicesMap).
    std::unordered_map<std::string, std::string> getDevicesMap();
    // The string entries of a java.util.Map; entries whose key or value is null
    // or not a string are left out.
    std::unordered_map<std::string, std::string> toStringMap(JNIEnv* env, jobject map);

    bool checkPermission(const char* permission);
    void requestPermission(jobject activity, const char* permission);

    // Deletes every global reference taken, oldest first. Only at library unload:
    // no Java call may follow.
    void releaseGlobalRefs();

    // "[<thread id>] <text>" to logcat, priority debug, tag "AndroidHelper".
    static void writeLog(std::string_view text);
    template <typename... Args>
    static void log(fmt::format_string<Args...> format, Args&&... args)
    {
        writeLog(fmt::format(format, std::forward<Args>(args)...));
    }

    const StaticContextBinding& staticContext() const { return staticContext_; }
    const BtSerialBinding& btSerial() const { return btSerial_; }
    const BtLeBinding& btLe() const { return btLe_; }
    const CdcAcmBinding& cdcAcm() const { return cdcAcm_; }
    const PermissionBinding& permission() const { return permission_; }
    const std::vector<jobject>& globalRefs() const { return globalRefs_; }

private:
    explicit AndroidHelper(JavaVM* vm);

    class Step;

    int bindBtSerial(JNIEnv* env);
    int bindBtLe(JNIEnv* env);
    int bindCdcAcm(JNIEnv* env);
    int bindPermission(JNIEnv* env);

    JavaVM* vm_;
    ClassFinder findClass_;
    StaticContextBinding staticContext_;
    BtSerialBinding btSerial_;
    BtLeBinding btLe_;
    CdcAcmBinding cdcAcm_;
    PermissionBinding permission_;
    std::vector<jobject> globalRefs_;
    bool initialized_ = false;
};

} // namespace ostrel
