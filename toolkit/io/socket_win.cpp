/*
 * Winsock form of the check that an adopted handle is a connected stream socket, with error texts
 * taken from WSAGetLastError.
 */
#include "toolkit/io/tcp_socket_io.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace ostrel {

namespace {

std::string lastSocketError()
{
    return boost::system::error_code(::WSAGetLastError(), boost::system::system_category()).message();
}

} // namespace

bool isConnectedStreamSocket(NativeSocketHandle handle, std::string& why)
{
    int type = 0;
    int length = sizeof(type);
    // Winsock takes the option buffer as char* and the length as int, where POSIX uses socklen_t.
    if (::getsockopt(handle, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) != 0) {
        why = lastSocketError();
        return false;
    }
    if (type != SOCK_STREAM) {
        why = "not a stream socket";
        return false;
    }
    sockaddr_storage peer{};
    length = sizeof(peer);
    if (::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        why = lastSocketError();
        return false;
    }
    return true;
}

} // namespace ostrel
