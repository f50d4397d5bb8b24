// Runs with QUENOR_LANG=en_US: the core language of this process is English.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/errors/exception.hpp"
#include "core/errors/language.hpp"
#include "core/errors/message_tables.hpp"
#include "core/errors/messages.hpp"

namespace quenor {
namespace {

// Short aliases used by every case table below.
constexpr auto En = MessagesLanguage::English;
constexpr auto Ru = MessagesLanguage::Russian;

// Turns an arbitrary integer into a MessagesLanguage so that cases can pass values outside the
// enum's named members.
MessagesLanguage language(int value) { return static_cast<MessagesLanguage>(value); }

// Pins the row count of each table, checks that each code in a table is unique, and checks that
// each row has a non-null, non-empty text.
TEST(MessageTables, RowCountsAndUniqueCodes)
{
    struct Case {
        const char* name;
        std::span<const detail::CodeText> rows;
        size_t expected;
    };
    // The two full-code tables must both have 233 rows; FullCodeTablesHoldTheSameCodes checks that
    // they also hold the same codes.
    const Case cases[] = {
        {"russian device results", detail::russianDeviceResultRows(), 121},
        {"russian fiscal storage", detail::russianFiscalStorageRows(), 27},
        {"russian full codes", detail::russianFullCodeRows(), 233},
        {"english fiscal storage", detail::englishFiscalStorageRows(), 43},
        {"english full codes", detail::englishFullCodeRows(), 233},
        {"command names", detail::commandNameRows(), 212},
        {"english common messages", detail::englishCommonMessageRows(), 15},
        {"russian common messages", detail::russianCommonMessageRows(), 15},
    };
    // SCOPED_TRACE labels every failure inside this iteration with the table's name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.rows.size(), c.expected);
        // A repeated code would silently shadow a row in the map.
        EXPECT_EQ(detail::makeCodeTextMap(c.rows).size(), c.expected);
        for (const auto& row : c.rows) {
            // ASSERT stops this iteration before strlen could read through a null text.
            ASSERT_NE(row.text, nullptr) << row.code;
            EXPECT_GT(std::strlen(row.text), 0u) << row.code;
        }
    }
}

// The Russian and English full-code tables must cover exactly the same codes, so a code never has
// a text in one language only.
TEST(MessageTables, FullCodeTablesHoldTheSameCodes)
{
    std::set<int32_t> russian, english;
    for (const auto& row : detail::russianFullCodeRows())
        russian.insert(row.code);
    for (const auto& row : detail::englishFullCodeRows())
        english.insert(row.code);
    EXPECT_EQ(russian, english);
    // std::set::count is 1 here, so code 91 is present in the full table.
    EXPECT_EQ(russian.count(91), 1u);
    // A set is ordered, so begin() and rbegin() give the lowest code (-107) and the highest code
    // (228).
    EXPECT_EQ(*russian.begin(), -107);
    EXPECT_EQ(*russian.rbegin(), 228);
}

// Checks the exact code set of the Russian device-result table against the closed ranges listed in
// the comment.
TEST(MessageTables, DeviceResultCodes)
{
    // 0-9, 16-18, 20-23, 32, 47, 48, 51-58, 60-86, 88, 89, 91-99, 101, 102, 104-107,
    // 109-111, 113-117, 119, 120, 122-127, 132-142, 144-148, 160-163, 172, 174, 192,
    // 194, 196, 199, 200, 209-214
    const std::vector<std::pair<int, int>> ranges = {
        {0, 9}, {16, 18}, {20, 23}, {32, 32}, {47, 48}, {51, 58}, {60, 86}, {88, 89}, {91, 99},
        {101, 102}, {104, 107}, {109, 111}, {113, 117}, {119, 120}, {122, 127}, {132, 142},
        {144, 148}, {160, 163}, {172, 172}, {174, 174}, {192, 192}, {194, 194}, {196, 196},
        {199, 200}, {209, 214}};
    // Each pair is expanded inclusively, so {0, 9} adds ten codes and {32, 32} adds one.
    std::set<int32_t> expected, actual;
    for (auto [first, last] : ranges)
        for (int code = first; code <= last; ++code)
            expected.insert(code);
    for (const auto& row : detail::russianDeviceResultRows())
        actual.insert(row.code);
    EXPECT_EQ(actual, expected);
}

// Gathers every code that any table knows. Each such code must then resolve to a real text in both
// languages, even when only a Russian table holds it.
TEST(ErrorText, EveryKnownCodeHasATextInBothLanguages)
{
    std::set<int32_t> codes;
    // A braced list of spans is iterated, so each table's rows go into one set and duplicates
    // collapse.
    for (auto rows : {detail::russianDeviceResultRows(), detail::russianFiscalStorageRows(),
                      detail::russianFullCodeRows(), detail::englishFiscalStorageRows(),
                      detail::englishFullCodeRows()})
        for (const auto& row : rows)
            codes.insert(row.code);
    for (int32_t code : codes) {
        SCOPED_TRACE(code);
        // -8 is the "unknown error" code itself, whose table text equals the fallback.
        if (code == -8)
            continue;
        // Comparing against the fallback text shows whether the lookup fell through every table.
        EXPECT_STRNE(getErrorText(code, Ru), "Неопознанная ошибка");
        EXPECT_STRNE(getErrorText(code, En), "Unknown error");
    }
}

// Fixes the order in which tables are searched. For Russian, the device table is tried first, then
// the fiscal-storage table, then the full-code table. For English, the fiscal-storage table is
// tried first, then the full-code table. Codes missing from every table get a fallback text that
// depends on the language.
TEST(ErrorText, LookupOrderAndEdgeTexts)
{
    struct Case {
        int code;
        MessagesLanguage language;
        const char* expected;
    };
    // Expected texts are compared byte for byte, including any trailing spaces and odd punctuation
    // in the tables.
    const Case cases[] = {
        {0, Ru, "Ошибок нет"},
        {0, En, "No errors"},
        {-1, Ru, "Ошибка ввода вывода"},
        {-1, En, "Inout error"},
        {-9, Ru, "Параметр вне диапазона"},
        {-9, En, "Value is out of range"},
        {-11, Ru, "Ошибка протокола"},
        {-11, En, "Protocol error"},
        {51, Ru, "Некорректные параметры в команде"},
        {55, Ru, "Команда не поддерживается в данной реализации ККТ"},
        {55, En, "Command is not supported"},
        {80, Ru, "Идет печать результатов выполнения предыдущей команды"},
        {80, En, "Previous command is printing now"},
        {126, Ru, "Неверное значение в поле длины"},
        {126, En, "Invalid command length"},
        // Unknown codes, and the table's own "unknown" code.
        {1000, Ru, "Неопознанная ошибка"},
        {1000, En, "Unknown error"},
        {-8, En, "Unknown error"},
        {-8, Ru, "Неопознанная ошибка"},
        {19, Ru, "Неопознанная ошибка"},
        {-200, En, "Unknown error"},
        // Russian: the device table wins over the fiscal-storage and full tables.
        {1, Ru, "Неизвестная команда, неверный формат посылки или неизвестные параметры "},
        {3, Ru, "Ошибка ФН"},
        {60, Ru, "Смена открыта операция невозможна"},
        {160, Ru, "Запрещена работа с маркированным товарами"},
        {213, Ru, "Ошибка аутентификации"},
        // Russian: not a device code, so the fiscal-storage table wins over the full table.
        {121, Ru, "Ошибка часов"},
        {33, Ru, "Нет связи с ФН. Фатальная ошибка !!!"},
        {24, Ru, "Некорректный реквизит, переданный ККТ в ФН"},
        // Russian: only in the full table.
        {205, Ru, "Обратитесь в ЦТО,   тест целостности архива ЭКЛЗ не прошел, код ошибки ЭКЛЗ можно запросить командой 10H"},
        {-2, Ru, "Транспортный уровень недоступепн"},
        // English: the fiscal-storage table wins over the full table.
        {1, En, "Unknown command or unknown parameters"},
        {121, En, "Clock error"},
        {196, En, "Shift numbers mismatch "},
        {211, En, "Marking code cannot be decoded, GS1 format error "},
        {214, En, "Missing tag 1008"},
        // English: absent from the fiscal-storage table, so the full table answers.
        {8, En, "FS no requested data"},
        {6, En, "FN archive is overload"},
        {15, En, "FS no data in command"},
        {72, En, "Receipt sum overflow'"},
        {78, En, "24 hours over'"},
        {-6, En, "Inout error 4"},
        {91, Ru, "Переполнение диапазона надбавок"},
        {91, En, "Charge range overflow"},
        // Any language value but 1 is English.
        {55, language(2), "Command is not supported"},
        {55, language(-1), "Command is not supported"},
        {1000, language(7), "Unknown error"},
    };
    // The trace prints the language as an int because the case may carry a value outside the enum.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " language " << static_cast<int>(c.language));
        EXPECT_STREQ(getErrorText(c.code, c.language), c.expected);
    }
}

// Guards the exact bytes of one Russian text whose first byte must stay the single ASCII byte 'C'.
TEST(ErrorText, LatinLetterInCode69IsKept)
{
    // The first letter is the Latin C (0x43), not the Cyrillic Es.
    const char* text = getErrorText(69, Ru);
    // Checking one char works only because the Latin C is one byte. A Cyrillic letter would take
    // two bytes in UTF-8.
    EXPECT_EQ(text[0], 'C');
    // The remainder is compared from the second byte on, so only the first letter differs from an
    // all-Cyrillic text.
    EXPECT_STREQ(text + 1, "умма всех типов оплаты меньше итога чека");
}

// Command names come from one table, so a known code gives the same text in every language. Only
// the unknown-command fallback depends on the language, and any value other than Russian gives the
// English fallback.
TEST(CommandName, NamesAndFallbacks)
{
    struct Case {
        int code;
        MessagesLanguage language;
        const char* expected;
    };
    // 0xFF01 and 65281 are the same code, written once in hex and once in decimal. 0xFF and 0xFF00
    // are both absent, so they fall back.
    const Case cases[] = {
        {0x10, En, "Короткий запрос состояния"},
        {0x10, Ru, "Короткий запрос состояния"},
        {0x04, En, "Unknown command"},
        {0x04, Ru, "Неизвестная команда"},
        {0x04, language(3), "Unknown command"},
        {0xFF01, En, "Запрос статуса ФН"},
        {0xFF01, Ru, "Запрос статуса ФН"},
        {65281, language(5), "Запрос статуса ФН"},
        {0x01, Ru, "Запрос дампа"},
        {0xFE03, Ru, "Загрузка символа шрифта"},
        {0xFF77, En, "Сформировать чек коррекции V3"},
        {0xFF39, Ru, "Получить статус информационного  обмена"},
        {0xFF60, Ru, "Запрос параметра фискализации "},
        {0xFF4E, En, "Запись блока данных прошивки  ФР на SD карту"},
        {0xFF, En, "Unknown command"},
        {0xFF00, Ru, "Неизвестная команда"},
        {-1, En, "Unknown command"},
    };
    // Each case is traced with its code and its numeric language value.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " language " << static_cast<int>(c.language));
        EXPECT_STREQ(getCommandName(c.code, c.language), c.expected);
    }
}

// Every row of the command table must come back unchanged in both English and Russian, which
// confirms that the name does not depend on the language.
TEST(CommandName, EveryRowAnswersInBothLanguages)
{
    for (const auto& row : detail::commandNameRows()) {
        SCOPED_TRACE(row.code);
        EXPECT_STREQ(getCommandName(row.code, En), row.text);
        EXPECT_STREQ(getCommandName(row.code, Ru), row.text);
    }
}

// Each message is formatted with its arguments. Money formats the second argument with two digits,
// zero-padded, after a separator that depends on the language: 1234 and 5 give "1234,05" in
// Russian and "1234.05" in English. The largest uint64 value still formats in full.
TEST(CommonMessage, FormatsInBothLanguages)
{
    struct Case {
        std::string actual;
        const char* expected;
    };
    // The actual strings are built while the array is initialised, so any throw during formatting
    // would fail the test before the comparisons.
    const Case cases[] = {
        {Localizer::getCommonMessage(FmtMessage::Money, Ru, 1234ull, 5ull), "1234,05"},
        {Localizer::getCommonMessage(FmtMessage::Money, En, 1234ull, 5ull), "1234.05"},
        {Localizer::getCommonMessage(FmtMessage::Money, En, 0ull, 99ull), "0.99"},
        {Localizer::getCommonMessage(FmtMessage::Money, language(2), 18446744073709551615ull, 0ull),
         "18446744073709551615.00"},
        {Localizer::getCommonMessage(FmtMessage::UnknownTag, En, static_cast<unsigned short>(1008)), "Unknown tag 1008"},
        {Localizer::getCommonMessage(FmtMessage::UnknownTag, Ru, static_cast<unsigned short>(65535)),
         "Неизвестный тэг 65535"},
        {Localizer::getCommonMessage(FmtMessage::BadTimeout, En, "???"), "Empty/bad timeout value `???`"},
        {Localizer::getCommonMessage(FmtMessage::BadTimeout, Ru, "???"), "Осутствует/некорректный таймаут `???`"},
        {Localizer::getCommonMessage(FmtMessage::InvalidProperty, Ru, "Quantity"),
         "Неверное значение свойства Quantity"},
        {Localizer::getCommonMessage(FmtMessage::InvalidProperty, En, "Quantity"), "Invalid property Quantity"},
        {Localizer::getCommonMessage(FmtMessage::UsingDefault, En, 15000ll), "Using default `15000`"},
        {Localizer::getCommonMessage(FmtMessage::UsingDefault, Ru, -1ll), "Используется параметр по-умолчанию `-1`"},
        {Localizer::getCommonMessage(FmtMessage::NotImplemented, Ru), "Не реализовано "},
        {Localizer::getCommonMessage(FmtMessage::NotImplemented, En), "Not implemented"},
        {Localizer::getCommonMessage(FmtMessage::BadByteTimeout, Ru, "x"),
         "Осутствует/некорректный таймаут приема байта `x`"},
        {Localizer::getCommonMessage(FmtMessage::FirmwareWorkaround, En, "y"), "Firmware bug workaround: y"},
    };
    // EXPECT_EQ compares std::string with const char*, so the comparison is by content.
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected);
}

// A message value that no table holds gives the language's "unknown" fallback, whatever arguments
// come with it. Language 9 falls back in English.
TEST(CommonMessage, MessagesOutsideTheTablesGiveTheFallback)
{
    // The values 0, 16, -1 and 1000 are ones the tables hold no row for.
    for (int value : {0, 16, -1, 1000}) {
        SCOPED_TRACE(value);
        const auto message = static_cast<FmtMessage>(value);
        // The fallback is the same text that getErrorText uses for unknown codes.
        EXPECT_EQ(Localizer::getCommonMessage(message, Ru, 1ull, 2ull), "Неопознанная ошибка");
        EXPECT_EQ(Localizer::getCommonMessage(message, En, "text"), "Unknown error");
        EXPECT_EQ(Localizer::getCommonMessage(message, language(9), 5ll), "Unknown error");
    }
}

// When arguments do not match the pattern, the raw format pattern comes back with its braces
// untouched instead of an exception.
TEST(CommonMessage, ArgumentsThatDoNotFitGiveTheUnformattedText)
{
    // Too few arguments, a text where a number is wanted, a null text: never a throw.
    EXPECT_EQ(Localizer::getCommonMessage(FmtMessage::Money, Ru, 5ull), "{},{:02d}");
    // Texts given where {:02d} needs an integer also return the English pattern.
    EXPECT_EQ(Localizer::getCommonMessage(FmtMessage::Money, En, "1", "2"), "{}.{:02d}");
    EXPECT_EQ(Localizer::getCommonMessage(FmtMessage::CantConvert, En, "abc"), "can't convert `{}` to {}");
    // No argument at all for a one-placeholder message returns the pattern.
    EXPECT_EQ(Localizer::getCommonMessage(FmtMessage::UnknownTag, Ru), "Неизвестный тэг {}");
    // A null const char* is not formatted; the pattern is returned.
    EXPECT_EQ(Localizer::getCommonMessage(FmtMessage::BadPort, En, static_cast<const char*>(nullptr)),
              "Empty/bad port value `{}`");
}

// Relies on the process language being English (QUENOR_LANG=en_US), so texts built from codes are
// English.
TEST(ErrorExceptions, CodesTextsAndHierarchy)
{
    // Confirms the language precondition before the texts below depend on it.
    EXPECT_EQ(getMessagesLanguage(), En);

    // OutOfRangeException can be caught as BadCommandResultException, carries code -9 and keeps
    // its own message instead of the table text.
    try {
        throw OutOfRangeException("value 300 does not fit one byte");
    } catch (const BadCommandResultException& e) {
        EXPECT_EQ(e.code, -9);
        EXPECT_STREQ(e.what(), "value 300 does not fit one byte");
    }

    // BadCommandResultException built from a code alone takes its text from the error table, here
    // in English.
    try {
        throw BadCommandResultException(55);
    } catch (const Exception& e) {
        EXPECT_EQ(e.code, 55);
        EXPECT_STREQ(e.what(), "Command is not supported");
    }

    // The exceptions also derive from std::exception, so what() works through that base too.
    try {
        throw BadCommandResultException(1);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Unknown command or unknown parameters");
    }

    // Copying a LogicException into a plain Exception keeps both the code and the message, in
    // message and in what().
    const LogicException logic(11, "Unknown tag 9999");
    const Exception copy = logic;
    EXPECT_EQ(copy.code, 11);
    EXPECT_STREQ(copy.what(), "Unknown tag 9999");
    EXPECT_EQ(copy.message, "Unknown tag 9999");

    // Exception can be built directly from a code and a message.
    const Exception plain(-11, "ByteStream data position > command end position");
    EXPECT_EQ(plain.code, -11);
    EXPECT_STREQ(plain.what(), "ByteStream data position > command end position");
}

// Pins how the QUENOR_LANG value is read. Unset, empty or unmatched values give no decision. A
// lowercase "ru" anywhere decides Russian ahead of "en", so "en_ru" and "ruen" are Russian.
// Matching is case-sensitive: "Ru_en" is English and "EN" decides nothing.
TEST(LanguageRules, SettingValues)
{
    struct Case {
        const char* value;
        std::optional<MessagesLanguage> expected;
    };
    const Case cases[] = {
        {nullptr, std::nullopt}, {"", std::nullopt},  {"en_US", En}, {"en", En},
        {"ru", Ru},              {"ru_RU", Ru},       {"xru", Ru},   {"EN", std::nullopt},
        {"RU", std::nullopt},    {"de_DE", std::nullopt}, {"en_ru", Ru}, {"ruen", Ru},
        {"Ru_en", En},
    };
    // A null value is traced as "(unset)" because SCOPED_TRACE cannot take a null pointer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(detail::languageFromSetting(c.value), c.expected);
    }
}

// Pins how a locale name maps to a language. Names beginning with "ru" in any letter case,
// including "Russian_…" and "RU", are Russian. Everything else, including "C", "POSIX", "", and
// the single letter "r", is English.
TEST(LanguageRules, LocaleNames)
{
    struct Case {
        const char* name;
        MessagesLanguage expected;
    };
    const Case cases[] = {
        {"Russian_Russia.1251", Ru},
        {"ru_RU.UTF-8", Ru},
        {"ru-RU", Ru},
        {"RU", Ru},
        {"ru", Ru},
        {"en_US", En},
        {"en-US", En},
        {"English_United States.1252", En},
        {"C", En},
        {"C.UTF-8", En},
        {"POSIX", En},
        {"", En},
        {"r", En},
        // Mixed categories give a composite name, which does not begin with "ru".
        {"LC_CTYPE=ru_RU.UTF-8;LC_NUMERIC=en_US.UTF-8", En},
    };
    // Each name is traced so that a failing case shows which locale string it was.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::languageFromLocaleName(c.name), c.expected);
    }
}

// Eight threads make their first lookups at the same time, alternating English and Russian, 200
// rounds each, across all three lookup kinds.
TEST(MessageTablesConcurrency, FirstUseFromManyThreads)
{
    // Every table is built on first use; racing first uses must all see whole tables.
    std::vector<std::thread> threads;
    // Each thread counts into its own slot, so the counters need no locking.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        // The lambda captures t by value, so each thread keeps its own index after the loop moves
        // on.
        threads.emplace_back([t, &failures] {
            // Odd thread numbers use Russian and even ones use English.
            const auto lang = t % 2 ? Ru : En;
            for (int i = 0; i < 200; ++i) {
                if (std::strcmp(getErrorText(55, lang), lang == Ru ? "Команда не поддерживается в данной реализации ККТ"
                                                                    : "Command is not supported") != 0)
                    ++failures[t];
                // Command names are the same in both languages, so one expected text serves every
                // thread.
                if (std::strcmp(getCommandName(0xFF01, lang), "Запрос статуса ФН") != 0)
                    ++failures[t];
                // Money with 1 and 5 gives "1,05" or "1.05", depending on the language.
                if (Localizer::getCommonMessage(FmtMessage::Money, lang, 1ull, 5ull) != (lang == Ru ? "1,05" : "1.05"))
                    ++failures[t];
            }
        });
    }
    // All threads are joined before the counters are read, so the reads do not race with the
    // writes.
    for (auto& thread : threads)
        thread.join();
    // A separate check per thread shows which thread saw a partial table.
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

} // namespace
} // namespace quenor
