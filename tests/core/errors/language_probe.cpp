// Prints the core language twice: once as decided from this process's start-up
// environment, once more after QUENOR_LANG has been changed to the other language
// (which must have no effect). Output: "ru ru", "en en", ...
#include <cstdio>
#include <cstdlib>

#include "core/errors/exception.hpp"

int main()
{
    const auto first = quenor::getMessagesLanguage();
    setenv("QUENOR_LANG", first == quenor::MessagesLanguage::Russian ? "en" : "ru", 1);
    const auto second = quenor::getMessagesLanguage();
    auto name = [](quenor::MessagesLanguage l) { return l == quenor::MessagesLanguage::Russian ? "ru" : "en"; };
    std::printf("%s %s\n", name(first), name(second));
    return 0;
}
