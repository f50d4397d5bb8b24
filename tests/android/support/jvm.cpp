#include "tests/android/support/jvm.hpp"

#include <dlfcn.h>
#include <jvmti.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <regex>
#include <stdexcept>

#include <android/log.h>

#include "tests/android/support/logcat.hpp"
#include "toolkit/text/encodings.hpp"

namespace testsupport {
namespace {

// The VM's own threads print and call JNI functions until the process is gone,
// after static destructors have run: what they reach is never destroyed.
struct Shared {
    std::mutex mutex;
    std::string output;
    JniCounts counts;
};
Shared& shared = *new Shared;
// Every read or write of vmOutput or jniCounts takes this one mutex, from the test thread and from
// the VM's threads alike.
std::mutex& stateMutex = shared.mutex;
std::string& vmOutput = shared.output;
JniCounts& jniCounts = shared.counts;
// The counting wrappers call through this copy, so it is filled before the counting table is
// installed.
JNINativeInterface_ originalFunctions;
JNINativeInterface_ countingFunctions;

// Hands the VM's text to the real stream and also appends it to vmOutput. The return value is the
// full formatted length, not what fit in the buffer: a 5000-character message adds its first 4095
// characters to vmOutput, and 5000 is returned.
jint JNICALL captureOutput(FILE* stream, const char* format, va_list args)
{
    // args is used again by vfprintf below, and a va_list can be consumed only once, so formatting
    // works on a copy.
    va_list copy;
    va_copy(copy, args);
    char text[4096];
    const int length = std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    {
        std::lock_guard lock(stateMutex);
        vmOutput += text;
    }
    return std::vfprintf(stream, format, args) < 0 ? -1 : length;
}

// Only references actually created are counted; a null result leaves the counts alone.
jobject JNICALL countNewGlobalRef(JNIEnv* env, jobject object)
{
    jobject ref = originalFunctions.NewGlobalRef(env, object);
    if (ref != nullptr) {
        std::lock_guard lock(stateMutex);
        ++jniCounts.newGlobalRefs;
        jniCounts.created.push_back(ref);
    }
    return ref;
}

// Counted before the real call, so every call is counted, null included; deleted keeps call order,
// which the unload test compares against the bridge's list.
void JNICALL countDeleteGlobalRef(JNIEnv* env, jobject ref)
{
    {
        std::lock_guard lock(stateMutex);
        ++jniCounts.deletedGlobalRefs;
        jniCounts.deleted.push_back(ref);
    }
    originalFunctions.DeleteGlobalRef(env, ref);
}

// Takes are counted only on success and releases always, so tests can compare taken against
// released to find a leak.
const jchar* JNICALL countGetStringChars(JNIEnv* env, jstring text, jboolean* isCopy)
{
    const jchar* chars = originalFunctions.GetStringChars(env, text, isCopy);
    if (chars != nullptr) {
        std::lock_guard lock(stateMutex);
        ++jniCounts.stringCharsTaken;
    }
    return chars;
}

void JNICALL countReleaseStringChars(JNIEnv* env, jstring text, const jchar* chars)
{
    {
        std::lock_guard lock(stateMutex);
        ++jniCounts.stringCharsReleased;
    }
    originalFunctions.ReleaseStringChars(env, text, chars);
}

const char* JNICALL countGetStringUTFChars(JNIEnv* env, jstring text, jboolean* isCopy)
{
    const char* chars = originalFunctions.GetStringUTFChars(env, text, isCopy);
    if (chars != nullptr) {
        std::lock_guard lock(stateMutex);
        ++jniCounts.utfCharsTaken;
    }
    return chars;
}

void JNICALL countReleaseStringUTFChars(JNIEnv* env, jstring text, const char* chars)
{
    {
        std::lock_guard lock(stateMutex);
        ++jniCounts.utfCharsReleased;
    }
    originalFunctions.ReleaseStringUTFChars(env, text, chars);
}

// Any failed set-up step becomes a std::runtime_error, which escapes Jvm's constructor and so
// Jvm::get().
void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("JVM set-up: ") + what);
}

// Routes the JNI functions the tests count through the counters; the JNI
// checks stay in place behind them.
void installCounters(JavaVM* vm)
{
    // Needs a JVMTI 1.2 environment; without it the VM cannot report or replace its JNI table.
    jvmtiEnv* jvmti = nullptr;
    check(vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) == JNI_OK, "no JVMTI");
    jniNativeInterface* current = nullptr;
    check(jvmti->GetJNIFunctionTable(&current) == JVMTI_ERROR_NONE, "GetJNIFunctionTable");
    // The table JVMTI returns is its own allocation: it is copied here and given back with
    // Deallocate.
    originalFunctions = *current;
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(current));
    countingFunctions = originalFunctions;
    countingFunctions.NewGlobalRef = countNewGlobalRef;
    countingFunctions.DeleteGlobalRef = countDeleteGlobalRef;
    countingFunctions.GetStringChars = countGetStringChars;
    countingFunctions.ReleaseStringChars = countReleaseStringChars;
    countingFunctions.GetStringUTFChars = countGetStringUTFChars;
    countingFunctions.ReleaseStringUTFChars = countReleaseStringUTFChars;
    check(jvmti->SetJNIFunctionTable(&countingFunctions) == JVMTI_ERROR_NONE, "SetJNIFunctionTable");
}

// Builds a URLClassLoader over the one URL "file:" + jarPath. The loader is returned as a global
// reference because it must outlive this call's local references. Every local reference made here
// is deleted before returning. The NewGlobalRef below already passes through the counters.
jobject newClassLoader(JNIEnv* env, const std::string& jarPath)
{
    jclass urlClass = env->FindClass("java/net/URL");
    jmethodID urlInit = env->GetMethodID(urlClass, "<init>", "(Ljava/lang/String;)V");
    jstring spec = env->NewStringUTF(("file:" + jarPath).c_str());
    jobject url = env->NewObject(urlClass, urlInit, spec);
    check(!env->ExceptionCheck() && url != nullptr, "jar URL");
    jobjectArray urls = env->NewObjectArray(1, urlClass, url);
    jclass loaderClass = env->FindClass("java/net/URLClassLoader");
    jmethodID loaderInit = env->GetMethodID(loaderClass, "<init>", "([Ljava/net/URL;)V");
    jobject loader = env->NewObject(loaderClass, loaderInit, urls);
    check(!env->ExceptionCheck() && loader != nullptr, "class loader");
    jobject global = env->NewGlobalRef(loader);
    for (jobject local : {static_cast<jobject>(urlClass), static_cast<jobject>(spec), url, static_cast<jobject>(urls),
                          static_cast<jobject>(loaderClass), loader})
        env->DeleteLocalRef(local);
    return global;
}

} // namespace

Jvm::Jvm()
{
    // Before the library can write its first line.
    logcat::capture();
    std::string classPath = "-Djava.class.path=";
    JavaVMOption options[] = {
        {const_cast<char*>("-Xcheck:jni"), nullptr},
        {const_cast<char*>("vfprintf"), reinterpret_cast<void*>(captureOutput)},
        {classPath.data(), nullptr},
        // Fewer VM threads and no compiling: the VM runs under an emulator, where
        // compiled code (its safepoint polls, its relocation) now and then met
        // another thread's state on a loaded machine and the VM aborted. The
        // tests' Java is small: the interpreter is no slower for it.
        {const_cast<char*>("-XX:+UseSerialGC"), nullptr},
        {const_cast<char*>("-Xint"), nullptr},
        {const_cast<char*>("-Xss1m"), nullptr},
    };
    // With ignoreUnrecognized false, an option this VM does not know makes JNI_CreateJavaVM fail
    // instead of being skipped.
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_6;
    args.nOptions = static_cast<jint>(std::size(options));
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    // Loaded as the java launcher loads it: the i386 libjvm.so leaves a symbol of
    // its own assembly stubs undefined, which a link-time check would refuse.
    void* libjvm = ::dlopen(QUENOR_LIBJVM, RTLD_NOW | RTLD_GLOBAL);
    check(libjvm != nullptr, "dlopen " QUENOR_LIBJVM);
    using CreateJavaVm = jint(JNICALL*)(JavaVM**, void**, void*);
    auto create = reinterpret_cast<CreateJavaVm>(::dlsym(libjvm, "JNI_CreateJavaVM"));
    check(create != nullptr, "JNI_CreateJavaVM");
    JNIEnv* env = nullptr;
    // The creating thread comes back attached, with env as its environment.
    check(create(&vm_, reinterpret_cast<void**>(&env), &args) == JNI_OK, "JNI_CreateJavaVM");
    // Installed before the loader is made, so every later global reference and string call in the
    // process is counted.
    installCounters(vm_);
    loader_ = newClassLoader(env, QUENOR_STANDIN_JAR);

    // Cleared so that only lines written while the library loads are kept in loadLines_.
    logcat::clear();
    jclass loaderClass = findClass("quenor/standin/Loader");
    check(loaderClass != nullptr, "quenor.standin.Loader");
    jmethodID load = env->GetStaticMethodID(loaderClass, "load", "(Ljava/lang/String;)V");
    jstring path = env->NewStringUTF(QUENOR_TEST_JNI_LIBRARY);
    env->CallStaticVoidMethod(loaderClass, load, path);
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        check(false, "System.load of " QUENOR_TEST_JNI_LIBRARY);
    }
    env->DeleteLocalRef(path);
    env->DeleteLocalRef(loaderClass);
    for (const auto& line : logcat::lines())
        if (line.tag == "AndroidHelper")
            loadLines_.push_back(line.text);
}

// A function-local static: the first caller builds the VM, and concurrent first calls wait. If the
// constructor throws, the next call tries again.
Jvm& Jvm::get()
{
    static Jvm jvm;
    return jvm;
}

JNIEnv* Jvm::env() const
{
    void* env = nullptr;
    // GetEnv fails for a thread the VM does not know, and that becomes an exception here instead
    // of a null environment.
    check(vm_->GetEnv(&env, JNI_VERSION_1_6) == JNI_OK, "the calling thread is not attached");
    return static_cast<JNIEnv*>(env);
}

// ClassLoader.loadClass wants dotted names, so "quenor/standin/Stage" becomes
// "quenor.standin.Stage". The loader also delegates to its parent, which is how platform classes
// are found. On failure the exception is left pending for the caller.
jclass Jvm::findClass(const char* name) const
{
    JNIEnv* e = env();
    std::string dotted = name;
    for (char& c : dotted)
        c = c == '/' ? '.' : c;
    jclass loaderClass = e->GetObjectClass(loader_);
    jmethodID loadClass = e->GetMethodID(loaderClass, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;");
    e->DeleteLocalRef(loaderClass);
    jstring text = e->NewStringUTF(dotted.c_str());
    auto found = static_cast<jclass>(e->CallObjectMethod(loader_, loadClass, text));
    const bool failed = e->ExceptionCheck();
    e->DeleteLocalRef(text);
    return failed ? nullptr : found;
}

// Both accessors return copies made under the lock, so a caller never sees a half-written value.
std::string Jvm::output() const
{
    std::lock_guard lock(stateMutex);
    return vmOutput;
}

JniCounts Jvm::counts() const
{
    std::lock_guard lock(stateMutex);
    return jniCounts;
}

// No terminator is needed: the length is passed, so embedded zeros survive.
jstring javaString(JNIEnv* env, std::u16string_view text)
{
    return env->NewString(reinterpret_cast<const jchar*>(text.data()), static_cast<jsize>(text.size()));
}

// NewStringUTF expects modified UTF-8; plain ASCII text is the same in it.
jstring javaString(JNIEnv* env, const std::string& ascii) { return env->NewStringUTF(ascii.c_str()); }

std::string utf8(JNIEnv* env, jstring text)
{
    // GetStringChars gives no terminator, so the length comes from GetStringLength. This take and
    // its release below both pass through the counters.
    const jchar* chars = env->GetStringChars(text, nullptr);
    std::string result = ostrel::utf16ToUtf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(chars), static_cast<std::size_t>(env->GetStringLength(text))));
    env->ReleaseStringChars(text, chars);
    return result;
}

namespace {

// Each call loads the class anew and returns a fresh local reference, which the caller deletes.
jclass stageClass(JNIEnv*)
{
    jclass stage = Jvm::get().findClass("quenor/standin/Stage");
    check(stage != nullptr, "quenor.standin.Stage");
    return stage;
}

// The exception is cleared before throwing, so the failing test does not leave one pending for
// TearDown or the next test.
void checkNoException(JNIEnv* env, const char* what)
{
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        check(false, what);
    }
}

} // namespace

void Stage::reset()
{
    JNIEnv* env = Jvm::get().env();
    jclass stage = stageClass(env);
    // Every Stage method looks up its method ID on each call instead of caching it.
    env->CallStaticVoidMethod(stage, env->GetStaticMethodID(stage, "reset", "()V"));
    checkNoException(env, "Stage.reset");
    env->DeleteLocalRef(stage);
}

std::vector<std::string> Stage::calls()
{
    JNIEnv* env = Jvm::get().env();
    jclass stage = stageClass(env);
    auto array = static_cast<jobjectArray>(
        env->CallStaticObjectMethod(stage, env->GetStaticMethodID(stage, "calls", "()[Ljava/lang/String;")));
    checkNoException(env, "Stage.calls");
    std::vector<std::string> calls;
    // The array length is read again on each pass; an empty array gives an empty vector.
    for (jsize i = 0; i < env->GetArrayLength(array); ++i) {
        auto text = static_cast<jstring>(env->GetObjectArrayElement(array, i));
        calls.push_back(utf8(env, text));
        env->DeleteLocalRef(text);
    }
    env->DeleteLocalRef(array);
    env->DeleteLocalRef(stage);
    return calls;
}

void Stage::putDevice(const char16_t* key, const char16_t* value)
{
    JNIEnv* env = Jvm::get().env();
    jclass stage = stageClass(env);
    // A null argument becomes a Java null, and DeleteLocalRef accepts null, so the clean-up below
    // needs no check.
    jstring k = key != nullptr ? javaString(env, std::u16string_view(key)) : nullptr;
    jstring v = value != nullptr ? javaString(env, std::u16string_view(value)) : nullptr;
    env->CallStaticVoidMethod(stage, env->GetStaticMethodID(stage, "putDevice", "(Ljava/lang/String;Ljava/lang/String;)V"),
                              k, v);
    checkNoException(env, "Stage.putDevice");
    env->DeleteLocalRef(k);
    env->DeleteLocalRef(v);
    env->DeleteLocalRef(stage);
}

// The setter name comes from the caller, but the signature is fixed to one boolean argument.
void Stage::setFlag(const char* setter, bool value)
{
    JNIEnv* env = Jvm::get().env();
    jclass stage = stageClass(env);
    env->CallStaticVoidMethod(stage, env->GetStaticMethodID(stage, setter, "(Z)V"), value ? JNI_TRUE : JNI_FALSE);
    checkNoException(env, setter);
    env->DeleteLocalRef(stage);
}

void Stage::setInt(const char* setter, int value)
{
    JNIEnv* env = Jvm::get().env();
    jclass stage = stageClass(env);
    env->CallStaticVoidMethod(stage, env->GetStaticMethodID(stage, setter, "(I)V"), static_cast<jint>(value));
    checkNoException(env, setter);
    env->DeleteLocalRef(stage);
}

void Stage::setPeer(const std::string& address, int port)
{
    JNIEnv* env = Jvm::get().env();
    jclass stage = stageClass(env);
    jstring text = javaString(env, address);
    env->CallStaticVoidMethod(stage, env->GetStaticMethodID(stage, "setPeer", "(Ljava/lang/String;I)V"), text,
                              static_cast<jint>(port));
    checkNoException(env, "Stage.setPeer");
    env->DeleteLocalRef(text);
    env->DeleteLocalRef(stage);
}

void Stage::feed(const std::vector<uint8_t>& bytes)
{
    JNIEnv* env = Jvm::get().env();
    jclass stage = stageClass(env);
    // An empty vector gives a zero-length array, and the copy then moves nothing.
    jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<const jbyte*>(bytes.data()));
    env->CallStaticVoidMethod(stage, env->GetStaticMethodID(stage, "feed", "([B)V"), array);
    checkNoException(env, "Stage.feed");
    env->DeleteLocalRef(array);
    env->DeleteLocalRef(stage);
}

std::vector<uint8_t> Stage::sent()
{
    JNIEnv* env = Jvm::get().env();
    jclass stage = stageClass(env);
    auto array = static_cast<jbyteArray>(env->CallStaticObjectMethod(stage, env->GetStaticMethodID(stage, "sent", "()[B")));
    checkNoException(env, "Stage.sent");
    // The vector is sized from the Java array, so an empty queue returns an empty vector.
    std::vector<uint8_t> bytes(static_cast<std::size_t>(env->GetArrayLength(array)));
    env->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<jbyte*>(bytes.data()));
    env->DeleteLocalRef(array);
    env->DeleteLocalRef(stage);
    return bytes;
}

void Stage::setAdapter(bool present, int state)
{
    JNIEnv* env = Jvm::get().env();
    jclass stage = stageClass(env);
    env->CallStaticVoidMethod(stage, env->GetStaticMethodID(stage, "setAdapter", "(ZI)V"), present ? JNI_TRUE : JNI_FALSE,
                              static_cast<jint>(state));
    checkNoException(env, "Stage.setAdapter");
    env->DeleteLocalRef(stage);
}

int Stage::leTimeout()
{
    JNIEnv* env = Jvm::get().env();
    jclass stage = stageClass(env);
    const jint value = env->CallStaticIntMethod(stage, env->GetStaticMethodID(stage, "leTimeout", "()I"));
    checkNoException(env, "Stage.leTimeout");
    env->DeleteLocalRef(stage);
    return value;
}

void Stage::grant(const std::string& permission)
{
    JNIEnv* env = Jvm::get().env();
    jclass stage = stageClass(env);
    jstring name = javaString(env, permission);
    env->CallStaticVoidMethod(stage, env->GetStaticMethodID(stage, "grant", "(Ljava/lang/String;)V"), name);
    checkNoException(env, "Stage.grant");
    env->DeleteLocalRef(name);
    env->DeleteLocalRef(stage);
}

// The returned local reference belongs to the caller, who deletes it.
jobject Stage::activity()
{
    JNIEnv* env = Jvm::get().env();
    jclass stage = stageClass(env);
    jobject activity =
        env->CallStaticObjectMethod(stage, env->GetStaticMethodID(stage, "activity", "()Ljava/lang/Object;"));
    checkNoException(env, "Stage.activity");
    env->DeleteLocalRef(stage);
    return activity;
}

void JvmTest::SetUp()
{
    // The VM is created first, so the library is already loaded before the stage is reset.
    Jvm::get();
    Stage::reset();
    logcat::clear();
    // The buffer only grows, so its size here marks where this test's output begins.
    outputBefore_ = Jvm::get().output().size();
}

void JvmTest::TearDown()
{
    // Only text printed after SetUp is checked, so a warning from an earlier test does not fail
    // this one.
    const std::string printed = Jvm::get().output().substr(outputBefore_);
    EXPECT_EQ(printed.find("WARNING"), std::string::npos) << "the VM warned:\n" << printed;
    EXPECT_FALSE(env()->ExceptionCheck()) << "a Java exception is still pending";
    // Cleared after being reported, so the next test does not start with this test's exception.
    if (env()->ExceptionCheck())
        env()->ExceptionClear();
}

std::vector<std::string> JvmTest::stripThreadIds(const std::vector<std::string>& lines)
{
    // Matches a prefix such as "[1234] ": "[1234] cdcAcmInit" becomes "cdcAcmInit". A line without
    // the prefix fails the test but is kept unchanged.
    static const std::regex prefix(R"(^\[\d+\] )");
    std::vector<std::string> stripped;
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_search(line, prefix)) << line;
        stripped.push_back(std::regex_replace(line, prefix, ""));
    }
    return stripped;
}

std::vector<std::string> JvmTest::helperLines()
{
    std::vector<std::string> lines;
    for (const auto& line : logcat::lines()) {
        if (line.tag == "AndroidHelper") {
            // Every bridge line must be written at debug priority; any other priority fails the
            // test, but the line is still returned.
            EXPECT_EQ(line.priority, ANDROID_LOG_DEBUG) << line.text;
            lines.push_back(line.text);
        }
    }
    return stripThreadIds(lines);
}

} // namespace testsupport
