// The logcat and system-property stand-ins that the Android flavour's add-in
// and tests share.
#include <gtest/gtest.h>

#include <cstdlib>

#include "android/platform/android_api.hpp"
#include "android/platform/standin_control.hpp"

namespace {

std::string property(const char* name)
{
    char value[PROP_VALUE_MAX];
    const int length = __system_property_get(name, value);
    EXPECT_EQ(static_cast<std::size_t>(length), std::string(value).size());
    return value;
}

TEST(StandIns, PropertiesSetByTestsWinOverTheEnvironment)
{
    ::setenv("QUENOR_STANDIN_PROP_ro_build_version_sdk", "30", 1);
    EXPECT_EQ(property("ro.build.version.sdk"), "30");
    android_standin::setSystemProperty("ro.build.version.sdk", "31");
    EXPECT_EQ(property("ro.build.version.sdk"), "31");
    android_standin::clearSystemProperty("ro.build.version.sdk");
    EXPECT_EQ(property("ro.build.version.sdk"), "30");
    EXPECT_EQ(property("ro.no.such.property"), "");
    // A device never answers more than PROP_VALUE_MAX - 1 characters.
    android_standin::setSystemProperty("ro.product.model", std::string(200, 'x'));
    EXPECT_EQ(property("ro.product.model"), std::string(PROP_VALUE_MAX - 1, 'x'));
}

TEST(StandIns, LogcatLinesAreCapturedInOrder)
{
    android_standin::clearLogcat();
    __android_log_write(ANDROID_LOG_DEBUG, "AndroidHelper", "one");
    __android_log_buf_write(LOG_ID_MAIN, ANDROID_LOG_ERROR, "quenor", "two");
    __android_log_print(ANDROID_LOG_INFO, "tag", "%s %d", "three", 3);
    const auto lines = android_standin::logcatLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].priority, ANDROID_LOG_DEBUG);
    EXPECT_EQ(lines[0].tag, "AndroidHelper");
    EXPECT_EQ(lines[0].text, "one");
    EXPECT_EQ(lines[1].priority, ANDROID_LOG_ERROR);
    EXPECT_EQ(lines[1].text, "two");
    EXPECT_EQ(lines[2].tag, "tag");
    EXPECT_EQ(lines[2].text, "three 3");
    android_standin::clearLogcat();
    EXPECT_TRUE(android_standin::logcatLines().empty());
}

TEST(StandIns, TheCaptureKeepsTheNewestLines)
{
    android_standin::clearLogcat();
    for (std::size_t i = 0; i < android_standin::logcatCapacity + 5; ++i)
        __android_log_write(ANDROID_LOG_DEBUG, "t", std::to_string(i).c_str());
    const auto lines = android_standin::logcatLines();
    ASSERT_EQ(lines.size(), android_standin::logcatCapacity);
    EXPECT_EQ(lines.front().text, "5");
    EXPECT_EQ(lines.back().text, std::to_string(android_standin::logcatCapacity + 4));
}

} // namespace
