// The facade's settings, the connection URI built from them, and an Open that
// cannot reach its device. No simulator: these run in every flavour.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "tests/addin/facade/facade_fixture.hpp"
#include "toolkit/io/io_layer.hpp"
#include "toolkit/io/serial_io.hpp"
#include "toolkit/io/tcp_socket_io.hpp"
#include "toolkit/io/uri_factory.hpp"

namespace {

using facadetest::LogLines;
using facadetest::Outcome;
using facadetest::outcomeOf;
using tarvelon::Drv1C;
namespace code = tarvelon::error_code;

TEST(Facade, StartsWithThePageDefaults)
{
    // Cleared first because constructing a driver writes the version line, which must be counted
    // exactly once for this one driver.
    LogLines::clear();
    Drv1C driver(nullptr);
    EXPECT_EQ(driver.settings().ProtocolType, 0);
    EXPECT_EQ(driver.settings().ConnectionType, 0);
    EXPECT_EQ(driver.settings().T1F14, 1);
    EXPECT_FALSE(driver.settings().AutoOpenShift);
    EXPECT_FALSE(driver.settings().SyncTime);
    // A new driver has handed out no open ids, so the next one is 1 and no device is open.
    EXPECT_EQ(driver.nextOpenId(), 1);
    EXPECT_EQ(driver.settings().TCPPort, 7778);
    EXPECT_EQ(driver.settings().Baudrate, 1);
    EXPECT_EQ(driver.settings().Timeout, 10000);
    EXPECT_EQ(driver.settings().AdminPassword, 30);
    EXPECT_EQ(driver.openDeviceCount(), 0u);
    // The constructor logs one version line.
    EXPECT_EQ(LogLines::count("one_s version: 1.2.14.228 standard 4.1"), 1u);
}

// One SetParameter call: the value in the form the host's variant has.
struct SettingCase {
    // Passed to setParameter as written; names are case-sensitive, as the "timeout" row shows.
    const char* name;
    // The alternative held here picks which setParameter overload std::visit calls.
    std::variant<std::string, int32_t, bool> value;
    // The expected error code and message; a default-built Outcome means the call succeeded.
    Outcome outcome;
    // Reads the setting back (as text) after the call.
    std::function<std::string(const Drv1C&)> stored;
    // What stored returns after the call. For a refused call this is the default, showing that
    // nothing changed.
    std::string expected;
};

// Booleans passed here are promoted to int, so true reads back as "1".
std::string text(int32_t v) { return std::to_string(v); }

TEST(Facade, SettingsTable)
{
    const auto timeout = [](const Drv1C& d) { return text(d.settings().Timeout); };
    const auto autoOpen = [](const Drv1C& d) { return text(d.settings().AutoOpenShift); };
    const auto syncTime = [](const Drv1C& d) { return text(d.settings().SyncTime); };
    const auto t1f14 = [](const Drv1C& d) { return text(d.settings().T1F14); };
    const auto ip = [](const Drv1C& d) { return d.settings().IPAddress; };
    const auto password = [](const Drv1C& d) { return text(d.settings().AdminPassword); };
    // Joins every text setting with the timeout. A call that changes nothing reads back as the
    // empty strings plus "10000".
    const auto nothing = [](const Drv1C& d) {
        const Drv1C::Settings& stored = d.settings();
        return stored.IPAddress + stored.ComNumber + stored.FullConnectionURI + stored.BluetoothAddress +
               text(stored.Timeout);
    };
    const Outcome ok{};
    // A known name given a value of the wrong type is reported as a bad name too, as EquipmentType
    // with an int and Timeout with a bool show.
    const Outcome badName{code::badParameterName, ""};
    // The messages toInt32 throws for text with no number and for a number beyond int32.
    const Outcome invalid{code::internalError, "invalid stoi argument"};
    const Outcome outOfRange{code::internalError, "stoi argument out of range"};
    // Worked rows: "2147483648" is one past the int32 maximum, so it is refused and Timeout stays
    // 10000. For a boolean, the text "true" or "false" is taken as it is; other text is parsed as
    // an integer, so "2" gives true and "True" fails. T1F14 wraps modulo 256: 256 gives 0 and -1
    // gives 255. EquipmentType accepts text but stores none of the listed fields.
    const std::vector<SettingCase> cases = {
        {"EquipmentType", std::string("ККТ"), ok, nothing, "10000"},
        {"EquipmentType", 1, badName, nothing, "10000"},
        {"Timeout", std::string("15000"), ok, timeout, "15000"},
        {"Timeout", 15000, ok, timeout, "15000"},
        {"Timeout", std::string("abc"), invalid, timeout, "10000"},
        {"Timeout", std::string("2147483648"), outOfRange, timeout, "10000"},
        {"Timeout", true, badName, timeout, "10000"},
        {"timeout", 15000, badName, timeout, "10000"},
        {"AutoOpenShift", std::string("2"), ok, autoOpen, "1"},
        {"AutoOpenShift", std::string("true"), ok, autoOpen, "1"},
        {"AutoOpenShift", std::string("True"), invalid, autoOpen, "0"},
        {"AutoOpenShift", 1, badName, autoOpen, "0"},
        {"AutoOpenShift", true, ok, autoOpen, "1"},
        {"SyncTime", true, ok, syncTime, "1"},
        {"SyncTime", std::string("0"), ok, syncTime, "0"},
        {"SyncTime", std::string("false"), ok, syncTime, "0"},
        {"T1F14", 256, ok, t1f14, "0"},
        {"T1F14", std::string("255"), ok, t1f14, "255"},
        {"T1F14", std::string("-1"), ok, t1f14, "255"},
        {"T1F14", false, badName, t1f14, "1"},
        {"IPAddress", std::string("10.0.0.5"), ok, ip, "10.0.0.5"},
        {"IPAddress", 10, badName, ip, ""},
        {"AdminPassword", std::string(" 42x"), ok, password, "42"},
        {"AdminPassword", -7, ok, password, "-7"},
        {"NoSuchSetting", std::string("1"), badName, nothing, "10000"},
    };
    // A new driver and a cleared log for each case, so earlier rows leave no settings or log lines
    // behind.
    for (const auto& c : cases) {
        Drv1C driver(nullptr);
        LogLines::clear();
        const Outcome outcome = outcomeOf([&] {
            // Calls the setParameter overload for the type the case holds; any thrown error is
            // turned into an Outcome.
            std::visit([&](const auto& value) { driver.setParameter(c.name, value); }, c.value);
        });
        EXPECT_EQ(outcome, c.outcome) << c.name;
        EXPECT_EQ(c.stored(driver), c.expected) << c.name;
        // Each bad-name refusal writes exactly one log line naming the parameter.
        if (c.outcome.code == code::badParameterName) {
            EXPECT_EQ(LogLines::count(std::string("SetParameter: invalid parameter name '") + c.name + "'"), 1u)
                << c.name;
        }
    }
}

TEST(Facade, ToInt32ReadsLikeTheStandardConversion)
{
    struct Case {
        const char* text;
        std::variant<int32_t, const char*> result;
    };
    // Within int32, toInt32 reads like std::stoi: leading whitespace and one sign are allowed,
    // trailing text is ignored and leading zeros are fine. -2147483647 - 1 writes the int32
    // minimum without a literal that overflows before negation.
    const Case cases[] = {
        {"1", 1},
        {" 1x", 1},
        {"\t+7", 7},
        {"-5 apples", -5},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"00000000000000000000042", 42},
        {"2147483648", "stoi argument out of range"},
        {"-2147483649", "stoi argument out of range"},
        {"99999999999999999999999", "stoi argument out of range"},
        {"", "invalid stoi argument"},
        {"x1", "invalid stoi argument"},
        {"-", "invalid stoi argument"},
        {"+-1", "invalid stoi argument"},
        {"  ", "invalid stoi argument"},
    };
    for (const auto& c : cases) {
        if (std::holds_alternative<int32_t>(c.result)) {
            EXPECT_EQ(tarvelon::toInt32(c.text), std::get<int32_t>(c.result)) << c.text;
        } else {
            // Failures arrive as internalError carrying the stoi-style message.
            EXPECT_EQ(outcomeOf([&] { tarvelon::toInt32(c.text); }),
                      (Outcome{code::internalError, std::get<const char*>(c.result)}))
                << c.text;
        }
    }
}

struct UriCase {
    const char* name;
    int32_t type;
    const char* target; // ComNumber, IPAddress, BluetoothAddress or FullConnectionURI by type
    int32_t protocol;
    int32_t baudrate;
    // The exact text makeConnectionUri must return.
    const char* uri;
};

// Sets all four target settings to the same text, so whichever one ConnectionType selects gets it.
// Timeout and TCPPort are fixed so the expected URIs stay predictable.
std::unique_ptr<Drv1C> driverFor(const UriCase& c)
{
    auto driver = std::make_unique<Drv1C>(nullptr);
    driver->setParameter("ConnectionType", c.type);
    driver->setParameter("ProtocolType", c.protocol);
    driver->setParameter("Baudrate", c.baudrate);
    driver->setParameter("Timeout", 10000);
    driver->setParameter("TCPPort", 7778);
    driver->setParameter("ComNumber", c.target);
    driver->setParameter("IPAddress", c.target);
    driver->setParameter("BluetoothAddress", c.target);
    driver->setParameter("FullConnectionURI", c.target);
    return driver;
}

// Baudrate indexes map 0 to 2400, 1 to 4800, 2 to 9600 and 6 to 115200; protocol 0 is v1 and 1 is
// v2. Reserved characters in a name are percent-encoded. In the name that begins with an IPv4
// address, the leading 2 is written as %32. TCP has no baudrate and brackets IPv6 once. Type 255
// passes FullConnectionURI unchanged with nothing appended. The unknown type 7 gets an empty
// scheme and target.
const UriCase uriCases[] = {
    {"serial port name", 0, "COM3", 0, 6, "serial://COM3?timeout=10000&protocol=v1&baudrate=115200"},
    {"serial device path", 0, "/dev/ttyUSB0", 1, 0, "serial:///dev/ttyUSB0?timeout=10000&protocol=v2&baudrate=2400"},
    {"serial Windows device name", 0, "\\\\.\\COM10", 0, 2,
     "serial://%5C%5C.%5CCOM10?timeout=10000&protocol=v1&baudrate=9600"},
    {"serial name with query characters", 0, "COM1?protocol=v2&baudrate=1#x", 0, 1,
     "serial://COM1%3Fprotocol%3Dv2%26baudrate%3D1%23x?timeout=10000&protocol=v1&baudrate=4800"},
    {"serial name that begins with an IPv4 address", 0, "2.28.8.7.680", 0, 1,
     "serial://%32.28.8.7.680?timeout=10000&protocol=v1&baudrate=4800"},
    {"tcp host", 1, "kkt.local", 1, 1, "tcp://kkt.local:7778?timeout=10000&protocol=v2"},
    {"tcp IPv4", 1, "192.0.2.7", 0, 1, "tcp://192.0.2.7:7778?timeout=10000&protocol=v1"},
    {"tcp IPv6", 1, "::1", 0, 1, "tcp://[::1]:7778?timeout=10000&protocol=v1"},
    {"tcp IPv6 in brackets", 1, "[2001:db8::7]", 0, 1, "tcp://[2001:db8::7]:7778?timeout=10000&protocol=v1"},
    {"tcp host with a fragment", 1, "h#frag", 0, 1, "tcp://h%23frag:7778?timeout=10000&protocol=v1"},
    {"bluetooth", 2, "00:11:22:AA:BB:CC", 0, 9, "btserial://00%3A11%3A22%3AAA%3ABB%3ACC?timeout=10000&protocol=v1"},
    {"full URI", 255, "tcp://h:7778?timeout=45000", 1, 9, "tcp://h:7778?timeout=45000"},
    {"unknown type", 7, "COM3", 0, 9, "://?timeout=10000&protocol=v1"},
    {"tcp ignores the baud rate", 1, "h", 0, 7, "tcp://h:7778?timeout=10000&protocol=v1"},
};

TEST(ConnectionUri, Table)
{
    // Each row builds its own driver.
    for (const auto& c : uriCases) {
        EXPECT_EQ(driverFor(c)->makeConnectionUri(), c.uri) << c.name;
    }
}

// What the byte-stream factory reads back from the URI: the setting whole, and
// only the keys the facade wrote.
TEST(ConnectionUri, SettingsReachTheByteStreamWhole)
{
    struct Case {
        int32_t type;
        const char* target;
    };
    const Case cases[] = {
        {0, "COM3"},
        {0, "/dev/ttyUSB0"},
        {0, "\\\\.\\COM10"},
        {0, "COM1?protocol=v2&baudrate=1#x"},
        {0, "порт 1"},
        {1, "kkt.local"},
        {1, "::1"},
        {1, "h&protocol=v2"},
        {2, "00:11:22:AA:BB:CC"},
        {2, "0011 22AABBCC"},
    };
    for (const auto& c : cases) {
        // The placeholder name, protocol 0 and baudrate index 1 leave only type and target
        // varying.
        const std::string text = driverFor({"", c.type, c.target, 0, 1, ""})->makeConnectionUri();
        // Boost.URL parses the text independently of the facade, and the factory's helpers then
        // read it back.
        const auto parsed = boost::urls::parse_uri(text);
        ASSERT_TRUE(parsed) << text;
        const std::string expected = std::string(c.target) == "::1" ? "::1" : c.target;
        if (c.type == 1) {
            // For TCP, host and port are read together; 7778 comes from the TCPPort set in
            // driverFor.
            EXPECT_EQ(ostrel::uri::getUriHostPort(*parsed).first, expected) << text;
            EXPECT_EQ(ostrel::uri::getUriHostPort(*parsed).second, 7778) << text;
        } else {
            EXPECT_EQ(ostrel::uri::getUriTarget(*parsed), expected) << text;
        }
        // Names such as "h&protocol=v2" must not add or override keys. protocol stays v1 from
        // ProtocolType 0, and timeout stays 10000.
        EXPECT_EQ(ostrel::uri::getUriParam(*parsed, "protocol"), "v1") << text;
        EXPECT_EQ(ostrel::uri::getUriParam(*parsed, "timeout"), "10000") << text;
        // A '#' inside a name is encoded, so no fragment appears.
        EXPECT_FALSE(parsed->has_fragment()) << text;
    }
}

// Whatever a port name, a host or a Bluetooth address holds, the byte stream
// the factory builds from the URI gets exactly that name: no part of it turns
// into another host, a path, a port or a query key.
TEST(ConnectionUri, TheByteStreamGetsExactlyTheName)
{
    const std::string names[] = {
        "COM3", "\\\\.\\COM10", "/dev/ttyUSB0", "ttyS0", "", " COM3 ", "COM 3", "порт 1",
        // Dots and IPv4 addresses, whole and as the start of a longer name.
        "2.28.8.7.680", "192.0.2.7", "1.2.3.4x", "1.2.3.4-", "1.2.3.4.", "1.2.3.04", "0.0.0.0.0", "255.255.255.255.1",
        "1.2.3.4:5", "1.2.3.4:5x", "1.2.3.4/x", "kkt.local", ".", "..", "a..b", ".hidden",
        // IPv6 addresses, bare and in brackets, and brackets around other things.
        "::1", "[::1]", "[2001:db8::7]", "fe80::1%eth0", "[1.2.3.4]", "[", "]",
        // Characters that end a host or start another part of the URI.
        "user@host", "@", "a:b", ":", "100%", "%41", "%", "a/b", "//server/share", "/dev/../x", "/",
        "COM1?protocol=v2&baudrate=1#x", "#", "a+b", "a;b=c", "00:11:22:AA:BB:CC", "0011 22AABBCC",
    };
    for (const auto& name : names) {
        // Each name is tried under all three transports.
        for (const int32_t type : {Drv1C::serialConnection, Drv1C::tcpConnection, Drv1C::bluetoothConnection}) {
            // Built with an empty target; the three name settings are then set directly so each
            // transport takes the same text.
            const auto driver = driverFor({"", type, "", 0, 1, ""});
            driver->setParameter("ComNumber", name);
            driver->setParameter("IPAddress", name);
            driver->setParameter("BluetoothAddress", name);
            const std::string uri = driver->makeConnectionUri();
            // The factory builds the real layer, and dynamic_cast checks that the expected
            // transport came out.
            const auto layer = ostrel::IoLayer::createFromURI(uri);
            if (type == Drv1C::serialConnection) {
                const auto* serial = dynamic_cast<const ostrel::SerialIO*>(layer.get());
                ASSERT_NE(serial, nullptr) << uri;
                // The port in the form this build names ports in.
                EXPECT_EQ(serial->portName(), ostrel::normalizePortName(name)) << uri;
            } else if (type == Drv1C::tcpConnection) {
                const auto* tcp = dynamic_cast<const ostrel::TcpSocketIO*>(layer.get());
                ASSERT_NE(tcp, nullptr) << uri;
                // Bracketed IPv6 names reach the TCP layer without their brackets; every other
                // name arrives unchanged.
                const bool bracketedIpv6 = name == "[::1]" || name == "[2001:db8::7]";
                EXPECT_EQ(tcp->host(), bracketedIpv6 ? name.substr(1, name.size() - 2) : name) << uri;
                // defaultTcpPort matches the 7778 driverFor sets.
                EXPECT_EQ(tcp->port(), Drv1C::defaultTcpPort) << uri;
            } else {
                // The Android build's factory hands the host to the Bluetooth layer.
                const auto parsed = ostrel::uri::parseConnectionUri(uri);
                ASSERT_TRUE(parsed) << uri;
                // The parsed host is compared with the name as given.
                EXPECT_EQ(parsed->host_address(), name) << uri;
            }
        }
    }
}

// Opening a port or resolving a host ends the name at its first NUL: "COM3",
// a NUL and anything would open COM3. Such a name is refused before anything
// is built.
TEST(ConnectionUri, ANameWithANulIsRefused)
{
    // The explicit length of 6 keeps the NUL and the x; a literal alone would end at the NUL.
    const std::string withNul("COM3\0x", 6);
    // Each pair gives a transport and the setting it reads its name from. The setting name is also
    // the expected error message.
    for (const auto& [type, setting] : {std::pair{Drv1C::serialConnection, "ComNumber"},
                                        std::pair{Drv1C::tcpConnection, "IPAddress"}}) {
        const auto driver = driverFor({"", type, "", 0, 1, ""});
        driver->setParameter(setting, withNul);
        // makeConnectionUri and open both refuse the name with invalidAttribute, naming the
        // setting.
        EXPECT_EQ(outcomeOf([&] { driver->makeConnectionUri(); }), (Outcome{code::invalidAttribute, setting}))
            << setting;
        EXPECT_EQ(outcomeOf([&] { driver->open(); }), (Outcome{code::invalidAttribute, setting})) << setting;
        // The refusal comes before an id is taken, so the next id is still 1.
        EXPECT_EQ(driver->nextOpenId(), 1);
    }
}

TEST(ConnectionUri, BaudRateIndexOutsideTheTableIsRefused)
{
    // The table has seven rates, indexes 0 to 6, so 7 is one past the end; -1 and 1000 are outside
    // it as well.
    for (const int32_t index : {7, -1, 1000}) {
        const auto driver = driverFor({"", 0, "COM3", 0, index, ""});
        EXPECT_EQ(outcomeOf([&] { driver->makeConnectionUri(); }), (Outcome{code::invalidAttribute, "Baudrate"}))
            << index;
        EXPECT_EQ(outcomeOf([&] { driver->open(); }), (Outcome{code::invalidAttribute, "Baudrate"})) << index;
        EXPECT_EQ(driver->nextOpenId(), 1);
    }
}

// A device that cannot be reached is an I/O error, whatever the transport, and
// costs no id.
TEST(Open, UnreachableDeviceIsAnIoError)
{
    struct Case {
        const char* name;
        int32_t type;
        const char* target;
    };
    const Case cases[] = {
        {"closed tcp port", 1, "127.0.0.1"},
        {"missing serial port", 0, "/dev/quenor-no-such-port"},
        {"bluetooth without a bluetooth layer", 2, "00:11:22:AA:BB:CC"},
        {"unknown connection type", 7, ""},
        {"full URI of an unknown scheme", 255, "nosuch://x"},
    };
    // Port 1 and a 500 ms timeout keep the closed-port case short. All targets get the same text,
    // whatever the type.
    for (const auto& c : cases) {
        Drv1C driver(nullptr);
        driver.setParameter("ConnectionType", c.type);
        driver.setParameter("IPAddress", c.target);
        driver.setParameter("TCPPort", 1);
        driver.setParameter("Timeout", 500);
        driver.setParameter("ComNumber", c.target);
        driver.setParameter("BluetoothAddress", c.target);
        driver.setParameter("FullConnectionURI", c.target);
        // Cleared after setup so only lines written by open are counted.
        LogLines::clear();
        // Each case fails as ioError with an empty message and logs one line with error -1 and its
        // Russian text from getErrorText.
        EXPECT_EQ(outcomeOf([&] { driver.open(); }), (Outcome{code::ioError, ""})) << c.name;
        EXPECT_EQ(LogLines::count("kkt error -1 : " +
                                  std::string(quenor::getErrorText(-1, quenor::MessagesLanguage::Russian))),
                  1u)
            << c.name;
        // A failed open keeps no device and spends no id.
        EXPECT_EQ(driver.openDeviceCount(), 0u) << c.name;
        EXPECT_EQ(driver.nextOpenId(), 1) << c.name;
    }
}

// A connection that cannot be made, to an address or to a name that does not
// resolve, is error 6 whose text names the device's address in the host's
// language; no library detail (a source file of the resolver) reaches the
// host, and the name lookup ends within the timeout.
TEST(Open, AConnectionThatCannotBeMadeNamesTheDevice)
{
    struct Case {
        const char* name;
        const char* address;
    };
    const Case cases[] = {
        {"closed port", "127.0.0.1"},
        {"name that does not resolve", "kassa-01.invalid"},
    };
    for (const auto& c : cases) {
        Drv1C driver(nullptr);
        driver.setParameter("ConnectionType", Drv1C::tcpConnection);
        driver.setParameter("IPAddress", c.address);
        driver.setParameter("TCPPort", 1);
        driver.setParameter("Timeout", 500);
        // If open returns normally, the case fails here; otherwise the thrown exception is
        // inspected.
        try {
            driver.open();
            ADD_FAILURE() << c.name << ": opened";
        } catch (const tarvelon::Exception& e) {
            EXPECT_EQ(e.code, code::ioError) << c.name;
            // The message names the address and the port 1 set above, in the language requested.
            EXPECT_EQ(e.message(tarvelon::languageEnglish),
                      fmt::format("Io error: the device at {}:1 cannot be reached", c.address))
                << c.name;
            EXPECT_EQ(e.message(tarvelon::languageRussian),
                      fmt::format("Нет связи: ККТ по адресу {}:1 недоступна", c.address))
                << c.name;
        }
        // Checked whether or not open threw.
        EXPECT_EQ(driver.openDeviceCount(), 0u) << c.name;
    }
}

} // namespace
