/*
 * Implements the JNI tools that every Java call is built on. An operation gets the thread's
 * environment, attaching the thread only if it was outside the VM, then pushes a local frame so
 * its local references die with it. Each failing JNI call clears the pending Java exception before
 * returning, so callers see only a null or empty result. Strings cross the boundary as UTF-16
 * through the toolkit's encoders, and byte-array sizes are clamped to what a Java array can hold.
 */
#include "android/jni/jni_env.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "toolkit/text/encodings.hpp"

namespace ostrel {

JniEnvGuard::JniEnvGuard(JavaVM* vm) : vm_(vm)
{
    if (vm_ == nullptr)
        return;
    void* env = nullptr;
    // JNI_OK means the thread is already attached and must stay so. Only JNI_EDETACHED leads to
    // attaching, and any other state leaves env_ null.
    const jint state = vm_->GetEnv(&env, JNI_VERSION_1_6);
    if (state == JNI_OK) {
        env_ = static_cast<JNIEnv*>(env);
    } else if (state == JNI_EDETACHED) {
        JNIEnv* attachedEnv = nullptr;
        if (attachCurrentThread(vm_, &attachedEnv) == JNI_OK && attachedEnv != nullptr) {
            env_ = attachedEnv;
            attached_ = true;
        }
    }
}

JniEnvGuard::~JniEnvGuard()
{
    // Only a thread this guard attached itself is detached.
    if (attached_)
        vm_->DetachCurrentThread();
}

LocalFrame::LocalFrame(JNIEnv* env, jint capacity) : env_(env), ok_(env->PushLocalFrame(capacity) == 0)
{
    if (!ok_)
        clearJavaException(env_);
}

LocalFrame::~LocalFrame()
{
    if (ok_)
        env_->PopLocalFrame(nullptr);
}

JniScope::JniScope(JavaVM* vm, jint capacity) : guard_(vm)
{
    if (guard_.env() == nullptr)
        return;
    // Members are destroyed in reverse order, so this frame is popped before guard_ can detach the
    // thread.
    frame_.emplace(guard_.env(), capacity);
    if (frame_->ok())
        env_ = guard_.env();
}

bool clearJavaException(JNIEnv* env)
{
    if (!env->ExceptionCheck())
        return false;
    env->ExceptionDescribe();
    env->ExceptionClear();
    return true;
}

std::optional<std::string> javaStringToUtf8(JNIEnv* env, jstring text)
{
    if (text == nullptr)
        return std::nullopt;
    const jsize length = env->GetStringLength(text);
    // These are raw UTF-16 units; from here every path must release them, which is why a
    // conversion error is caught rather than left to propagate.
    const jchar* chars = env->GetStringChars(text, nullptr);
    if (chars == nullptr) {
        clearJavaException(env);
        return std::nullopt;
    }
    std::optional<std::string> utf8;
    try {
        utf8 = utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(chars),
                                               static_cast<std::size_t>(length)));
    } catch (const std::exception&) {
        // A lone surrogate has no UTF-8 form.
    }
    env->ReleaseStringChars(text, chars);
    return utf8;
}

jstring newJavaString(JNIEnv* env, std::string_view utf8)
{
    std::u16string utf16;
    try {
        utf16 = utf8ToUtf16(utf8);
    } catch (const std::exception&) {
        return nullptr;
    }
    jstring text = env->NewString(reinterpret_cast<const jchar*>(utf16.data()), static_cast<jsize>(utf16.size()));
    if (text == nullptr)
        clearJavaException(env);
    return text;
}

jsize javaArrayLength(std::size_t size)
{
    // For example, a size of 3,000,000,000 becomes 2,147,483,647, so one transfer moves fewer
    // bytes than asked.
    return static_cast<jsize>(std::min<std::size_t>(size, std::numeric_limits<jsize>::max()));
}

jbyteArray newJavaBytes(JNIEnv* env, jsize length, const void* data)
{
    jbyteArray array = env->NewByteArray(length);
    if (array == nullptr) {
        clearJavaException(env);
        return nullptr;
    }
    // Without data the new array keeps JNI's zero fill, ready for a read to fill it.
    if (data != nullptr)
        env->SetByteArrayRegion(array, 0, length, static_cast<const jbyte*>(data));
    return array;
}

} // namespace ostrel
