// The facade object: settings, the connection URI built from them, the
// registry of open devices, the result check and the raw device command.
#include "addin/facade/drv1c.hpp"

#include <cctype>
#include <limits>
#include <stdexcept>

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/rfc/ipv4_address_rule.hpp>
#include <fmt/format.h>

#include "addin/errors/addin_exception.hpp"
#include "core/errors/exception.hpp"
#include "toolkit/log/logging.hpp"

namespace tarvelon {

namespace {

constexpr std::size_t deviceBuckets = 8;

bool isUnreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

void appendPercentEncoded(std::string& out, char c)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 0xF]);
}

// Every byte of `text` outside the URI's unreserved characters (and `kept`)
// as %XX, so that no setting can end the host, start the query or add a key.
std::string percentEncode(std::string_view text, std::string_view kept = {})
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (isUnreserved(c) || kept.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            appendPercentEncoded(out, c);
        }
    }
    return out;
}

// A host written into the URI. Boost.URL (1.81) reads a host that begins with
// an IPv4 address as that address and the rest as a path ("2.28.8.7.680" would
// name 2.28.8.7, another device): such a host gets its first character
// percent-encoded, which no address begins with. A whole address stays as is.
std::string uriHost(std::string_view name)
{
    std::string encoded = percentEncode(name);
    const char* position = encoded.data();
    const char* const end = position + encoded.size();
    if (boost::urls::grammar::parse(position, end, boost::urls::ipv4_address_rule) && position != end) {
        std::string out;
        appendPercentEncoded(out, encoded.front());
        return out + encoded.substr(1);
    }
    return encoded;
}

bool isIpv6Address(std::string_view text) { return static_cast<bool>(boost::urls::parse_ipv6_address(text)); }

// A TCP host: an IPv6 address goes in brackets, any other name is encoded.
std::string tcpHost(const std::string& address)
{
    if (address.size() > 2 && address.front() == '[' && address.back() == ']' &&
        isIpv6Address(std::string_view(address).substr(1, address.size() - 2))) {
        return address;
    }
    if (isIpv6Address(address)) {
        return "[" + address + "]";
    }
    return uriHost(address);
}

// A serial port: a device path stays a path ("serial:///dev/ttyS0"), any
// other name becomes the host.
std::string serialTarget(const std::string& port)
{
    if (!port.empty() && port.front() == '/') {
        return percentEncode(port, "/");
    }
    return uriHost(port);
}

std::string encodeBase64(const std::vector<uint8_t>& bytes)
{
    using namespace boost::archive::iterators;
    using Encoder = base64_from_binary<transform_width<std::vector<uint8_t>::const_iterator, 6, 8>>;
    std::string text(Encoder(bytes.begin()), Encoder(bytes.end()));
    text.append((4 - text.size() % 4) % 4, '=');
    return text;
}

[[noreturn]] void throwBadDeviceId() { throw Exception(error_code::badDeviceId); }

} // namespace

int32_t deviceIdNumber(std::string_view deviceId)
{
    const std::optional<int32_t> id = parseInt32(deviceId);
    if (!id) {
        throwInvalidAttribute("DeviceID");
    }
    return *id;
}

bool isLoggableSetting(std::string_view name)
{
    static constexpr std::string_view loggable[] = {
        "EquipmentType", "IPAddress", "ComNumber", "FullConnectionURI", "BluetoothAddress", "ProtocolType",
        "ConnectionType", "Baudrate",  "Timeout",   "TCPPort",           "T1F14",            "AutoOpenShift",
        "SyncTime",
    };
    for (const std::string_view setting : loggable) {
        if (name == setting) {
            return true;
        }
    }
    return false;
}

uint32_t nonNegativeInt32(std::string_view text, std::string_view attribute)
{
    const int32_t value = toInt32(text);
    if (value < 0) {
        throwInvalidAttribute(attribute);
    }
    return static_cast<uint32_t>(value);
}

bool parseBoolText(std::string_view text)
{
    if (text == "true") {
        return true;
    }
    if (text == "false") {
        return false;
    }
    return toInt32(text) != 0;
}

Drv1C::Drv1C(void* connection, std::shared_ptr<FacadeClock> clock)
    : logger(ostrel::getLogger(fmt::format("Drv1C_{}", static_cast<const void*>(this)))), connection(connection),
      clock(clock ? std::move(clock) : std::make_shared<FacadeClock>()),
      printModeRestores(logger, PrintModeRestores::defaultStorePath())
{
    devices.max_load_factor(1.0F);
    devices.rehash(deviceBuckets);
    kmSessions.max_load_factor(1.0F);
    kmSessions.rehash(deviceBuckets);
    logger->info("one_s version: {} standard {}.{}", version, standardMajor, standardMinor);
}

Drv1C::~Drv1C() = default;

void Drv1C::setParameter(const std::string& name, const std::string& value)
{
    if (name == "EquipmentType") {
        return;
    }
    if (name == "IPAddress") {
        settings_.IPAddress = value;
    } else if (name == "ComNumber") {
        settings_.ComNumber = value;
    } else if (name == "FullConnectionURI") {
        settings_.FullConnectionURI = value;
    } else if (name == "BluetoothAddress") {
        settings_.BluetoothAddress = value;
    } else if (name == "ProtocolType") {
        settings_.ProtocolType = toInt32(value);
    } else if (name == "ConnectionType") {
        settings_.ConnectionType = toInt32(value);
    } else if (name == "Baudrate") {
        settings_.Baudrate = toInt32(value);
    } else if (name == "Timeout") {
        settings_.Timeout = toInt32(value);
    } else if (name == "TCPPort") {
        settings_.TCPPort = toInt32(value);
    } else if (name == "AdminPassword") {
        settings_.AdminPassword = toInt32(value);
    } else if (name == "T1F14") {
        settings_.T1F14 = static_cast<uint8_t>(toInt32(value));
    } else if (name == "AutoOpenShift") {
        settings_.AutoOpenShift = parseBoolText(value);
    } else if (name == "SyncTime") {
        settings_.SyncTime = parseBoolText(value);
    } else {
        logger->error("SetParameter: invalid parameter name '{}'", name);
        throw Exception(error_code::badParameterName);
    }
}

void Drv1C::setParameter(const std::string& name, int32_t value)
{
    if (name == "ProtocolType") {
        settings_.ProtocolType = value;
    } else if (name == "ConnectionType") {
        settings_.ConnectionType = value;
    } else if (name == "Baudrate") {
        settings_.Baudrate = value;
    } else if (name == "Timeout") {
        settings_.Timeout = value;
    } else if (name == "TCPPort") {
        settings_.TCPPort = value;
    } else if (name == "AdminPassword") {
        settings_.AdminPassword = value;
    } else if (name == "T1F14") {
        settings_.T1F14 = static_cast<uint8_t>(value);
    } else {
        logger->error("SetParameter: invalid parameter name '{}'", name);
        throw Exception(error_code::badParameterName);
    }
}

void Drv1C::setParameter(const std::string& name, bool value)
{
    if (name == "SyncTime") {
        settings_.SyncTime = value;
    } else if (name == "AutoOpenShift") {
        settings_.AutoOpenShift = value;
    } else {
        logger->error("SetParameter: invalid parameter name '{}'", name);
        throw Exception(error_code::badParameterName);
    }
}

std::string Drv1C::makeConnectionUri() const
{
    if (settings_.ConnectionType == fullUriConnection) {
        return settings_.FullConnectionURI;
    }
    // Opening a port and resolving a host end a name at its first NUL, so that
    // "COM3<NUL>x" would open COM3: such a name is refused. (A Bluetooth
    // address reaches Java whole, which refuses what is no address.)
    const auto checked = [this](const std::string& value, std::string_view setting) -> const std::string& {
        if (value.find('\0') != std::string::npos) {
            logger->error("{} holds a NUL character", setting);
            throwInvalidAttribute(setting);
        }
        return value;
    };
    std::string scheme;
    std::string target;
    switch (settings_.ConnectionType) {
    case serialConnection:
        scheme = "serial";
        target = serialTarget(checked(settings_.ComNumber, "ComNumber"));
        break;
    case tcpConnection:
        scheme = "tcp";
        target = fmt::format("{}:{}", tcpHost(checked(settings_.IPAddress, "IPAddress")), settings_.TCPPort);
        break;
    case bluetoothConnection:
        scheme = "btserial";
        target = uriHost(settings_.BluetoothAddress);
        break;
    default:
        break;
    }
    std::string uri = fmt::format("{}://{}?timeout={}&protocol={}", scheme, target, settings_.Timeout,
                                  settings_.ProtocolType == 1 ? "v2" : "v1");
    if (settings_.ConnectionType == serialConnection) {
        if (settings_.Baudrate < 0 || static_cast<std::size_t>(settings_.Baudrate) >= baudRates.size()) {
            logger->error("Baudrate {} names no baud rate (0 to {})", settings_.Baudrate, baudRates.size() - 1);
            throwInvalidAttribute("Baudrate");
        }
        uri += fmt::format("&baudrate={}", baudRates[static_cast<std::size_t>(settings_.Baudrate)]);
    }
    return uri;
}

std::string Drv1C::connectionTarget() const
{
    switch (settings_.ConnectionType) {
    case serialConnection:
        return settings_.ComNumber;
    case tcpConnection:
        return fmt::format("{}:{}", settings_.IPAddress, settings_.TCPPort);
    case bluetoothConnection:
        return settings_.BluetoothAddress;
    case fullUriConnection: {
        // The address, not the settings of the query.
        const std::string& uri = settings_.FullConnectionURI;
        return uri.substr(0, uri.find('?'));
    }
    default:
        return {};
    }
}

void Drv1C::connect(quenor::OrletFiscalPrinter& printer)
{
    const quenor::BaseResponse reply = printer.nativePrinter()->open();
    if (reply.result == 0) {
        return;
    }
    // The host's error names the device it could not reach: the reason
    // (a name that does not resolve, a refused or silent connection) is in
    // the log, the setting to look at is in the text.
    const std::string target = connectionTarget();
    logger->error("kkt error {} : {}", reply.result,
                  quenor::getErrorText(reply.result, quenor::MessagesLanguage::Russian));
    logger->error("no connection to the device at {}", target);
    throw DetailedException(error_code::ioError, fmt::format("the device at {} cannot be reached", target),
                            fmt::format("ККТ по адресу {} недоступна", target));
}

std::string Drv1C::open()
{
    logger->info("Drv1C::open");
    std::string uri = makeConnectionUri();
    auto printer = quenor::OrletFiscalPrinter::createFromURI(uri);
    connect(*printer);
    printer->setAdminPassword(settings_.AdminPassword);
    printer->setOperatorPassword(settings_.AdminPassword);

    const int32_t id = nextDeviceId;
    printModeRestores.attach(*printer, uri);
    // A print mode an earlier operation (of this process or one before it)
    // could not set back goes back now, before the host asks for anything.
    printModeRestores.restore(*printer);
    devices.emplace(id, std::move(printer));
    kmSessions.try_emplace(id, KmSession{});
    ++nextDeviceId;
    return std::to_string(id);
}

bool Drv1C::close(const std::string& deviceId)
{
    const int32_t id = deviceIdNumber(deviceId);
    const auto device = devices.find(id);
    if (device == devices.end()) {
        throwBadDeviceId();
    }
    printModeRestores.restore(*device->second);
    device->second->nativePrinter()->close();
    printModeRestores.detach(*device->second);
    devices.erase(device);
    lastKmResult.erase(id);

    const auto session = kmSessions.find(id);
    if (session == kmSessions.end()) {
        throwBadDeviceId();
    }
    kmSessions.erase(session);
    return true;
}

quenor::OrletFiscalPrinter& Drv1C::getDevice(const std::string& deviceId)
{
    const auto device = devices.find(deviceIdNumber(deviceId));
    if (device == devices.end()) {
        throwBadDeviceId();
    }
    return *device->second;
}

void Drv1C::checkResult(quenor::OrletFiscalPrinter& printer, const quenor::BaseResponse& reply)
{
    const int32_t result = reply.result;
    if (result == 0) {
        return;
    }
    logger->error("kkt error {} : {}", result, quenor::getErrorText(result, quenor::MessagesLanguage::Russian));
    // The device's own description is a bonus: it is asked only of a device
    // that answered and whose properties are known, and it never stands in the
    // way of the error itself.
    try {
        const quenor::DeviceProperties& properties = printer.loadedProperties();
        if (result > 0 && properties.isLoaded(quenor::DeviceProperties::modelParametersLoaded) &&
            properties.supportsErrorDescription()) {
            logger->error("kkt detailed error: {}", printer.describeLastError(result));
        }
    } catch (...) {
    }
    if (result == -1) {
        throw Exception(error_code::ioError);
    }
    throw KktException(result);
}

std::string Drv1C::orletDeviceIOControl(const std::string& deviceId, const std::string& command)
{
    logger->info("Drv1C::orletDeviceIOControl");
    quenor::OrletFiscalPrinter& printer = getDevice(deviceId);
    const std::optional<ByteString> decoded = decodeBase64Attribute(command);
    if (!decoded) {
        throw std::invalid_argument("invalid base64 text");
    }
    const std::vector<uint8_t> bytes(decoded->begin(), decoded->end());
    // The bytes carry the operator's password: only the code and the length are logged.
    if (!bytes.empty()) {
        const unsigned code = bytes[0] == 0xFF && bytes.size() > 1 ? 0xFF00U | bytes[1] : bytes[0];
        logger->info("raw command {:02X}, {} bytes", code, bytes.size());
    }
    const auto reply = printer.nativePrinter()->protocolRider(bytes.data(), bytes.data() + bytes.size());
    checkResult(printer, reply);
    return encodeBase64(reply.data);
}

} // namespace tarvelon
