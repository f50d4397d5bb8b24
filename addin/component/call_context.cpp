/*
 * Keeps each component's outcome and language. setError stores a code and a text in the current
 * language for GetLastError and logs them to the default logger. setLang picks the language from a
 * locale name, and facade hands out the driver that Init creates.
 */
#include "addin/component/call_context.hpp"

#include <spdlog/spdlog.h>

namespace tarvelon {

const Exception noErrorException(error_code::noError);
const Exception unknownErrorException(error_code::unknownError);

void CallContext::setError(const Exception& error)
{
    lastErrorCode = error.code;
    lastErrorText = error.message(language);
    spdlog::default_logger_raw()->error("setError {} {}", lastErrorCode, lastErrorText);
}

void CallContext::setError(const std::string& text)
{
    // The text of an error raised below the add-in has no language of the
    // component's: the table text in that language goes first.
    lastErrorCode = error_code::internalError;
    // For a lower-level message "timeout", the stored text is the table text of internalError in
    // the current language, followed by ": timeout".
    lastErrorText = errorText(error_code::internalError, language);
    lastErrorText += ": ";
    lastErrorText += text;
    spdlog::default_logger_raw()->error("setError {} {}", lastErrorCode, lastErrorText);
}

void CallContext::setLang(std::string_view locale)
{
    // Lowering covers ASCII letters only: "RU_ru" and "ru" choose Russian, while "r" and "en_US"
    // choose English.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const bool russian = locale.size() >= 2 && lower(locale[0]) == 'r' && lower(locale[1]) == 'u';
    language = russian ? languageRussian : languageEnglish;
    spdlog::default_logger_raw()->info("set lang [{}]", russian ? "ru" : "en");
}

Drv1C& CallContext::facade()
{
    if (!driver) {
        throw DetailedException(error_code::internalError, "the component is not initialised: Init was not called",
                                "компонента не инициализирована: не вызван Init");
    }
    return *driver;
}

} // namespace tarvelon
