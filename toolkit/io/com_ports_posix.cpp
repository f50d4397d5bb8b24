/*
 * Answers getComPorts with the Linux sysfs scan of serial ports.
 */
#include "toolkit/io/serial_io.hpp"

namespace ostrel {

std::vector<std::string> getComPorts()
{
    return getLinuxComPorts();
}

} // namespace ostrel
