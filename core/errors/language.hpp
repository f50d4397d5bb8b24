#pragma once

// The pieces of the message-language decision, kept apart so that each rule can
// be checked without touching the process environment.

#include <optional>
#include <string>
#include <string_view>

#include "core/errors/exception.hpp"
#include "toolkit/platform/user_locale.hpp"

namespace quenor::detail {

// The language named by a QUENOR_LANG value: "ru" anywhere gives Russian, else
// "en" anywhere gives English (both case-sensitive); anything else, or no value,
// leaves the decision to the user's locale.
std::optional<MessagesLanguage> languageFromSetting(const char* value);

// Russian when the lower-cased locale name begins with "ru" ("ru_RU.UTF-8",
// "ru-RU", "Russian_Russia.1251"), otherwise English.
MessagesLanguage languageFromLocaleName(std::string_view name);

using ostrel::userLocaleName;

} // namespace quenor::detail
