#pragma once

// The 1C mobile platform's Android component helper as the add-in sees it: it
// answers the current activity and looks classes up by UTF-16 name. This one
// hands out the stand-ins' classes, records every name asked for and can hide a
// class or answer another one in its place.

#include <jni.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "android/jni/android_helper.hpp"

namespace testsupport {

class FakeAndroidHost {
public:
    FakeAndroidHost();
    ~FakeAndroidHost();
    FakeAndroidHost(const FakeAndroidHost&) = delete;
    FakeAndroidHost& operator=(const FakeAndroidHost&) = delete;

    jobject activity() const { return activity_; }
    // Like the platform's lookup: null, possibly with an exception pending, when
    // there is no such class.
    jclass findClass(const char16_t* name);

    void hide(const std::string& name) { hidden_.insert(name); }
    void unhide(const std::string& name) { hidden_.erase(name); }
    void answerInstead(const std::string& name, const std::string& other) { replacements_[name] = other; }

    // The names asked for, as the host received them.
    const std::vector<std::u16string>& asked() const { return asked_; }
    void clearAsked() { asked_.clear(); }

    // A class finder for the bridge that passes names on as UTF-16.
    ostrel::AndroidHelper::ClassFinder finder();

private:
    jobject activity_ = nullptr;
    std::set<std::string> hidden_;
    std::map<std::string, std::string> replacements_;
    std::vector<std::u16string> asked_;
};

} // namespace testsupport
