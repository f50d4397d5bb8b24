#pragma once

// The small JNI tools every Java call of the Android build uses: the thread's
// environment for one operation, a local frame, exception clearing and strings
// taken as UTF-16.

#include <jni.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace ostrel {

// Attaches the calling thread to the VM (no name, no thread group). Android's
// jni.h takes a JNIEnv** here, the desktop one a void**; this is the one place
// that knows.
template <typename Vm>
jint attachCurrentThread(Vm* vm, JNIEnv** env)
{
    if constexpr (std::is_invocable_v<decltype(&Vm::AttachCurrentThread), Vm*, JNIEnv**, void*>)
        return vm->AttachCurrentThread(env, nullptr);
    else
        return vm->AttachCurrentThread(reinterpret_cast<void**>(env), nullptr);
}

// The calling thread's environment for one operation: attached for the
// operation when the thread was outside the VM, detached again at the end; a
// thread that was attached already is left as it was. env() is null when there
// is no VM or the thread cannot be attached.
class JniEnvGuard {
public:
    explicit JniEnvGuard(JavaVM* vm);
    ~JniEnvGuard();
    JniEnvGuard(const JniEnvGuard&) = delete;
    JniEnvGuard& operator=(const JniEnvGuard&) = delete;

    JNIEnv* env() const { return env_; }
    bool attached() const { return attached_; }

private:
    JNIEnv* env_ = nullptr;
    JavaVM* vm_ = nullptr;
    bool attached_ = false;
};

// Frees every local reference made inside its scope (PushLocalFrame and
// PopLocalFrame), so that a host thread that stays attached does not collect
// them. ok() is false when the frame could not be made.
class LocalFrame {
public:
    LocalFrame(JNIEnv* env, jint capacity);
    ~LocalFrame();
    LocalFrame(const LocalFrame&) = delete;
    LocalFrame& operator=(const LocalFrame&) = delete;

    bool ok() const { return ok_; }

private:
    JNIEnv* env_;
    bool ok_;
};

// The environment and a local frame for one operation of a byte stream, in
// that order: env() is null when there is no environment or no frame could be
// made (then nothing may call Java).
class JniScope {
public:
    JniScope(JavaVM* vm, jint capacity);
    JniScope(const JniScope&) = delete;
    JniScope& operator=(const JniScope&) = delete;

    JNIEnv* env() const { return env_; }

private:
    JniEnvGuard guard_;
    std::optional<LocalFrame> frame_;
    JNIEnv* env_ = nullptr;
};

// True when a Java exception was pending; it has been described (to the
// Android log on a device) and cleared.
bool clearJavaException(JNIEnv* env);

// The text of a Java string in UTF-8, converted from its UTF-16 characters (so
// characters outside the BMP stay whole, unlike JNI's modified UTF-8); nothing
// for a null string, for characters that cannot be had, or for a lone surrogate.
std::optional<std::string> javaStringToUtf8(JNIEnv* env, jstring text);

// A Java string (local reference) of a UTF-8 text, made from its UTF-16 form:
// JNI's NewStringUTF takes modified UTF-8, which a text from outside (a
// connection URI) need not be. Null, with no exception pending, for malformed
// UTF-8 or when the VM cannot make the string.
jstring newJavaString(JNIEnv* env, std::string_view utf8);

// The length of a Java byte array for a transfer of `size` bytes (Java arrays
// hold at most 2^31-1).
jsize javaArrayLength(std::size_t size);
// A Java byte array (local reference) of `length` bytes, copied from `data`
// when given; null, with no exception pending, when the VM cannot make it.
jbyteArray newJavaBytes(JNIEnv* env, jsize length, const void* data = nullptr);

} // namespace ostrel
