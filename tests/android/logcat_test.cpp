// The tests' capture of what the process writes through liblog.
#include <gtest/gtest.h>

#include <android/log.h>

#include <string>

#include "tests/android/support/logcat.hpp"

namespace {

namespace logcat = testsupport::logcat;

TEST(LogcatCapture, LinesOfEveryPriorityAreCapturedInOrder)
{
    // The capture starts empty, so the four lines below are at indexes 0 to 3.
    logcat::clear();
    __android_log_write(ANDROID_LOG_DEBUG, "AndroidHelper", "one");
    __android_log_buf_write(LOG_ID_MAIN, ANDROID_LOG_ERROR, "quenor", "two");
    // The format is applied before capture, so the captured text is "three 3".
    __android_log_print(ANDROID_LOG_INFO, "tag", "%s %d", "three", 3);
    __android_log_write(ANDROID_LOG_VERBOSE, "tag", "four");
    // Read after all four writes: the three different liblog entry points feed one capture, in
    // call order.
    const auto lines = logcat::lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].priority, ANDROID_LOG_DEBUG);
    EXPECT_EQ(lines[0].tag, "AndroidHelper");
    EXPECT_EQ(lines[0].text, "one");
    EXPECT_EQ(lines[1].bufferId, LOG_ID_MAIN);
    EXPECT_EQ(lines[1].priority, ANDROID_LOG_ERROR);
    EXPECT_EQ(lines[1].text, "two");
    EXPECT_EQ(lines[2].tag, "tag");
    EXPECT_EQ(lines[2].text, "three 3");
    EXPECT_EQ(lines[3].priority, ANDROID_LOG_VERBOSE);
    // clear empties the capture, so lines() then answers nothing.
    logcat::clear();
    EXPECT_TRUE(logcat::lines().empty());
}

// Writing capacity + 5 lines overflows the capture by five. The oldest five, "0" to "4", are
// dropped, so the first kept line is "5" and the last is the number capacity + 4.
TEST(LogcatCapture, TheCaptureKeepsTheNewestLines)
{
    // Without clearing, lines from the previous test would shift which numbers survive.
    logcat::clear();
    for (std::size_t i = 0; i < logcat::capacity + 5; ++i)
        __android_log_write(ANDROID_LOG_DEBUG, "t", std::to_string(i).c_str());
    const auto lines = logcat::lines();
    ASSERT_EQ(lines.size(), logcat::capacity);
    EXPECT_EQ(lines.front().text, "5");
    EXPECT_EQ(lines.back().text, std::to_string(logcat::capacity + 4));
}

} // namespace
