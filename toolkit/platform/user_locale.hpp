#pragma once

#include <string>

namespace ostrel {

// Name of the user's preferred locale as the platform reports it; throws when
// the platform cannot give one. One implementation per platform.
std::string userLocaleName();

} // namespace ostrel
