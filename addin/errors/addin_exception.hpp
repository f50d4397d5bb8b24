#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace tarvelon {

// Error codes the add-in reports to the host through GetLastError.
namespace error_code {
inline constexpr int32_t noError = 0;
inline constexpr int32_t badParameterType = 1;
inline constexpr int32_t unknownError = 2;
inline constexpr int32_t badParameterName = 3;
inline constexpr int32_t badDeviceId = 4;
inline constexpr int32_t xmlParseError = 5;
inline constexpr int32_t ioError = 6;
inline constexpr int32_t kktError = 7;
inline constexpr int32_t noPaper = 8;
inline constexpr int32_t notSupported = 9;
inline constexpr int32_t invalidAttribute = 10;
inline constexpr int32_t internalError = 11;
} // namespace error_code

// Message languages of the add-in: the same values as quenor::MessagesLanguage.
// Every function taking a language treats 1 as Russian and anything else as English.
inline constexpr int32_t languageEnglish = 0;
inline constexpr int32_t languageRussian = 1;

struct ErrorTexts {
    const char* english;
    const char* russian;
};

inline constexpr std::size_t errorCodeCount = 12;

// Indexed by error code. A constant, so that static error objects built while the
// library loads can read it whatever the order of initialisation. The texts are
// the ones integrations already know, byte for byte (the Russian text of code 1
// keeps its established spelling): host code may compare them.
inline constexpr std::array<ErrorTexts, errorCodeCount> errorTable = {{
    {"No errors", "Ошибок нет"},
    {"Incorrect command parameters", "Неверный параметер"},
    {"Unknown error", "Неизвестная ошибка"},
    {"Invalid parameter", "Неверное имя параметра"},
    {"Invalid device ID", "Неверный идентификатор устройства"},
    {"Xml parse error", "Ошибка разбора xml"},
    {"Io error", "Нет связи"},
    {"KKT error", "Ошибка ККТ"},
    {"No paper", "Нет бумаги"},
    {"Method is not supported", "Метод не поддерживается"},
    {"Invalid attribute value", "Неверное значение атрибута"},
    {"Internal driver error", "Внутренняя ошибка драйвера"},
}};

// The table text of `code` in `language`; a code outside the table reads as
// "Unknown error" in that language.
const char* errorText(int32_t code, int32_t language) noexcept;

// An error the add-in reports to the host: a code of the table above.
class Exception : public std::exception {
public:
    explicit Exception(int32_t code) noexcept : code(code) {}
    ~Exception() override = default;
    // The English message. Its storage lives as long as the exception object and
    // does not change when message() is called in another language.
    const char* what() const noexcept override;
    // The message in `language`, formatted anew on every call.
    virtual std::string message(int32_t language) const;

    int32_t code;
};

// A device result code other than 0 (error 7): "KKT error(<code>: <device text>)".
class KktException : public Exception {
public:
    explicit KktException(int32_t deviceCode);
    const char* what() const noexcept override;
    std::string message(int32_t language) const override;

    int32_t deviceCode;

private:
    std::string englishText;
};

// An XML attribute whose value cannot be used (error 10): "<table text> <attribute>".
class InvalidAttributeException : public Exception {
public:
    explicit InvalidAttributeException(std::string attribute);
    const char* what() const noexcept override;
    std::string message(int32_t language) const override;

    std::string attribute;

private:
    std::string englishText;
};

// A failed exchange after which the driver cannot tell whether the device
// made the document it was closing, or moved the cash (error 6). The text
// says so, after the table text, and where the cashier can see what
// happened: the document may exist, and repeating it could make it twice.
class OutcomeUnknownException : public Exception {
public:
    // What the unanswered command was to do.
    enum class Subject {
        // A fiscal document: the storage's last document tells.
        Document,
        // Cash put in or taken out, which makes no fiscal document: the
        // device's cash total tells.
        CashMovement,
    };

    explicit OutcomeUnknownException(Subject subject = Subject::Document);
    const char* what() const noexcept override;
    std::string message(int32_t language) const override;

    Subject subject;

private:
    std::string englishText;
};

// A document the device made whose answer never reached the host (error 11):
// the host cannot take the answer's memory, say. The text names the document
// by its fiscal number and sign, when they are known, and asks not to repeat
// it: a repeated receipt would be a second receipt.
class UndeliveredDocumentException : public Exception {
public:
    // `documentNumber` 0 and an empty `fiscalSign` are left out of the text.
    UndeliveredDocumentException(int64_t documentNumber, std::string fiscalSign);
    const char* what() const noexcept override;
    std::string message(int32_t language) const override;

    int64_t documentNumber;
    std::string fiscalSign;

private:
    std::string englishText;
};

// An error whose table text is followed by what happened, in the same
// language: "<table text>: <detail>". For outcomes the host must understand
// without the log: a parameter it gave wrongly, what a device did although
// the call failed.
class DetailedException : public Exception {
public:
    DetailedException(int32_t code, std::string englishDetail, std::string russianDetail);
    const char* what() const noexcept override;
    std::string message(int32_t language) const override;

private:
    std::string englishDetail_;
    std::string russianDetail_;
    std::string englishText_;
};

// Logs "invalid attribute value <name>" through the default logger and throws
// InvalidAttributeException for `attribute`.
[[noreturn]] void throwInvalidAttribute(std::string_view attribute);

} // namespace tarvelon
