/*
 * Gives a test a host object: an android/app/Activity created in the shared VM and held by a
 * global reference, plus a class lookup. findClass records each UTF-16 name, converts it to UTF-8,
 * answers null for a hidden name, swaps in a replacement name, then asks the VM. finder wraps
 * findClass for callers that pass UTF-8 names.
 */
#include "tests/android/support/fake_android_host.hpp"

#include "tests/android/support/jvm.hpp"
#include "toolkit/text/encodings.hpp"

namespace testsupport {

// A global reference keeps the activity alive after this constructor's local references are
// deleted; the destructor releases it.
FakeAndroidHost::FakeAndroidHost()
{
    JNIEnv* env = Jvm::get().env();
    jclass activityClass = Jvm::get().findClass("android/app/Activity");
    jobject activity = env->NewObject(activityClass, env->GetMethodID(activityClass, "<init>", "()V"));
    activity_ = env->NewGlobalRef(activity);
    env->DeleteLocalRef(activity);
    env->DeleteLocalRef(activityClass);
}

FakeAndroidHost::~FakeAndroidHost() { Jvm::get().env()->DeleteGlobalRef(activity_); }

jclass FakeAndroidHost::findClass(const char16_t* name)
{
    // Recorded before the hide check, so hidden and missing names also appear in asked().
    asked_.emplace_back(name);
    std::string text = ostrel::utf16ToUtf8(name);
    if (hidden_.count(text) != 0)
        return nullptr;
    // Replacement happens after the hide check, so hide matches the name asked for, not the one
    // answered.
    if (auto it = replacements_.find(text); it != replacements_.end())
        text = it->second;
    // A class the loader does not know leaves its ClassNotFoundException
    // pending, as a platform's lookup may.
    return Jvm::get().findClass(text.c_str());
}

ostrel::AndroidHelper::ClassFinder FakeAndroidHost::finder()
{
    // The lambda captures this, so it must not be called after the host is destroyed. The name
    // goes to UTF-16 and back, so it is recorded like the host's own lookups.
    return [this](const char* name) { return findClass(ostrel::utf8ToUtf16(name).c_str()); };
}

} // namespace testsupport
