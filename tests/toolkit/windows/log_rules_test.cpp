#include "toolkit/log/log_platform_win_rules.hpp"

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using ostrel::detail::windowsArchName;
using ostrel::detail::windowsVersionText;

TEST(WindowsBannerRules, OnlyAmd64IsX86_64)
{
    struct Case {
        std::uint16_t architecture;
        std::string_view expected;
    };
    // 0 x86, 5 ARM, 6 IA64, 9 AMD64, 12 ARM64, 0xFFFF unknown.
    const Case cases[] = {{0, "x86"}, {5, "x86"}, {6, "x86"}, {9, "x86_64"}, {12, "x86"}, {0xFFFF, "x86"}};
    for (const auto& c : cases) {
        EXPECT_EQ(windowsArchName(c.architecture), c.expected) << c.architecture;
    }
}

TEST(WindowsBannerRules, VersionIsMajorDotMinor)
{
    EXPECT_EQ(windowsVersionText(10, 0), "10.0");
    EXPECT_EQ(windowsVersionText(6, 1), "6.1");
    EXPECT_EQ(windowsVersionText(0, 0), "0.0");
    // DWORD values are unsigned 32-bit: no sign flip at the top of the range.
    EXPECT_EQ(windowsVersionText(4294967295u, 7), "4294967295.7");
}

} // namespace
