// The user's locale on Windows. The C++ runtime of MinGW knows only the "C" locale,
// so the name comes from the system: the user default locale name ("ru-RU"), or
// failing that the C runtime's answer for the user's locale ("Russian_Russia.1251").
#include <windows.h>

#include <clocale>
#include <stdexcept>

#include "toolkit/platform/user_locale.hpp"

namespace ostrel {

namespace {

std::string narrowAscii(const wchar_t* text)
{
    std::string result;
    for (; *text != L'\0'; ++text)
        result.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    return result;
}

// The host process owns the C locale, so it is put back right after the query.
std::string crtUserLocaleName()
{
    const char* current = std::setlocale(LC_ALL, nullptr);
    const std::string previous = current != nullptr ? current : "C";
    const char* user = std::setlocale(LC_ALL, "");
    std::string name = user != nullptr ? user : "";
    std::setlocale(LC_ALL, previous.c_str());
    if (name.empty())
        throw std::runtime_error("the user's locale is not available");
    return name;
}

} // namespace

std::string userLocaleName()
{
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) > 0 && name[0] != L'\0')
        return narrowAscii(name);
    return crtUserLocaleName();
}

} // namespace ostrel
