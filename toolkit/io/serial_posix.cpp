/*
 * POSIX side of the serial layer. Names go under /dev, error texts pass unchanged, and
 * bytesWaiting asks the driver through FIONREAD. Mark or space parity is written into termios with
 * CMSPAR, then read back to confirm the driver kept it.
 */
#include "toolkit/io/serial_posix.hpp"

#include <cerrno>
#include <cstring>

#include <sys/ioctl.h>

namespace ostrel {

std::string normalizePortName(const std::string& name)
{
    return normalizePosixPortName(name);
}

std::string serialErrorText(const std::string& text)
{
    return text;
}

std::size_t bytesWaiting(boost::asio::serial_port& port, boost::system::error_code& ec)
{
    int waiting = 0;
    // On failure ec carries errno and the count is 0; a negative count from the driver is also
    // reported as 0.
    if (::ioctl(port.native_handle(), FIONREAD, &waiting) != 0) {
        ec.assign(errno, boost::system::system_category());
        return 0;
    }
    ec.clear();
    return waiting > 0 ? static_cast<std::size_t>(waiting) : 0;
}

bool setMarkSpaceFlags(termios& settings, Parity parity)
{
#if defined(CMSPAR)
    // With CMSPAR the parity bit is constant: PARODD makes it 1 (mark), its
    // absence 0 (space).
    settings.c_cflag |= PARENB | CMSPAR;
    if (parity == MarkParity) {
        settings.c_cflag |= PARODD;
    } else {
        settings.c_cflag &= ~static_cast<tcflag_t>(PARODD);
    }
    // INPCK turns input parity checking on. With IGNPAR and PARMRK cleared, a byte with a wrong
    // parity bit is neither dropped nor prefixed with marker bytes.
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNPAR | PARMRK);
    settings.c_iflag |= INPCK;
    // True only for mark or space.
    return parity == MarkParity || parity == SpaceParity;
#else
    (void)settings;
    (void)parity;
    return false;
#endif
}

bool hasMarkSpaceFlags(const termios& settings, Parity parity)
{
#if defined(CMSPAR)
    // Mark wants PARENB|CMSPAR|PARODD; space wants PARENB|CMSPAR with PARODD clear. Other c_cflag
    // bits are masked out of the comparison.
    const tcflag_t wanted = PARENB | CMSPAR | (parity == MarkParity ? PARODD : 0);
    return (settings.c_cflag & (PARENB | CMSPAR | PARODD)) == wanted;
#else
    (void)settings;
    (void)parity;
    return false;
#endif
}

bool applyMarkSpaceParity(boost::asio::serial_port& port, Parity parity, std::string& error)
{
    // The whole termios is read, modified and written back, so the baud rate and other settings
    // made through Asio stay as they are.
    const int fd = port.native_handle();
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        error = std::string("unable to read port settings: ") + std::strerror(errno);
        return false;
    }
    if (!setMarkSpaceFlags(settings, parity)) {
        error = std::string(parityName(parity)) + " is not supported on this system";
        return false;
    }
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        error = std::string("unable to set ") + parityName(parity) + ": " + std::strerror(errno);
        return false;
    }
    // Drivers that cannot frame with a constant parity bit drop the flags
    // without an error; only reading them back tells.
    termios applied{};
    // A failed read-back also counts as unsupported.
    if (::tcgetattr(fd, &applied) != 0 || !hasMarkSpaceFlags(applied, parity)) {
        error = std::string(parityName(parity)) + " is not supported by the port driver";
        return false;
    }
    return true;
}

} // namespace ostrel
