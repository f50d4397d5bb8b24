// The user's locale as the C++ runtime sees it: LC_ALL, LC_*, LANG (and LOCPATH).
#include <locale>

#include "toolkit/platform/user_locale.hpp"

namespace ostrel {

std::string userLocaleName()
{
    // Throws std::runtime_error when the environment names a locale that is not installed.
    return std::locale("").name();
}

} // namespace ostrel
