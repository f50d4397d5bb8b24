// Stand-ins for logcat and the system properties on a Linux machine.
//
// logcat: lines "<priority> <tag>: <text>" appended to the file named by
// QUENOR_STANDIN_LOGCAT, or written to standard error.
// System properties: the value of QUENOR_STANDIN_PROP_<name with '.' as '_'>,
// empty when unset.
#include "android/platform/android_api.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {
std::mutex logcatMutex;
}

extern "C" int __android_log_buf_write(int, int priority, const char* tag, const char* text)
{
    std::lock_guard lock(logcatMutex);
    const char* path = std::getenv("QUENOR_STANDIN_LOGCAT");
    std::FILE* out = path != nullptr ? std::fopen(path, "a") : stderr;
    if (out == nullptr)
        return -1;
    std::fprintf(out, "%d %s: %s\n", priority, tag != nullptr ? tag : "", text != nullptr ? text : "");
    if (out != stderr)
        std::fclose(out);
    return 1;
}

extern "C" int __android_log_write(int priority, const char* tag, const char* text)
{
    return __android_log_buf_write(LOG_ID_MAIN, priority, tag, text);
}

extern "C" int __system_property_get(const char* name, char* value)
{
    std::string key = "QUENOR_STANDIN_PROP_";
    for (const char* p = name; *p != '\0'; ++p)
        key += (*p == '.') ? '_' : *p;
    const char* found = std::getenv(key.c_str());
    std::size_t length = found != nullptr ? std::strlen(found) : 0;
    if (length >= static_cast<std::size_t>(PROP_VALUE_MAX))
        length = PROP_VALUE_MAX - 1;
    if (found != nullptr)
        std::memcpy(value, found, length);
    value[length] = '\0';
    return static_cast<int>(length);
}
