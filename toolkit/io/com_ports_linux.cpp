// The serial ports of a Linux machine, from the kernel's tty class in sysfs.
#include "toolkit/io/serial_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "toolkit/log/logging.hpp"

namespace ostrel {
namespace {

std::string readLink(const std::string& path)
{
    char target[1024];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof(target) - 1);
    if (length <= 0)
        return {};
    return std::string(target, static_cast<std::size_t>(length));
}

// An 8250 entry is listed for every legacy port the kernel reserves; only the
// ones that report a UART are real. Kernels from 6.5 on bind those ports to
// the serial core's "port" driver instead of "serial8250".
bool is8250Driver(const std::string& driver) { return driver == "serial8250" || driver == "port"; }

} // namespace

bool reportsUart(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    serial_struct info{};
    const bool uart = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != 0;
    ::close(fd);
    return uart;
}

std::vector<std::string> listLinuxComPorts(const std::string& ttyClassDir, const std::string& devDir,
                                           bool (*uartProbe)(const std::string& path))
{
    static const auto log = [] {
        auto logger = getLogger("getLinuxComPorts");
        logger->set_level(spdlog::level::debug);
        return logger;
    }();

    std::vector<std::string> ports;
    dirent** entries = nullptr;
    const int count = ::scandir(ttyClassDir.c_str(), &entries, nullptr, nullptr);
    if (count < 0) {
        log->error("scandir fail: {}", std::strerror(errno));
        return ports;
    }
    std::vector<std::string> candidates8250;
    for (int i = count - 1; i >= 0; --i) {
        const std::string name = entries[i]->d_name;
        std::free(entries[i]);
        if (std::strcmp(name.c_str(), "..") <= 0)
            continue;
        const std::string classEntry = ttyClassDir + name;
        struct stat info{};
        if (::lstat((classEntry + "/device").c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            continue;
        const std::string driverTarget = readLink(classEntry + "/device/driver");
        if (driverTarget.empty())
            continue;
        const std::string driver = driverTarget.substr(driverTarget.rfind('/') + 1);
        if (driver.empty())
            continue;
        const std::string port = devDir + classEntry.substr(classEntry.rfind('/') + 1);
        if (is8250Driver(driver))
            candidates8250.push_back(port);
        else
            ports.push_back(port);
    }
    std::free(entries);
    for (const auto& port : candidates8250) {
        if (uartProbe(port))
            ports.push_back(port);
    }
    return ports;
}

std::vector<std::string> getLinuxComPorts() { return listLinuxComPorts("/sys/class/tty/", "/dev/"); }

} // namespace ostrel
