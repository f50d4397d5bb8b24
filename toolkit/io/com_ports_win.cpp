/*
 * Lists the serial ports the registry's SERIALCOMM device map names, for Windows builds. Each
 * value of that key holds one port name as a string; the names are collected in enumeration order,
 * and getComPorts hands the list on unchanged. A key that cannot be opened gives an empty list.
 */
#include "toolkit/io/serial_io.hpp"

#include <cstring>

#include <windows.h>

namespace ostrel {

std::vector<std::string> getWindowsComPorts()
{
    std::vector<std::string> ports;
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Hardware\\DeviceMap\\SerialComm", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return ports;
    }
    // Values are enumerated by index until ERROR_NO_MORE_ITEMS; any other error ends the list
    // early, keeping the names already found.
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD nameLength = sizeof(name);
        BYTE data[256];
        DWORD dataLength = sizeof(data);
        DWORD type = 0;
        const LONG result = ::RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data, &dataLength);
        if (result == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (result == ERROR_MORE_DATA) {
            // A value too long for the buffers is skipped.
            continue;
        }
        if (result != ERROR_SUCCESS) {
            break;
        }
        // Only string values carry a port name; values of any other type are passed over.
        if (type != REG_SZ) {
            continue;
        }
        const char* text = reinterpret_cast<const char*>(data);
        // Stored data need not end in a terminator, so the name stops at the first NUL or at
        // dataLength: "COM3\0" with a length of 5 gives "COM3".
        const void* nul = std::memchr(text, '\0', dataLength);
        ports.emplace_back(text, nul ? static_cast<const char*>(nul) - text : dataLength);
    }
    ::RegCloseKey(key);
    return ports;
}

std::vector<std::string> getComPorts()
{
    return getWindowsComPorts();
}

} // namespace ostrel
