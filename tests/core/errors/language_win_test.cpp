// Windows: without a deciding QUENOR_LANG the user's locale decides. Built twice,
// run with a Russian and with an English user locale (LC_ALL for Wine).
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "core/errors/exception.hpp"
#include "core/errors/language.hpp"

namespace quenor {
namespace {

constexpr auto kExpected = static_cast<MessagesLanguage>(QUENOR_EXPECTED_LANGUAGE);

TEST(WindowsUserLocale, DecidesTheLanguage)
{
    EXPECT_EQ(getMessagesLanguage(), kExpected);

    // Asking for the user's locale leaves the process's C locale alone.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    const std::string name = detail::userLocaleName();
    EXPECT_EQ(detail::languageFromLocaleName(name), kExpected) << name;
    EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), before);

    // The C runtime's form of the same locale ("Russian_Russia.1251") agrees.
    const char* crt = std::setlocale(LC_ALL, "");
    ASSERT_NE(crt, nullptr);
    const std::string crtName = crt;
    std::setlocale(LC_ALL, before.c_str());
    EXPECT_EQ(detail::languageFromLocaleName(crtName), kExpected) << crtName;
}

} // namespace
} // namespace quenor
