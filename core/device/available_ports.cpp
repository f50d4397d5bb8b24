#include "core/device/device_context.hpp"
#include "toolkit/io/serial_io.hpp"

namespace quenor {

// Kept apart so that only programs offering the port list link the platform's list.
std::vector<std::string> DeviceContext::availablePorts() { return ostrel::getComPorts(); }

} // namespace quenor
