/*
 * Tests the add-in's error types against its error table: each code's English and Russian texts,
 * how the language number passed to message picks one, and the longer messages built by the
 * derived exceptions. The table is checked at compile time with static_assert and at run time
 * against a list of every row. A plain Exception built from a code must read the same text as
 * errorText. For each type, what() holds the English message, and the pointer it returns stays
 * valid after message builds text in another language. throwInvalidAttribute must also log a line
 * before it throws.
 */
#include "addin/errors/addin_exception.hpp"

#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/errors/exception.hpp"
#include "tests/addin/log_capture.hpp"

namespace tarvelon::testing {
// An error object and its Russian text made while the program loads, before any test runs; the
// load-time test below compares them with the table.
extern const Exception loadTimeUnknownError;
extern const std::string loadTimeUnknownErrorText;
} // namespace tarvelon::testing

namespace tarvelon {
namespace {

// These fail the build, not a test, if the table gains or loses a row or the invalidAttribute row
// moves.
static_assert(errorTable.size() == 12);
static_assert(std::string_view(errorTable[error_code::invalidAttribute].english) == "Invalid attribute value");

TEST(AddinErrorTable, EveryCodeHasTwoDistinctTexts)
{
    // Sets drop duplicates, so equal sizes below mean no two codes share a text in either
    // language.
    std::set<std::string> english;
    std::set<std::string> russian;
    for (const ErrorTexts& row : errorTable) {
        EXPECT_STRNE(row.english, "");
        EXPECT_STRNE(row.russian, "");
        english.insert(row.english);
        russian.insert(row.russian);
    }
    EXPECT_EQ(english.size(), errorTable.size());
    EXPECT_EQ(russian.size(), errorTable.size());
}

TEST(AddinErrorTable, TextsByCodeAndLanguage)
{
    struct Case {
        int32_t code;
        const char* english;
        const char* russian;
    };
    // Every row, as the host reads it back through GetLastError.
    const Case cases[] = {
        {0, "No errors", "Ошибок нет"},
        {1, "Incorrect command parameters", "Неверный параметер"},
        {2, "Unknown error", "Неизвестная ошибка"},
        {3, "Invalid parameter", "Неверное имя параметра"},
        {4, "Invalid device ID", "Неверный идентификатор устройства"},
        {5, "Xml parse error", "Ошибка разбора xml"},
        {6, "Io error", "Нет связи"},
        {7, "KKT error", "Ошибка ККТ"},
        {8, "No paper", "Нет бумаги"},
        {9, "Method is not supported", "Метод не поддерживается"},
        {10, "Invalid attribute value", "Неверное значение атрибута"},
        {11, "Internal driver error", "Внутренняя ошибка драйвера"},
    };
    // A row added to the table without a matching case here stops the build.
    static_assert(std::size(cases) == errorTable.size());
    for (const Case& c : cases) {
        EXPECT_STREQ(errorText(c.code, languageEnglish), c.english) << c.code;
        EXPECT_STREQ(errorText(c.code, languageRussian), c.russian) << c.code;
        // An Exception built from a bare code gets its text from the same table, so both lookups
        // must agree.
        const Exception error(c.code);
        EXPECT_EQ(error.message(languageEnglish), c.english) << c.code;
        EXPECT_EQ(error.message(languageRussian), c.russian) << c.code;
        // Only 1 is Russian; any other value reads as English.
        EXPECT_EQ(error.message(2), c.english) << c.code;
        // Negative values also fall to English, not only numbers above 1.
        EXPECT_EQ(error.message(-1), c.english) << c.code;
        EXPECT_STREQ(error.what(), c.english) << c.code;
    }
}

TEST(AddinErrorTable, ErrorObjectsBuiltAtLoadTimeSeeTheTable)
{
    EXPECT_EQ(testing::loadTimeUnknownError.code, 2);
    EXPECT_EQ(testing::loadTimeUnknownErrorText, "Неизвестная ошибка");
}

TEST(InvalidAttributeException, NamesTheAttributeInEitherLanguage)
{
    // Code 10 is invalidAttribute. The message is the table text, a space, then the attribute
    // name.
    const InvalidAttributeException error("VATRate");
    EXPECT_EQ(error.code, 10);
    EXPECT_EQ(error.attribute, "VATRate");
    EXPECT_EQ(error.message(languageEnglish), "Invalid attribute value VATRate");
    EXPECT_EQ(error.message(languageRussian), "Неверное значение атрибута VATRate");
    EXPECT_STREQ(error.what(), "Invalid attribute value VATRate");
}

TEST(KktException, DeviceCodeAndCoreTextInTheRequestedLanguage)
{
    // 0x7E is a device code, 12345 one that no table knows: both read the core's text.
    for (int32_t deviceCode : {0x7E, 12345, -1}) {
        // For 0x7E the English message is "KKT error(126: " plus the core's text plus ")". The
        // code is 7 whatever the device code, even -1.
        const KktException error(deviceCode);
        EXPECT_EQ(error.code, 7);
        EXPECT_EQ(error.deviceCode, deviceCode);
        EXPECT_EQ(error.message(languageRussian),
                  "Ошибка ККТ(" + std::to_string(deviceCode) + ": " +
                      quenor::getErrorText(deviceCode, quenor::MessagesLanguage::Russian) + ")");
        EXPECT_EQ(error.message(languageEnglish),
                  "KKT error(" + std::to_string(deviceCode) + ": " +
                      quenor::getErrorText(deviceCode, quenor::MessagesLanguage::English) + ")");
        // what() must equal the English message, not the Russian one.
        EXPECT_EQ(std::string(error.what()), error.message(languageEnglish));
    }
}

// An I/O error that says the document may exist, or the cash may have moved,
// and where to look: a cash movement makes no fiscal document, so its text
// points at the device's cash total instead.
TEST(OutcomeUnknownException, AnIoErrorThatSaysWhereToLook)
{
    using Subject = OutcomeUnknownException::Subject;
    struct Case {
        Subject subject;
        const char* english;
        const char* russian;
    };
    const Case cases[] = {
        {Subject::Document,
         "Io error: the outcome of the document is unknown, check the last fiscal document of the device",
         "Нет связи: результат документа неизвестен, проверьте последний фискальный документ ККТ"},
        {Subject::CashMovement,
         "Io error: the outcome of the cash operation is unknown, check the cash total of the device (an X report "
         "shows it) before repeating the operation",
         "Нет связи: результат внесения или выплаты неизвестен, проверьте сумму наличных в ККТ (её показывает "
         "X-отчёт), прежде чем повторять операцию"},
    };
    for (const Case& c : cases) {
        // The subject alone picks the text; the code is 6, as for a plain I/O error.
        const OutcomeUnknownException error(c.subject);
        EXPECT_EQ(error.code, 6);
        EXPECT_EQ(error.message(languageEnglish), c.english);
        EXPECT_EQ(error.message(languageRussian), c.russian);
        EXPECT_EQ(std::string(error.what()), error.message(languageEnglish));
    }
    // A default-built exception is about a document.
    EXPECT_EQ(OutcomeUnknownException().subject, Subject::Document);
}

TEST(UndeliveredDocumentException, AnInternalErrorThatNamesTheDocumentMade)
{
    struct Case {
        int64_t number;
        const char* sign;
        const char* english;
        const char* russian;
    };
    const Case cases[] = {
        {3, "2159128306",
         "Internal driver error: the document was made (fiscal document 3, fiscal sign 2159128306), but its data "
         "could not be handed over; do not repeat it",
         "Внутренняя ошибка драйвера: документ сформирован (ФД № 3, ФП 2159128306), но его данные не переданы в "
         "программу; не повторяйте его"},
        {4294967295, "",
         "Internal driver error: the document was made (fiscal document 4294967295), but its data could not be "
         "handed over; do not repeat it",
         "Внутренняя ошибка драйвера: документ сформирован (ФД № 4294967295), но его данные не переданы в "
         "программу; не повторяйте его"},
        // Numbers that could not be read back are not made up.
        {0, "17",
         "Internal driver error: the document was made, but its data could not be handed over; do not repeat it",
         "Внутренняя ошибка драйвера: документ сформирован, но его данные не переданы в программу; не повторяйте "
         "его"},
    };
    // A number of 0 drops the whole parenthesis even when a sign is given. An empty sign keeps
    // only the fiscal document number.
    for (const Case& c : cases) {
        const UndeliveredDocumentException error(c.number, c.sign);
        EXPECT_EQ(error.code, 11);
        EXPECT_EQ(error.message(languageEnglish), c.english);
        EXPECT_EQ(error.message(languageRussian), c.russian);
        EXPECT_STREQ(error.what(), c.english);
    }
}

TEST(AddinExceptions, WhatStaysEnglishAndValidAfterMessageInAnotherLanguage)
{
    const KktException kkt(0x10);
    const InvalidAttributeException attribute("MarkingCode");
    const Exception plain(error_code::noPaper);
    const OutcomeUnknownException unknown;
    const UndeliveredDocumentException undelivered(5, "123");
    // The five kinds, seen through std::exception the way a catch-all handler would see them.
    const std::exception* errors[] = {&kkt, &attribute, &plain, &unknown, &undelivered};
    for (const std::exception* error : errors) {
        // This pointer is taken before message builds the Russian text and is read again after it.
        const char* before = error->what();
        const std::string english = before;
        // If any entry were not an Exception, this cast would throw std::bad_cast and fail the
        // test.
        const auto& addinError = dynamic_cast<const Exception&>(*error);
        const std::string russian = addinError.message(languageRussian);
        // Guards that the Russian text really differs, so the checks that follow could catch
        // what() changing language.
        EXPECT_NE(russian, english);
        // The pointer taken before must still hold the English text.
        EXPECT_EQ(std::string(before), english);
        EXPECT_STREQ(error->what(), english.c_str());
        EXPECT_EQ(addinError.message(languageEnglish), english);
    }
}

TEST(ThrowInvalidAttribute, LogsThenThrowsWithTheName)
{
    // Captures what the default logger writes during this test, so the exact line can be compared.
    testing::DefaultLogCapture log;
    try {
        throwInvalidAttribute("GS1.M");
        FAIL() << "no exception";
    } catch (const InvalidAttributeException& error) {
        EXPECT_EQ(error.attribute, "GS1.M");
        EXPECT_EQ(error.code, 10);
    }
    // The log line is lower-case, names the attribute, and ends with one newline.
    EXPECT_EQ(log.text(), "error|invalid attribute value GS1.M\n");
}

TEST(AddinExceptions, CaughtAsTheBaseWithTheirCode)
{
    // Returns -100 only when raise returns without throwing. No table code is -100, so a lambda
    // that fails to throw cannot pass. An exception not derived from Exception escapes and fails
    // the test.
    auto codeOf = [](auto raise) {
        try {
            raise();
        } catch (const Exception& error) {
            return error.code;
        }
        return -100;
    };
    EXPECT_EQ(codeOf([] { throw KktException(1); }), 7);
    EXPECT_EQ(codeOf([] { throw InvalidAttributeException("x"); }), 10);
    // badDeviceId is code 4.
    EXPECT_EQ(codeOf([] { throw Exception(error_code::badDeviceId); }), 4);
    EXPECT_EQ(codeOf([] { throw OutcomeUnknownException(); }), 6);
}

} // namespace
} // namespace tarvelon
