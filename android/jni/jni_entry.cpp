// What the Java VM calls in the Android library besides the component
// interface: the load and unload hooks and LogHelper's native method.
#include <jni.h>

#include "android/jni/android_helper.hpp"
#include "toolkit/log/logging.hpp"

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/)
{
    try {
        ostrel::AndroidHelper::instance(vm);
        ostrel::AndroidHelper::log("{}, AndroidHelper(vm={}) init -> {}", "JNI_OnLoad", fmt::ptr(vm), "ok");
        return JNI_VERSION_1_6;
    } catch (...) {
        try {
            ostrel::AndroidHelper::log("{}, AndroidHelper(vm={}) init -> {}", "JNI_OnLoad", fmt::ptr(vm), "failed");
        } catch (...) {
        }
        return -1;
    }
}

extern "C" JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* vm, void* /*reserved*/)
{
    try {
        ostrel::AndroidHelper::log("{}, vm = {}", "JNI_OnUnload", fmt::ptr(vm));
        ostrel::AndroidHelper::instance(vm).releaseGlobalRefs();
    } catch (...) {
    }
}

// LogHelper.setLogFilePath(String): the default log path, used by the first
// logger request when QUENOR_LOG_PATH is not set. A null path changes nothing.
extern "C" JNIEXPORT void JNICALL Java_ru_orlet_quenor_android_1util_LogHelper_setLogFilePath(JNIEnv* env, jclass,
                                                                                              jstring path)
{
    if (path == nullptr)
        return;
    try {
        if (auto text = ostrel::javaStringToUtf8(env, path))
            ostrel::setDefaultLogPath(*text);
    } catch (...) {
    }
}
