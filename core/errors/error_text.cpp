// The driver core's message language and the texts of result codes.
#include <cctype>
#include <cstdlib>

#include "core/errors/exception.hpp"
#include "core/errors/language.hpp"
#include "core/errors/message_tables.hpp"

namespace quenor {

namespace detail {

// Builds a lookup map from a row list. When a code appears twice, emplace keeps the first row's
// text and drops the later one.
CodeTextMap makeCodeTextMap(std::span<const CodeText> rows)
{
    CodeTextMap map;
    map.reserve(rows.size());
    for (const auto& row : rows)
        map.emplace(row.code, row.text);
    return map;
}

std::optional<MessagesLanguage> languageFromSetting(const char* value)
{
    // A missing variable gives no language, so the decision falls through to the locale.
    if (value == nullptr)
        return std::nullopt;
    const std::string_view setting(value);
    // This is a substring search, so "ru" is checked before "en": "en_ru" gives Russian, and so
    // does "true", because it contains "ru".
    if (setting.find("ru") != std::string_view::npos)
        return MessagesLanguage::Russian;
    if (setting.find("en") != std::string_view::npos)
        return MessagesLanguage::English;
    return std::nullopt;
}

MessagesLanguage languageFromLocaleName(std::string_view name)
{
    // The char is cast to unsigned char because std::tolower is undefined for the negative values
    // that non-ASCII bytes take in a signed char.
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    // A name shorter than two characters, such as "r" or an empty name, gives English.
    if (name.size() >= 2 && lower(name[0]) == 'r' && lower(name[1]) == 'u')
        return MessagesLanguage::Russian;
    return MessagesLanguage::English;
}

} // namespace detail

MessagesLanguage getMessagesLanguage()
{
    // Decided once: texts of one process never switch language half-way.
    static const std::optional<MessagesLanguage> fromSetting =
        detail::languageFromSetting(std::getenv("QUENOR_LANG"));
    // A language from QUENOR_LANG wins, and then the locale is never asked. The variable is read
    // only once, so changing it later in the process has no effect.
    if (fromSetting)
        return *fromSetting;

    // The static initialiser runs this lambda once, and only when no setting gave a language.
    // Later calls reuse the result.
    static const MessagesLanguage fromLocale = [] {
        try {
            return detail::languageFromLocaleName(detail::userLocaleName());
        } catch (...) {
            // The driver is made for Russian shops: a broken locale set-up gives Russian.
            return MessagesLanguage::Russian;
        }
    }();
    return fromLocale;
}

namespace {

// Returns null for an absent code, so the caller can try the next map.
const char* findIn(const detail::CodeTextMap& map, int code)
{
    auto found = map.find(code);
    return found != map.end() ? found->second : nullptr;
}

} // namespace

const char* getErrorText(int code, MessagesLanguage language)
{
    // Only Russian has a device-result table. In English, a device result code is found only if
    // the full code list holds it; otherwise it gets "Unknown error".
    if (language == MessagesLanguage::Russian) {
        // The device's own wording first, then the fiscal storage's, then the driver's.
        static const auto deviceResults = detail::makeCodeTextMap(detail::russianDeviceResultRows());
        static const auto fiscalStorage = detail::makeCodeTextMap(detail::russianFiscalStorageRows());
        static const auto fullCodes = detail::makeCodeTextMap(detail::russianFullCodeRows());
        // The first map that holds the code wins. A code in both the device results and the full
        // list therefore gets the device's wording.
        for (const auto* map : {&deviceResults, &fiscalStorage, &fullCodes})
            if (const char* text = findIn(*map, code))
                return text;
        // Both fallbacks are string literals, so the returned pointer stays valid for the whole
        // process, as do the map texts.
        return "Неопознанная ошибка";
    }
    static const auto fiscalStorage = detail::makeCodeTextMap(detail::englishFiscalStorageRows());
    static const auto fullCodes = detail::makeCodeTextMap(detail::englishFullCodeRows());
    for (const auto* map : {&fiscalStorage, &fullCodes})
        if (const char* text = findIn(*map, code))
            return text;
    return "Unknown error";
}

} // namespace quenor
