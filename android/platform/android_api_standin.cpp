// Stand-ins for logcat and the system properties on a Linux machine.
//
// logcat: every line is kept for the tests (standin_control.hpp) and also
// written as "<priority> <tag>: <text>" to the file named by
// QUENOR_STANDIN_LOGCAT, or to standard error.
// System properties: the values tests set, else the value of the variable
// QUENOR_STANDIN_PROP_<name with '.' as '_'>; empty when neither is there.
#include "android/platform/android_api.hpp"
#include "android/platform/standin_control.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace {

// The lines kept for tests. They have their own mutex because any thread may log.
struct Logcat {
    std::mutex mutex;
    std::deque<android_standin::LogcatLine> lines;
};

Logcat& logcat()
{
    // A function-local static is built on first use, so a log call made during other static
    // initialisation still finds it.
    static Logcat instance;
    return instance;
}

struct Properties {
    std::mutex mutex;
    std::map<std::string, std::string> values;
};

Properties& properties()
{
    static Properties instance;
    return instance;
}

} // namespace

namespace android_standin {

// The lines are copied under the lock, so the caller's vector is a snapshot that later writes
// cannot change.
std::vector<LogcatLine> logcatLines()
{
    auto& log = logcat();
    std::lock_guard lock(log.mutex);
    return {log.lines.begin(), log.lines.end()};
}

void clearLogcat()
{
    auto& log = logcat();
    std::lock_guard lock(log.mutex);
    log.lines.clear();
}

void setSystemProperty(const std::string& name, const std::string& value)
{
    auto& props = properties();
    std::lock_guard lock(props.mutex);
    // A second set of the same name overwrites the first.
    props.values[name] = value;
}

void clearSystemProperty(const std::string& name)
{
    auto& props = properties();
    std::lock_guard lock(props.mutex);
    props.values.erase(name);
}

} // namespace android_standin

extern "C" int __android_log_buf_write(int bufferId, int priority, const char* tag, const char* text)
{
    // A null tag or text is logged as an empty string rather than dereferenced.
    tag = tag != nullptr ? tag : "";
    text = text != nullptr ? text : "";
    auto& log = logcat();
    std::lock_guard lock(log.mutex);
    // At capacity the oldest line is dropped, so at most logcatCapacity lines are ever held.
    if (log.lines.size() >= android_standin::logcatCapacity)
        log.lines.pop_front();
    log.lines.push_back({bufferId, priority, tag, text});

    const char* path = std::getenv("QUENOR_STANDIN_LOGCAT");
    // The file is opened in append mode and closed again for each line, so every line is in the
    // file when the call returns. Standard error is never closed.
    std::FILE* out = path != nullptr ? std::fopen(path, "a") : stderr;
    // A file that cannot be opened gives -1, but the line has already been kept in memory.
    if (out == nullptr)
        return -1;
    std::fprintf(out, "%d %s: %s\n", priority, tag, text);
    if (out != stderr)
        std::fclose(out);
    return 1;
}

extern "C" int __android_log_write(int priority, const char* tag, const char* text)
{
    return __android_log_buf_write(LOG_ID_MAIN, priority, tag, text);
}

extern "C" int __android_log_vprint(int priority, const char* tag, const char* format, va_list args)
{
    char text[1024];
    // Longer messages are cut to 1023 characters plus the terminator.
    std::vsnprintf(text, sizeof text, format, args);
    return __android_log_write(priority, tag, text);
}

extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int written = __android_log_vprint(priority, tag, format, args);
    va_end(args);
    return written;
}

extern "C" int __system_property_get(const char* name, char* value)
{
    std::string found;
    // The value is copied out inside this block, so the lock is released before the environment is
    // read.
    bool set = false;
    {
        auto& props = properties();
        std::lock_guard lock(props.mutex);
        if (auto it = props.values.find(name); it != props.values.end()) {
            found = it->second;
            set = true;
        }
    }
    if (!set) {
        std::string key = "QUENOR_STANDIN_PROP_";
        // For example, "ro.build.version.sdk" is looked up as
        // QUENOR_STANDIN_PROP_ro_build_version_sdk.
        for (const char* p = name; *p != '\0'; ++p)
            key += (*p == '.') ? '_' : *p;
        if (const char* variable = std::getenv(key.c_str()))
            found = variable;
    }
    // The value is cut to 91 bytes so the terminator fits in a PROP_VALUE_MAX buffer. The return
    // is the copied length, 0 when nothing is set.
    const std::size_t length = std::min(found.size(), static_cast<std::size_t>(PROP_VALUE_MAX - 1));
    std::memcpy(value, found.data(), length);
    value[length] = '\0';
    return static_cast<int>(length);
}
