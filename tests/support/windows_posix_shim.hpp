#pragma once

// Force-included into every test of the windows flavour (cmake/testing.cmake), so
// tests can set their process environment the POSIX way. The C runtime keeps no
// empty variables: setting an empty value removes the variable there.

#if defined(_WIN32)

#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite)
{
    if (overwrite == 0 && getenv(name) != nullptr)
        return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name)
{
    return _putenv_s(name, "") == 0 ? 0 : -1;
}

#endif
