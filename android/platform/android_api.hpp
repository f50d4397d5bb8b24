#pragma once

// The few functions of the Android C runtime the library calls (logcat and
// system properties). On a device they come from liblog and libc; the Linux
// build of the Android flavour links our stand-ins (android_api_standin.cpp).

#include <cstdarg>

extern "C" {

enum {
    ANDROID_LOG_VERBOSE = 2,
    ANDROID_LOG_DEBUG = 3,
    ANDROID_LOG_INFO = 4,
    ANDROID_LOG_WARN = 5,
    ANDROID_LOG_ERROR = 6,
    ANDROID_LOG_FATAL = 7,
};

enum { LOG_ID_MAIN = 0 };

constexpr int PROP_VALUE_MAX = 92;

int __android_log_buf_write(int bufferId, int priority, const char* tag, const char* text);
int __android_log_write(int priority, const char* tag, const char* text);
int __android_log_print(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int __android_log_vprint(int priority, const char* tag, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
int __system_property_get(const char* name, char* value);
}
