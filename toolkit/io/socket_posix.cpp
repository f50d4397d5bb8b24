#include "toolkit/io/tcp_socket_io.hpp"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>

namespace ostrel {

bool isConnectedStreamSocket(NativeSocketHandle handle, std::string& why)
{
    int type = 0;
    socklen_t length = sizeof(type);
    if (::getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (type != SOCK_STREAM) {
        why = "not a stream socket";
        return false;
    }
    sockaddr_storage peer{};
    length = sizeof(peer);
    if (::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace ostrel
