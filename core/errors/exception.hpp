#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace quenor {

enum class MessagesLanguage : int { English = 0, Russian = 1 };

// The message language of the driver core, decided once per process.
MessagesLanguage getMessagesLanguage();

// Text of a device result, fiscal-storage or driver code; a static UTF-8 string,
// never null. Any language value other than Russian is treated as English.
const char* getErrorText(int code, MessagesLanguage language);

// Every error the driver core raises: an integer code and a UTF-8 text.
class Exception : public std::exception {
public:
    Exception(int code, std::string message) : code(code), message(std::move(message)) {}
    ~Exception() override = default;
    const char* what() const noexcept override { return message.c_str(); }

    int32_t code;
    std::string message;
};

// A device (or driver) result code with its text in the core's language.
class BadCommandResultException : public Exception {
public:
    explicit BadCommandResultException(int code)
        : Exception(code, getErrorText(code, getMessagesLanguage())) {}

protected:
    BadCommandResultException(int code, std::string message) : Exception(code, std::move(message)) {}
};

// A value that does not fit its field or does not convert: always code -9.
class OutOfRangeException : public BadCommandResultException {
public:
    explicit OutOfRangeException(std::string message) : BadCommandResultException(-9, std::move(message)) {}
};

class LogicException : public Exception {
public:
    LogicException(int code, std::string message) : Exception(code, std::move(message)) {}
};

} // namespace quenor
