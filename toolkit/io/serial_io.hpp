#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/serial_port.hpp>

#include "toolkit/io/asio_layer.hpp"

namespace ostrel {

enum FlowControl {
    NoFlowControl = 0,
    HardwareControl = 1,
    SoftwareControl = 2,
};

enum Parity {
    NoParity = 0,
    EvenParity = 2,
    OddParity = 3,
    SpaceParity = 4,
    MarkParity = 5,
};

enum StopBits {
    OneStop = 1,
    TwoStop = 2,
    OneAndHalfStop = 3,
};

// The names under which the settings are logged; "Unknown" for other values.
const char* flowControlName(FlowControl value);
const char* parityName(Parity value);
const char* stopBitsName(StopBits value);

// The byte stream over a serial port.
class SerialIO : public ASIOLayer<boost::asio::serial_port> {
public:
    SerialIO(const std::string& port, unsigned baudrate, unsigned dataBits, StopBits stopBits, Parity parity,
             FlowControl flowControl);
    ~SerialIO() override;

    bool hasOption(const std::string& name) const override;
    int64_t getOption(const std::string& name) const override;
    void setOption(const std::string& name, int64_t value) override;

    const std::string& portName() const { return port_; }
    unsigned baudrate() const { return baudrate_; }
    unsigned dataBits() const { return dataBits_; }
    StopBits stopBits() const { return stopBits_; }
    Parity parity() const { return parity_; }
    FlowControl flowControl() const { return flowControl_; }

protected:
    bool open_impl() override;
    void close_impl() override;

private:
    void closePort();

    std::string port_;
    unsigned baudrate_;
    unsigned dataBits_;
    StopBits stopBits_;
    Parity parity_;
    FlowControl flowControl_;
};

// Port-name rules of the two platforms: the Windows one puts the device
// namespace prefix before COMn so that COM10 and above open; the POSIX one
// looks bare names up under /dev.
std::string normalizeWindowsPortName(const std::string& name);
std::string normalizePosixPortName(const std::string& name);
// The rule of this build.
std::string normalizePortName(const std::string& name);

// Sets mark or space parity on the open port by the platform's own means and
// checks that the driver kept it. False with `error` set when the platform or
// the driver cannot frame that way.
bool applyMarkSpaceParity(boost::asio::serial_port& port, Parity parity, std::string& error);

// A system error text as the log wants it: Windows reports in code page 1251.
std::string serialErrorText(const std::string& text);

// Names of the machine's serial ports.
std::vector<std::string> getComPorts();
#if defined(QUENOR_WINDOWS)
// The ports the registry lists under Hardware\DeviceMap\SerialComm.
std::vector<std::string> getWindowsComPorts();
#else
// The serial ports that have a driver, from "/sys/class/tty/": other drivers'
// ports first, then the 8250 ports that report a UART.
std::vector<std::string> getLinuxComPorts();
// Whether the device at `path` reports a UART (TIOCGSERIAL with a port type).
bool reportsUart(const std::string& path);
// The same over another class folder (ending in '/') and device folder, asking
// `uartProbe` about the 8250 ports.
std::vector<std::string> listLinuxComPorts(const std::string& ttyClassDir, const std::string& devDir,
                                           bool (*uartProbe)(const std::string& path) = reportsUart);
#endif

} // namespace ostrel
