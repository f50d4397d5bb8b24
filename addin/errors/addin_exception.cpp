#include "addin/errors/addin_exception.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/errors/exception.hpp"

namespace tarvelon {

const char* errorText(int32_t code, int32_t language) noexcept
{
    if (code < 0 || static_cast<std::size_t>(code) >= errorTable.size())
        code = error_code::unknownError;
    const ErrorTexts& row = errorTable[static_cast<std::size_t>(code)];
    return language == languageRussian ? row.russian : row.english;
}

const char* Exception::what() const noexcept { return errorText(code, languageEnglish); }

std::string Exception::message(int32_t language) const { return errorText(code, language); }

namespace {

quenor::MessagesLanguage coreLanguage(int32_t language)
{
    return language == languageRussian ? quenor::MessagesLanguage::Russian : quenor::MessagesLanguage::English;
}

std::string formatKktMessage(int32_t deviceCode, int32_t language)
{
    return fmt::format("{}({}: {})", errorText(error_code::kktError, language), deviceCode,
                       quenor::getErrorText(deviceCode, coreLanguage(language)));
}

std::string formatAttributeMessage(const std::string& attribute, int32_t language)
{
    return fmt::format("{} {}", errorText(error_code::invalidAttribute, language), attribute);
}

std::string formatOutcomeUnknownMessage(int32_t language)
{
    return fmt::format("{}: {}", errorText(error_code::ioError, language),
                       language == languageRussian
                           ? "результат документа неизвестен, проверьте последний фискальный документ ККТ"
                           : "the outcome of the document is unknown, check the last fiscal document of the device");
}

} // namespace

KktException::KktException(int32_t deviceCode)
    : Exception(error_code::kktError), deviceCode(deviceCode),
      englishText(formatKktMessage(deviceCode, languageEnglish))
{
}

const char* KktException::what() const noexcept { return englishText.c_str(); }

std::string KktException::message(int32_t language) const { return formatKktMessage(deviceCode, language); }

InvalidAttributeException::InvalidAttributeException(std::string attribute)
    : Exception(error_code::invalidAttribute), attribute(std::move(attribute)),
      englishText(formatAttributeMessage(this->attribute, languageEnglish))
{
}

const char* InvalidAttributeException::what() const noexcept { return englishText.c_str(); }

std::string InvalidAttributeException::message(int32_t language) const
{
    return formatAttributeMessage(attribute, language);
}

OutcomeUnknownException::OutcomeUnknownException()
    : Exception(error_code::ioError), englishText(formatOutcomeUnknownMessage(languageEnglish))
{
}

const char* OutcomeUnknownException::what() const noexcept { return englishText.c_str(); }

std::string OutcomeUnknownException::message(int32_t language) const
{
    return formatOutcomeUnknownMessage(language);
}

void throwInvalidAttribute(std::string_view attribute)
{
    spdlog::default_logger_raw()->error("invalid attribute value {}", attribute);
    throw InvalidAttributeException(std::string(attribute));
}

} // namespace tarvelon
