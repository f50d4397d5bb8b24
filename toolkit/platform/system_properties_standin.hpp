#pragma once

// What tests set of the system-property stand-in. Exists only in the Linux build
// of the Android flavour, in the stand-in library that the add-in and the tests
// share.

#include <string>

namespace android_standin {

// A property set here wins over the process environment, where
// QUENOR_STANDIN_PROP_<name with '.' as '_'> serves child processes.
void setSystemProperty(const std::string& name, const std::string& value);
void clearSystemProperty(const std::string& name);

} // namespace android_standin
