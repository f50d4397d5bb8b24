// Settings from anywhere in the connection URI: whatever a port name, a host
// or a Bluetooth address holds, the URI parses, the byte-stream factory reads
// the setting back whole, and the query holds the facade's keys only; a port
// name or a host with a NUL is refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "addin/errors/addin_exception.hpp"
#include "addin/facade/drv1c.hpp"
#include "fuzz/xml/quiet_logger.hpp"
#include "toolkit/io/uri_factory.hpp"
#include "toolkit/log/logging.hpp"

namespace {

void discard(int, const char*, std::size_t, const char*, std::size_t) {}

void require(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ostrel::setLogRecordCallback(&discard);
    // A refused setting is logged through the default logger.
    useQuietDefaultLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static tarvelon::Drv1C driver(nullptr);
    if (size == 0) {
        return 0;
    }
    // The first byte picks the connection type, the rest is the setting.
    const int32_t type = data[0] % 3;
    const std::string setting(reinterpret_cast<const char*>(data + 1), size - 1);
    driver.setParameter("ConnectionType", type);
    driver.setParameter("ComNumber", setting);
    driver.setParameter("IPAddress", setting);
    driver.setParameter("BluetoothAddress", setting);

    std::string text;
    try {
        text = driver.makeConnectionUri();
    } catch (const tarvelon::InvalidAttributeException&) {
        // A port name or a host with a NUL, which the system calls would cut.
        require(type != tarvelon::Drv1C::bluetoothConnection && setting.find('\0') != std::string::npos);
        return 0;
    }
    // Read as the byte-stream factory reads it.
    const auto uri = ostrel::uri::parseConnectionUri(text);
    require(static_cast<bool>(uri));
    if (type == tarvelon::Drv1C::tcpConnection) {
        const auto [host, port] = ostrel::uri::getUriHostPort(*uri);
        const bool bracketed = setting.size() > 2 && setting.front() == '[' && setting.back() == ']' &&
                               host == setting.substr(1, setting.size() - 2);
        require(host == setting || bracketed);
        require(port == tarvelon::Drv1C::defaultTcpPort);
    } else if (!setting.empty()) {
        require(ostrel::uri::getUriTarget(*uri) == setting);
    }
    require(ostrel::uri::getUriParam(*uri, "timeout") == std::to_string(driver.settings().Timeout));
    require(ostrel::uri::getUriParam(*uri, "protocol") == "v1");
    require(!uri->has_fragment());
    return 0;
}
