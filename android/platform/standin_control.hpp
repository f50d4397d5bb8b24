#pragma once

// What tests see of the logcat and system-property stand-ins: the lines written
// to logcat, and the property values they set. Exists only in the Linux build of
// the Android flavour, in the stand-in library that the add-in and the tests share.

#include <cstddef>
#include <string>
#include <vector>

namespace android_standin {

struct LogcatLine {
    int bufferId = 0;
    int priority = 0;
    std::string tag;
    std::string text;
};

// The lines written since the last clear, oldest first (at most the newest
// `logcatCapacity`).
std::vector<LogcatLine> logcatLines();
void clearLogcat();
inline constexpr std::size_t logcatCapacity = 10000;

// A property set here wins over the process environment, where
// QUENOR_STANDIN_PROP_<name with '.' as '_'> serves child processes.
void setSystemProperty(const std::string& name, const std::string& value);
void clearSystemProperty(const std::string& name);

} // namespace android_standin
