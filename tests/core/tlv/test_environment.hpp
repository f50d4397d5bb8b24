#pragma once

#include <cstdlib>

namespace quenor::tlv::testing {

// Sets a variable of this process's environment, before anything has read it.
inline void setEnvironment(const char* name, const char* value)
{
#if defined(_WIN32)
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

} // namespace quenor::tlv::testing
