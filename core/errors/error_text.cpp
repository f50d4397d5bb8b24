// Placeholder until the message tables land: every code gets the fallback text.
#include "core/errors/exception.hpp"

namespace quenor {

MessagesLanguage getMessagesLanguage() { return MessagesLanguage::Russian; }

const char* getErrorText(int, MessagesLanguage language)
{
    return language == MessagesLanguage::Russian ? "Неопознанная ошибка" : "Unknown error";
}

} // namespace quenor
