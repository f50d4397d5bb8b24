#include "tests/android/support/logcat.hpp"

#include <android/log.h>

#include <deque>
#include <mutex>

namespace testsupport::logcat {
namespace {

struct Captured {
    std::mutex mutex;
    std::deque<Line> lines;
};

// The VM's threads may still log while the process ends, after static
// destructors have run: the capture is never destroyed.
Captured& captured = *new Captured;

void captureLine(const __android_logger_data* data, const char* message)
{
    std::lock_guard lock(captured.mutex);
    if (captured.lines.size() >= capacity)
        captured.lines.pop_front();
    captured.lines.push_back(
        {data->buffer_id, data->priority, data->tag != nullptr ? data->tag : "", message != nullptr ? message : ""});
}

} // namespace

void capture()
{
    static const bool installed = [] {
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
        __android_log_set_logger(captureLine);
        return true;
    }();
    (void)installed;
}

std::vector<Line> lines()
{
    capture();
    std::lock_guard lock(captured.mutex);
    return {captured.lines.begin(), captured.lines.end()};
}

void clear()
{
    capture();
    std::lock_guard lock(captured.mutex);
    captured.lines.clear();
}

} // namespace testsupport::logcat
