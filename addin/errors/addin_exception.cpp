/*
 * Builds the add-in's error messages in English or Russian. errorText looks up a code in
 * errorTable and falls back to the "unknown error" row for any code outside it. Each subclass
 * formats its English text once, in its constructor, and keeps it, so what() returns storage that
 * lives as long as the exception. message() formats anew in whatever language is asked. The
 * constructor and message() share one formatter per class, so the two texts always match.
 */
#include "addin/errors/addin_exception.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/errors/exception.hpp"

namespace tarvelon {

const char* errorText(int32_t code, int32_t language) noexcept
{
    // A negative code, or one of 12 and above, reads the row of code 2: code 42 gives "Unknown
    // error".
    if (code < 0 || static_cast<std::size_t>(code) >= errorTable.size())
        code = error_code::unknownError;
    const ErrorTexts& row = errorTable[static_cast<std::size_t>(code)];
    // Any language other than 1 gets the English text.
    return language == languageRussian ? row.russian : row.english;
}

// The base text points into the constant table, so it needs no stored string.
const char* Exception::what() const noexcept { return errorText(code, languageEnglish); }

std::string Exception::message(int32_t language) const { return errorText(code, language); }

namespace {

// The same rule as in the table: only 1 means Russian.
quenor::MessagesLanguage coreLanguage(int32_t language)
{
    return language == languageRussian ? quenor::MessagesLanguage::Russian : quenor::MessagesLanguage::English;
}

std::string formatKktMessage(int32_t deviceCode, int32_t language)
{
    // The table text of error 7, followed by the core's text for the device code: device code 5
    // gives "KKT error(5: <core text>)".
    return fmt::format("{}({}: {})", errorText(error_code::kktError, language), deviceCode,
                       quenor::getErrorText(deviceCode, coreLanguage(language)));
}

std::string formatAttributeMessage(const std::string& attribute, int32_t language)
{
    return fmt::format("{} {}", errorText(error_code::invalidAttribute, language), attribute);
}

std::string formatOutcomeUnknownMessage(OutcomeUnknownException::Subject subject, int32_t language)
{
    const bool russian = language == languageRussian;
    const char* detail = nullptr;
    // Any subject other than CashMovement gets the document text.
    if (subject == OutcomeUnknownException::Subject::CashMovement) {
        detail = russian ? "результат внесения или выплаты неизвестен, проверьте сумму наличных в ККТ "
                           "(её показывает X-отчёт), прежде чем повторять операцию"
                         : "the outcome of the cash operation is unknown, check the cash total of the device "
                           "(an X report shows it) before repeating the operation";
    } else {
        detail = russian ? "результат документа неизвестен, проверьте последний фискальный документ ККТ"
                         : "the outcome of the document is unknown, check the last fiscal document of the device";
    }
    return fmt::format("{}: {}", errorText(error_code::ioError, language), detail);
}

std::string formatUndeliveredMessage(int64_t documentNumber, const std::string& fiscalSign, int32_t language)
{
    const bool russian = language == languageRussian;
    std::string which;
    // A number of 0 leaves out the whole parenthesis, including a known sign. Number 1234 with
    // sign "567" gives " (fiscal document 1234, fiscal sign 567)".
    if (documentNumber != 0) {
        which = fmt::format(" ({} {}", russian ? "ФД №" : "fiscal document", documentNumber);
        if (!fiscalSign.empty()) {
            which += fmt::format(", {} {}", russian ? "ФП" : "fiscal sign", fiscalSign);
        }
        which += ")";
    }
    if (russian) {
        return fmt::format("{}: документ сформирован{}, но его данные не переданы в программу; не повторяйте его",
                           errorText(error_code::internalError, language), which);
    }
    return fmt::format("{}: the document was made{}, but its data could not be handed over; do not repeat it",
                       errorText(error_code::internalError, language), which);
}

} // namespace

// The English text is formatted here, where throwing is allowed, because what() is noexcept and
// must return storage that outlives the call.
KktException::KktException(int32_t deviceCode)
    : Exception(error_code::kktError), deviceCode(deviceCode),
      englishText(formatKktMessage(deviceCode, languageEnglish))
{
}

const char* KktException::what() const noexcept { return englishText.c_str(); }

std::string KktException::message(int32_t language) const { return formatKktMessage(deviceCode, language); }

// Members are initialised in declaration order, and attribute comes before englishText. The
// formatter therefore reads the member, not the parameter that was moved from.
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

OutcomeUnknownException::OutcomeUnknownException(Subject subject)
    : Exception(error_code::ioError), subject(subject),
      englishText(formatOutcomeUnknownMessage(subject, languageEnglish))
{
}

const char* OutcomeUnknownException::what() const noexcept { return englishText.c_str(); }

std::string OutcomeUnknownException::message(int32_t language) const
{
    return formatOutcomeUnknownMessage(subject, language);
}

// As above, documentNumber and fiscalSign are set before englishText and are read through this.
UndeliveredDocumentException::UndeliveredDocumentException(int64_t documentNumber, std::string fiscalSign)
    : Exception(error_code::internalError), documentNumber(documentNumber), fiscalSign(std::move(fiscalSign)),
      englishText(formatUndeliveredMessage(this->documentNumber, this->fiscalSign, languageEnglish))
{
}

const char* UndeliveredDocumentException::what() const noexcept { return englishText.c_str(); }

std::string UndeliveredDocumentException::message(int32_t language) const
{
    return formatUndeliveredMessage(documentNumber, fiscalSign, language);
}

// The qualified call binds to this class's message(). The detail members are declared before
// englishText_, so they are already set when it runs.
DetailedException::DetailedException(int32_t code, std::string englishDetail, std::string russianDetail)
    : Exception(code), englishDetail_(std::move(englishDetail)), russianDetail_(std::move(russianDetail)),
      englishText_(DetailedException::message(languageEnglish))
{
}

const char* DetailedException::what() const noexcept { return englishText_.c_str(); }

std::string DetailedException::message(int32_t language) const
{
    const bool russian = language == languageRussian;
    return fmt::format("{}: {}", errorText(code, language), russian ? russianDetail_ : englishDetail_);
}

void throwInvalidAttribute(std::string_view attribute)
{
    // The attribute is logged before the throw, so the log keeps it even if the caller reports
    // only the code.
    spdlog::default_logger_raw()->error("invalid attribute value {}", attribute);
    throw InvalidAttributeException(std::string(attribute));
}

} // namespace tarvelon
