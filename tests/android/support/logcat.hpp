#pragma once

// The lines this process writes to logcat, as liblog hands them on. From the
// first call on, liblog passes every line to a capturing logger of the tests
// instead of writing it to standard error, and lets every priority through, as
// on a device (off a device liblog drops lines below info). Both are liblog's
// process-wide settings: a test that needs liblog's own output runs in a
// process of its own.

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport::logcat {

struct Line {
    int bufferId = 0;
    int priority = 0;
    std::string tag;
    std::string text;
};

// Points liblog at the capture; later calls do nothing.
void capture();

// The lines written since the last clear, oldest first (at most the newest
// `capacity`).
std::vector<Line> lines();
void clear();
inline constexpr std::size_t capacity = 10000;

} // namespace testsupport::logcat
