#pragma once

// Localised texts of the driver core apart from error codes: device command names
// and the common messages (configuration, tag and money texts).

#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "core/errors/exception.hpp"

namespace quenor {

enum class FmtMessage : int {
    CantConvert = 1,               // "can't convert `{}` to {}"
    NoConfigKey = 2,               // "no `{}` config key"
    BadBaudrate = 3,               // "Bad baudrate `{}`"
    UsingDefault = 4,              // "Using default `{}`"
    BadPort = 5,                   // "Empty/bad port value `{}`"
    BadTimeout = 6,                // "Empty/bad timeout value `{}`"
    NotImplemented = 7,            // "Not implemented"
    NotSupported = 8,              // "Not supported"
    UnknownTag = 9,                // "Unknown tag {}"
    InvalidProperty = 10,          // "Invalid property {}"
    InvalidBmpFile = 11,           // "Invalid bmp file: {}"
    ConnectionNotEstablished = 12, // "Connection not established"
    BadByteTimeout = 13,           // "Empty/bad byte_timeout value `{}`"
    Money = 14,                    // "{}.{:02d}": whole units and hundredths
    FirmwareWorkaround = 15,       // "Firmware bug workaround: {}"
};

// Text of `key` in `language` from a pair of lazily built tables, or the default
// text of that language when the table has no such key. Each instance keeps one
// map per language, built on its first use in that language; builders must
// therefore be distinct types (lambdas or function objects), because two bare
// function pointers of one signature would share — and confuse — their maps.
template <typename Key, typename EnglishBuilder, typename RussianBuilder>
const char* tGetFromMap(const Key& key, EnglishBuilder englishBuilder, RussianBuilder russianBuilder,
                        const char* englishDefault, const char* russianDefault, MessagesLanguage language)
{
    static_assert(!std::is_pointer_v<EnglishBuilder> && !std::is_pointer_v<RussianBuilder>,
                  "pass the table builders as lambdas or function objects");
    if (language == MessagesLanguage::Russian) {
        static const auto russian = russianBuilder();
        auto found = russian.find(static_cast<typename std::remove_cvref_t<decltype(russian)>::key_type>(key));
        return found != russian.end() ? found->second : russianDefault;
    }
    static const auto english = englishBuilder();
    auto found = english.find(static_cast<typename std::remove_cvref_t<decltype(english)>::key_type>(key));
    return found != english.end() ? found->second : englishDefault;
}

// Name of a device command (a two-byte code as first byte * 256 + second byte);
// "Unknown command" / "Неизвестная команда" for codes the driver does not know.
const char* getCommandName(int code, MessagesLanguage language);

namespace detail {
// The common message tables, built once on first use.
const std::unordered_map<int32_t, const char*>& englishCommonMessages();
const std::unordered_map<int32_t, const char*>& russianCommonMessages();
}

struct Localizer {
    // The message's text in `language` with the arguments put in its placeholders.
    // Never throws on a bad message value or on arguments that do not fit the text:
    // the caller is usually already reporting a problem, so it gets the plain text
    // ("Unknown error" / "Неопознанная ошибка" for a message the tables lack).
    template <typename... Args>
    static std::string getCommonMessage(FmtMessage message, MessagesLanguage language, Args... args)
    {
        const bool russian = language == MessagesLanguage::Russian;
        const auto& table = russian ? detail::russianCommonMessages() : detail::englishCommonMessages();
        auto found = table.find(static_cast<int32_t>(message));
        if (found == table.end())
            return russian ? "Неопознанная ошибка" : "Unknown error";
        try {
            return fmt::format(fmt::runtime(found->second), args...);
        } catch (const fmt::format_error&) {
            return found->second;
        }
    }
};

} // namespace quenor
