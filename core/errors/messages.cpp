/*
 * Looks up device command names and the common message format texts. Each table is built once from
 * its fixed row list on first use. Lookups return pointers into static rows, so callers never free
 * or copy them.
 */
#include "core/errors/messages.hpp"

#include "core/errors/message_tables.hpp"

namespace quenor {

const char* getCommandName(int code, MessagesLanguage language)
{
    // Both languages hold the same (Russian) names; the language picks the fallback.
    const uint32_t key = static_cast<uint32_t>(code);
    // The code goes through uint32_t and back to the map's int32_t key. Values in the two-byte
    // range keep their value, for example 0xFF01 stays 65281.
    return tGetFromMap(
        key, [] { return detail::makeCodeTextMap(detail::commandNameRows()); },
        [] { return detail::makeCodeTextMap(detail::commandNameRows()); }, "Unknown command", "Неизвестная команда",
        language);
}

namespace detail {

const std::unordered_map<int32_t, const char*>& englishCommonMessages()
{
    static const auto table = makeCodeTextMap(englishCommonMessageRows());
    return table;
}

const std::unordered_map<int32_t, const char*>& russianCommonMessages()
{
    static const auto table = makeCodeTextMap(russianCommonMessageRows());
    return table;
}

} // namespace detail

} // namespace quenor
