/*
 * Windows builds use the Windows default, which names no file.
 */
#include "toolkit/io/ssl_socket_io.hpp"

namespace ostrel {

std::string defaultCaPath()
{
    return windowsDefaultCaPath();
}

} // namespace ostrel
