// Runs with QUENOR_LANG=xru: "ru" anywhere in the setting makes the core Russian.
#include <gtest/gtest.h>

#include "core/errors/exception.hpp"

namespace quenor {
namespace {

TEST(CoreLanguageRu, SettingDecidesAndExceptionsFollow)
{
    EXPECT_EQ(getMessagesLanguage(), MessagesLanguage::Russian);
    EXPECT_EQ(getMessagesLanguage(), MessagesLanguage::Russian);

    const BadCommandResultException unsupported(55);
    EXPECT_EQ(unsupported.code, 55);
    EXPECT_STREQ(unsupported.what(), "Команда не поддерживается в данной реализации ККТ");

    // The device's wording of code 1, trailing blank included.
    EXPECT_STREQ(BadCommandResultException(1).what(),
                 "Неизвестная команда, неверный формат посылки или неизвестные параметры ");
    EXPECT_STREQ(BadCommandResultException(4242).what(), "Неопознанная ошибка");

    const OutOfRangeException range("слишком длинное значение");
    EXPECT_EQ(range.code, -9);
    EXPECT_STREQ(range.what(), "слишком длинное значение");
}

} // namespace
} // namespace quenor
