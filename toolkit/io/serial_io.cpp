/*
 * Serial-port byte stream on Asio. The constructor normalizes the port name and stores the line
 * settings. open_impl opens the port and applies baud rate, parity, stop bits, flow control and
 * character size in turn, and close_impl closes it. Mark and space parity, which Asio cannot
 * express, go through the platform's applyMarkSpaceParity after the Asio options. Errors are
 * caught, logged through errorText and turned into a false result rather than thrown, and the name
 * helpers render the enum settings for that log.
 */
#include "toolkit/io/serial_io.hpp"

#include <exception>

#include <fmt/format.h>

#include "toolkit/log/logging.hpp"

namespace ostrel {

namespace {

// Boost appends the source location to a system error's text; the log wants
// the operation and the system's words only.
std::string errorText(const std::exception& e)
{
    // Only system errors get trimmed. For "open: Access is denied [location]" the last " [" starts
    // the cut, leaving "open: Access is denied"; a text that does not end in ']' stays whole.
    std::string text = e.what();
    if (dynamic_cast<const boost::system::system_error*>(&e)) {
        const auto location = text.rfind(" [");
        if (location != std::string::npos && text.back() == ']') {
            text.erase(location);
        }
    }
    // The platform then recodes the text: from code page 1251 to UTF-8 on Windows, unchanged on
    // POSIX.
    return serialErrorText(text);
}

} // namespace

const char* flowControlName(FlowControl value)
{
    switch (value) {
    case NoFlowControl: return "NoFlowControl";
    case HardwareControl: return "HardwareControl";
    case SoftwareControl: return "SoftwareControl";
    }
    // Reached for a value outside the enumerators, such as one cast from a stored integer; the
    // other two name helpers behave the same.
    return "Unknown";
}

const char* parityName(Parity value)
{
    switch (value) {
    case NoParity: return "NoParity";
    case EvenParity: return "EvenParity";
    case OddParity: return "OddParity";
    case SpaceParity: return "SpaceParity";
    case MarkParity: return "MarkParity";
    }
    return "Unknown";
}

const char* stopBitsName(StopBits value)
{
    switch (value) {
    case OneStop: return "OneStop";
    case TwoStop: return "TwoStop";
    case OneAndHalfStop: return "OneAndHalfStop";
    }
    return "Unknown";
}

std::string normalizeWindowsPortName(const std::string& name)
{
    // "COM12" becomes \\.\COM12. The match is case-sensitive, so "com3" passes through unchanged,
    // as does any name not starting with COM.
    if (name.size() >= 3 && name.find("COM") == 0) {
        return "\\\\.\\" + name;
    }
    return name;
}

std::string normalizePosixPortName(const std::string& name)
{
    // Absolute and explicitly relative paths are kept; a bare "ttyUSB0" becomes "/dev/ttyUSB0".
    if (name.starts_with("/") || name.starts_with("./") || name.starts_with("../")) {
        return name;
    }
    return "/dev/" + name;
}

// The port name is normalized once here, so portName() reports the form that open_impl passes to
// the system. Each instance logs under a name holding its own address.
SerialIO::SerialIO(const std::string& port, unsigned baudrate, unsigned dataBits, StopBits stopBits, Parity parity,
                   FlowControl flowControl)
    : ASIOLayer(getLogger(fmt::format("SerialIO_{}", static_cast<const void*>(this))),
                (logFlags() & log_flag::noDumpMerge) == 0),
      port_(normalizePortName(port)),
      baudrate_(baudrate),
      dataBits_(dataBits),
      stopBits_(stopBits),
      parity_(parity),
      flowControl_(flowControl)
{
}

SerialIO::~SerialIO()
{
    // Closes through the base before the port member is destroyed.
    close();
}

bool SerialIO::hasOption(const std::string& name) const
{
    // Only the baud rate can be changed at run time; getOption answers 0 for every other name.
    return name == "baudrate";
}

int64_t SerialIO::getOption(const std::string& name) const
{
    return name == "baudrate" ? static_cast<int64_t>(baudrate_) : 0;
}

void SerialIO::setOption(const std::string& name, int64_t value)
{
    logger()->info("set option {} = {}", name, value);
    if (name != "baudrate") {
        logger()->error("unknown option {}", name);
        return;
    }
    // The rate is stored before it is applied. Even when the port is not open and set_option
    // throws, the next open_impl uses the new value.
    baudrate_ = static_cast<unsigned>(value);
    try {
        stream_.set_option(boost::asio::serial_port_base::baud_rate(baudrate_));
    } catch (const std::exception& e) {
        logger()->error("{}", errorText(e));
    }
}

bool SerialIO::open_impl()
{
    using base = boost::asio::serial_port_base;
    logger()->info("port: {}, baudrate: {}, stop bits: {}, parity {}, flow control: {}", port_, baudrate_,
                   stopBitsName(stopBits_), parityName(parity_), flowControlName(flowControl_));
    try {
        // Options can be set only on an open port, so open comes first. Any failure from here on
        // throws and lands in the catch below.
        stream_.open(port_);
        stream_.set_option(base::baud_rate(baudrate_));
        switch (parity_) {
        case EvenParity: stream_.set_option(base::parity(base::parity::even)); break;
        case OddParity: stream_.set_option(base::parity(base::parity::odd)); break;
        // NoParity lands here, and so do mark and space, which start without parity and are set
        // natively further down.
        default: stream_.set_option(base::parity(base::parity::none)); break;
        }
        switch (stopBits_) {
        case TwoStop: stream_.set_option(base::stop_bits(base::stop_bits::two)); break;
        case OneAndHalfStop: stream_.set_option(base::stop_bits(base::stop_bits::onepointfive)); break;
        default: stream_.set_option(base::stop_bits(base::stop_bits::one)); break;
        }
        switch (flowControl_) {
        case HardwareControl: stream_.set_option(base::flow_control(base::flow_control::hardware)); break;
        case SoftwareControl: stream_.set_option(base::flow_control(base::flow_control::software)); break;
        default: stream_.set_option(base::flow_control(base::flow_control::none)); break;
        }
        // dataBits_ goes to Asio as given; a size the driver refuses throws like any other option.
        stream_.set_option(base::character_size(dataBits_));
        // Asio knows no mark or space parity; opening without parity instead
        // would garble every frame, so these are set natively or refused.
        if (parity_ == SpaceParity || parity_ == MarkParity) {
            std::string error;
            // This must follow the Asio parity option above, which would otherwise overwrite the
            // native setting.
            if (!applyMarkSpaceParity(stream_, parity_, error)) {
                logger()->error("{}", error);
                closePort();
                return false;
            }
        }
        return true;
    } catch (const std::exception& e) {
        logger()->error("{}", errorText(e));
    }
    // A port left open here would make the next open of this layer fail.
    closePort();
    return false;
}

void SerialIO::close_impl()
{
    try {
        // The throwing close is used so a failure is logged; closePort below is the silent variant
        // for paths that already report failure.
        stream_.close();
    } catch (const std::exception& e) {
        logger()->error("{}", errorText(e));
    }
}

void SerialIO::closePort()
{
    // The error is ignored because the callers are already returning false.
    boost::system::error_code ignored;
    stream_.close(ignored);
}

} // namespace ostrel
