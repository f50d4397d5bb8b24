// The system-property stand-in that the Android flavour's add-in and tests share.
#include <gtest/gtest.h>

#include <cstdlib>

#include "toolkit/platform/system_properties.hpp"
#include "toolkit/platform/system_properties_standin.hpp"

namespace {

// Reads a property through the C entry point and checks that the returned length matches the
// NUL-terminated value; a property nobody set reads as an empty string.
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
    // The environment variable for a property carries the QUENOR_STANDIN_PROP_ prefix and
    // underscores in place of dots.
    EXPECT_EQ(property("ro.build.version.sdk"), "30");
    android_standin::setSystemProperty("ro.build.version.sdk", "31");
    EXPECT_EQ(property("ro.build.version.sdk"), "31");
    // A property cleared by the test falls back to the environment's value, 30, not to an empty
    // string.
    android_standin::clearSystemProperty("ro.build.version.sdk");
    EXPECT_EQ(property("ro.build.version.sdk"), "30");
    EXPECT_EQ(property("ro.no.such.property"), "");
    // A device never answers more than PROP_VALUE_MAX - 1 characters.
    android_standin::setSystemProperty("ro.product.model", std::string(200, 'x'));
    EXPECT_EQ(property("ro.product.model"), std::string(PROP_VALUE_MAX - 1, 'x'));
}

} // namespace
