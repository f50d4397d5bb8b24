#pragma once

// The 1C mobile platform's Android component helper, which the host connection
// hands out as service eIAndroidComponentHelper: the application's current
// activity, and its classes looked up by name (the application's class loader,
// which a thread the platform runs natively does not reach through
// JNIEnv::FindClass). Only in the Android build.

#include <jni.h>

#include "addin/component/native_api.hpp"

class IAndroidComponentHelper : public IInterface {
public:
    // The activity the component runs under.
    virtual jobject ADDIN_API GetActivity() = 0;
    // The class of a zero-terminated UTF-16 name in JNI form ("a/b/C"), or null.
    virtual jclass ADDIN_API FindClass(const WCHAR_T* className) = 0;

protected:
    // The platform owns the helper: the add-in never deletes it.
    ~IAndroidComponentHelper() = default;
};
