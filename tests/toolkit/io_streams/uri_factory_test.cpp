// The connection-URI factory: which layer each URI builds, with which
// settings, and what it logs. Nothing here opens a layer.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>

#include "tests/toolkit/io_streams/log_records.hpp"
#include "toolkit/io/serial_io.hpp"
#include "toolkit/io/ssl_socket_io.hpp"
#include "toolkit/io/tcp_socket_io.hpp"
#include "toolkit/io/uri_factory.hpp"

using namespace iotest;
using namespace ostrel;

namespace {

// Lines of the factory's own loggers (the factory and the port reader).
std::vector<std::string> factoryLines()
{
    // Each kept record becomes the numeric level, a space, then the text, the same shape line()
    // builds, so a test can compare whole ordered vectors with EXPECT_EQ; records from other
    // loggers are dropped by fromFactory.
    std::vector<std::string> lines;
    for (const auto& record : LogRecords::instance().records()) {
        if (fromFactory(record)) {
            lines.push_back(std::to_string(record.level) + " " + record.text);
        }
    }
    return lines;
}

// Builds one expected factory line in the form factoryLines() produces, so a case list can be
// written as line(error, "...") instead of hand-formatting the level.
std::string line(int level, const std::string& text)
{
    return std::to_string(level) + " " + text;
}

// Clears the shared record store before each test so lines left by an earlier test cannot satisfy
// or spoil this one's expectations; tests that check lines per case clear it again inside their
// loop.
class Factory : public ::testing::Test {
protected:
    void SetUp() override { LogRecords::instance().clear(); }
};

TEST_F(Factory, StubForWhatCannotBeBuilt)
{
    struct Case {
        const char* uri;
        std::vector<std::string> lines;
    };
    // The empty URI and lowercase "stub" give a stub with no line at all, while "STUB" is checked
    // as a URI and rejected. A URI that passes the shape check but names an unknown scheme logs
    // the debug line and then a scheme error; "Tcp" lands there, so the scheme match is case
    // sensitive.
    const Case cases[] = {
        {"", {}},
        {"stub", {}},
        {"STUB", {line(error, "io_url looks bad: STUB")}},
        {"COM3", {line(error, "io_url looks bad: COM3")}},
        {"tcp://host:1 trailing", {line(error, "io_url looks bad: tcp://host:1 trailing")}},
        // A host that begins with an IPv4 address and goes on: never read as
        // that address (another device) with the rest as a path.
        {"serial://2.28.8.7.680?baudrate=9600", {line(error, "io_url looks bad: serial://2.28.8.7.680?baudrate=9600")}},
        {"tcp://192.0.2.7x:7778", {line(error, "io_url looks bad: tcp://192.0.2.7x:7778")}},
        {"tcp://192.0.2.7:77x", {line(error, "io_url looks bad: tcp://192.0.2.7:77x")}},
        {"Tcp://127.0.0.1:5", {line(debug, "io_url looks good: Tcp://127.0.0.1:5"),
                               line(error, "invalid uri scheme: Tcp, returning stub iolayer")}},
        {"ftp://host/x", {line(debug, "io_url looks good: ftp://host/x"),
                          line(error, "invalid uri scheme: ftp, returning stub iolayer")}},
    };
    for (const auto& test : cases) {
        LogRecords::instance().clear();
        auto layer = IoLayer::createFromURI(test.uri);
        ASSERT_NE(layer, nullptr) << test.uri;
        EXPECT_NE(dynamic_cast<StubIoLayer*>(layer.get()), nullptr) << test.uri;
        // The whole ordered list is compared, so an extra, missing or reordered factory line fails
        // the case.
        EXPECT_EQ(factoryLines(), test.lines) << test.uri;
        EXPECT_FALSE(layer->open()) << test.uri;
    }
}

TEST_F(Factory, SerialSettings)
{
    struct Case {
        const char* uri;
        const char* port;
        unsigned baudrate;
        StopBits stopBits;
        Parity parity;
    };
    // These cases pin the parsing rules: trailing junk after a baud rate is ignored ("9600x" gives
    // 9600) and a leading plus is accepted; percent escapes are decoded in both path and value
    // ("%55" gives U, "%39600" gives 9600); keys are case sensitive and the first lowercase
    // baudrate wins (19200, not 38400); 4294967295, the largest 32-bit unsigned value, is kept.
    const Case cases[] = {
        {"serial://COM3?baudrate=9600", "COM3", 9600, OneStop, NoParity},
        {"serial:///dev/ttyS1?baudrate=115200&stopbits=2&parity=even", "/dev/ttyS1", 115200, TwoStop, EvenParity},
        {"serial:ttyUSB0?baudrate=9600x&stopbits=1.5&parity=odd", "ttyUSB0", 9600, OneAndHalfStop, OddParity},
        {"serial://ttyS0?baudrate=57600&stopbits=one-half&parity=mark", "ttyS0", 57600, OneAndHalfStop,
         MarkParity},
        {"serial://ttyS0?baudrate=1200&stopbits=two&parity=space", "ttyS0", 1200, TwoStop, SpaceParity},
        {"serial://ttyS0?baudrate=+300&stopbits=one&parity=none", "ttyS0", 300, OneStop, NoParity},
        {"serial:///dev/tty%55SB1?baudrate=%39600", "/dev/ttyUSB1", 9600, OneStop, NoParity},
        {"serial://ttyS0?BaudRate=9600&baudrate=19200&baudrate=38400", "ttyS0", 19200, OneStop, NoParity},
        {"serial://ttyS0?baudrate=4294967295", "ttyS0", 4294967295u, OneStop, NoParity},
    };
    for (const auto& test : cases) {
        auto layer = IoLayer::createFromURI(test.uri);
        auto* serial = dynamic_cast<SerialIO*>(layer.get());
        ASSERT_NE(serial, nullptr) << test.uri;
        // The target as written, named by this build's port-name rule.
        EXPECT_EQ(serial->portName(), normalizePortName(test.port)) << test.uri;
        EXPECT_EQ(serial->baudrate(), test.baudrate) << test.uri;
        // No case sets data bits or flow control, so these show what the factory always fills in:
        // 8 bits and no flow control.
        EXPECT_EQ(serial->dataBits(), 8u) << test.uri;
        EXPECT_EQ(serial->stopBits(), test.stopBits) << test.uri;
        EXPECT_EQ(serial->parity(), test.parity) << test.uri;
        EXPECT_EQ(serial->flowControl(), NoFlowControl) << test.uri;
        EXPECT_FALSE(layer->isPlainTransferSupported());
    }
}

TEST_F(Factory, SerialDefaultsAndBadValues)
{
    struct Case {
        const char* uri;
        std::vector<std::string> lines;
    };
    // A missing, empty or differently cased key, or one after '#' (fragment, not query), falls
    // back to 4800 with one warning. A value that is present but unparsable, negative or beyond 32
    // bits logs an error and then a warning. Bad stopbits or parity log two errors.
    const Case cases[] = {
        {"serial://COM3", {line(warn, "Empty baudrate, using default: 4800 ")}},
        {"serial://COM3?baudrate", {line(warn, "Empty baudrate, using default: 4800 ")}},
        {"serial://COM3?BaudRate=9600", {line(warn, "Empty baudrate, using default: 4800 ")}},
        {"serial://COM3?#baudrate=9600", {line(warn, "Empty baudrate, using default: 4800 ")}},
        {"serial://COM3?&&=&#x", {line(warn, "Empty baudrate, using default: 4800 ")}},
        {"serial://COM3?baudrate=abc", {line(error, "Empty/bad baudrate `abc`"), line(warn, "Using default `4800`")}},
        {"serial://COM3?baudrate=-9600",
         {line(error, "Empty/bad baudrate `-9600`"), line(warn, "Using default `4800`")}},
        {"serial://COM3?baudrate=99999999999",
         {line(error, "Empty/bad baudrate `99999999999`"), line(warn, "Using default `4800`")}},
        {"serial://COM3?baudrate=9600&stopbits=ONE",
         {line(error, "Bad stopbits `ONE`"), line(error, "Using default `one`")}},
        {"serial://COM3?baudrate=9600&parity=Even",
         {line(error, "Bad parity `Even`"), line(error, "Using default `none`")}},
    };
    for (const auto& test : cases) {
        LogRecords::instance().clear();
        auto layer = IoLayer::createFromURI(test.uri);
        auto* serial = dynamic_cast<SerialIO*>(layer.get());
        ASSERT_NE(serial, nullptr) << test.uri;
        // The first factory line is always the debug "looks good" line for the URI; it is checked
        // and removed so each case lists only what follows it.
        auto lines = factoryLines();
        ASSERT_FALSE(lines.empty()) << test.uri;
        EXPECT_EQ(lines.front(), line(debug, std::string("io_url looks good: ") + test.uri));
        lines.erase(lines.begin());
        EXPECT_EQ(lines, test.lines) << test.uri;
        // None of these URIs gives a valid stop bits or parity value, so both stay at their
        // defaults.
        EXPECT_EQ(serial->stopBits(), OneStop) << test.uri;
        EXPECT_EQ(serial->parity(), NoParity) << test.uri;
    }
}

TEST_F(Factory, TcpHostsAndPorts)
{
    struct Case {
        const char* uri;
        const char* host;
        uint16_t port;
        bool portLine;
    };
    // A missing or empty port, or one out of range (65536, or a number too large for any integer),
    // falls back to 7778 with an error line, while 0 and 65535 are kept silently. IPv6 brackets
    // are stripped from the host, and "%2D" decodes to '-'.
    const Case cases[] = {
        {"tcp://192.168.1.10:5555", "192.168.1.10", 5555, false},
        {"tcp://kkt.local:1", "kkt.local", 1, false},
        {"tcp://[::1]:7779", "::1", 7779, false},
        {"tcp://[fe80::1]", "fe80::1", 7778, true},
        {"tcp://10.0.0.1", "10.0.0.1", 7778, true},
        {"tcp://10.0.0.1:", "10.0.0.1", 7778, true},
        {"tcp://10.0.0.1:65536", "10.0.0.1", 7778, true},
        {"tcp://10.0.0.1:99999999999999999999999", "10.0.0.1", 7778, true},
        {"tcp://10.0.0.1:65535", "10.0.0.1", 65535, false},
        {"tcp://10.0.0.1:0", "10.0.0.1", 0, false},
        {"tcp://my%2Dhost:80", "my-host", 80, false},
    };
    for (const auto& test : cases) {
        LogRecords::instance().clear();
        auto layer = IoLayer::createFromURI(test.uri);
        auto* tcp = dynamic_cast<TcpSocketIO*>(layer.get());
        ASSERT_NE(tcp, nullptr) << test.uri;
        EXPECT_EQ(tcp->host(), test.host) << test.uri;
        EXPECT_EQ(tcp->port(), test.port) << test.uri;
        EXPECT_FALSE(tcp->isOpen());
        EXPECT_EQ(LogRecords::instance().has("Empty/bad port value. Using default `7778`", error), test.portLine)
            << test.uri;
        // 10000 is the value the layer holds when nothing sets it, so this catches any factory
        // change that starts setting one.
        EXPECT_EQ(layer->timeout(), 10000) << "the factory sets no timeout";
    }
}

TEST_F(Factory, TlsSettings)
{
    struct Case {
        const char* uri;
        const char* host;
        uint16_t port;
        const char* caPath;
        bool verify;
        const char* certificateHost;
        bool portLine;
    };
    // Cases with a null caPath expect this platform default, which the factory fills in when the
    // URI has no ca_path.
    const std::string platformCa = defaultCaPath();
    // https without a port takes 443 silently, while tls and ssl without one take 7778 and log the
    // port error. Only the exact lowercase values "skip" and "ignore" turn verification off;
    // "IGNORE" or an empty value leave it on. In ca_path, '+' decodes to a space and "%2F" to '/'.
    const Case cases[] = {
        {"https://ofd.example", "ofd.example", 443, nullptr, true, "", false},
        {"tls://ofd.example", "ofd.example", 7778, nullptr, true, "", true},
        {"ssl://ofd.example:7001?ca_path=/etc/ca.pem", "ofd.example", 7001, "/etc/ca.pem", true, "", false},
        {"ssl://1.2.3.4:7001?verification=skip", "1.2.3.4", 7001, nullptr, false, "", false},
        {"ssl://1.2.3.4:7001?verification=ignore", "1.2.3.4", 7001, nullptr, false, "", false},
        {"ssl://1.2.3.4:7001?verification=IGNORE", "1.2.3.4", 7001, nullptr, true, "", false},
        {"ssl://1.2.3.4:7001?verification=", "1.2.3.4", 7001, nullptr, true, "", false},
        {"tls://1.2.3.4:1?ca_path=%2Fhome%2Fa+b%2Fca.pem&cn_host=kkt.example", "1.2.3.4", 1, "/home/a b/ca.pem",
         true, "kkt.example", false},
        {"https://[::1]:8443?cn_host=x", "::1", 8443, nullptr, true, "x", false},
    };
    for (const auto& test : cases) {
        LogRecords::instance().clear();
        auto layer = IoLayer::createFromURI(test.uri);
        auto* tls = dynamic_cast<SslSocketIO*>(layer.get());
        ASSERT_NE(tls, nullptr) << test.uri;
        EXPECT_EQ(tls->host(), test.host) << test.uri;
        EXPECT_EQ(tls->port(), test.port) << test.uri;
        EXPECT_EQ(tls->caPath(), test.caPath ? test.caPath : platformCa) << test.uri;
        EXPECT_EQ(tls->verify(), test.verify) << test.uri;
        EXPECT_EQ(tls->certificateHost(), test.certificateHost) << test.uri;
        EXPECT_EQ(LogRecords::instance().has("Empty/bad port value. Using default `7778`", error), test.portLine)
            << test.uri;
    }
}

// tcpfd: the target is a decimal handle; text that is no number, or a number
// no handle of this platform can be, raises the conversion error.
TEST_F(Factory, TcpfdConversionErrors)
{
    // The factory lets these conversion errors escape instead of returning a stub: text that is no
    // number throws invalid_argument, and a number past any integer range throws out_of_range.
    EXPECT_THROW(IoLayer::createFromURI("tcpfd://abc"), std::invalid_argument);
    EXPECT_THROW(IoLayer::createFromURI("tcpfd://99999999999999999999999"), std::out_of_range);
#if !defined(QUENOR_WINDOWS)
    // A POSIX descriptor is an int.
    EXPECT_THROW(IoLayer::createFromURI("tcpfd://4294967296"), std::out_of_range);
    // 2147483648 is one past the largest 32-bit signed int, the smallest value that fails on range
    // alone.
    EXPECT_THROW(IoLayer::createFromURI("tcpfd://2147483648"), std::out_of_range);
#endif
    // A number that is no open handle: nothing adopted, a stub.
    auto layer = IoLayer::createFromURI("tcpfd://1000000");
    EXPECT_NE(dynamic_cast<StubIoLayer*>(layer.get()), nullptr);
}

TEST_F(Factory, UriReaders)
{
    // One parsed URI covers the lookups: the first of repeated keys wins ("a" gives 1, not 2), '+'
    // and "%20" both decode to a space, and a key with no '=' or with an empty value gives an
    // empty string. Key matching is case sensitive.
    const auto uri = *boost::urls::parse_uri("serial://COM3?a=1&b=x%20y+z&c&a=2&e=&Key=v");
    EXPECT_EQ(uri::getUriParam(uri, "a"), "1");
    EXPECT_EQ(uri::getUriParam(uri, "b"), "x y z");
    EXPECT_EQ(uri::getUriParam(uri, "c"), "");
    EXPECT_EQ(uri::getUriParam(uri, "e"), "");
    EXPECT_EQ(uri::getUriParam(uri, "key"), "");
    EXPECT_EQ(uri::getUriParam(uri, "Key"), "v");
    // A missing key also gives an empty string, so a caller cannot tell it apart from an empty
    // value.
    EXPECT_EQ(uri::getUriParam(uri, "missing"), "");
    // Text after '#' is the fragment and is never read as parameters, whether the query before it
    // is empty or not.
    EXPECT_EQ(uri::getUriParam(*boost::urls::parse_uri("tcp://h?#a=1"), "a"), "");
    EXPECT_EQ(uri::getUriParam(*boost::urls::parse_uri("tcp://h?x=1#a=1"), "a"), "");
    // Keys are decoded before matching ("%61" matches "a"); in the value, "%2B" gives a literal
    // '+' while a raw '+' gives a space.
    EXPECT_EQ(uri::getUriParam(*boost::urls::parse_uri("tcp://h?%61=%2B+"), "a"), "+ ");

    // In these cases the target is the decoded host where the URI has an authority (COM3, "%43OM5"
    // as COM5, ::1 without brackets) and the path where it has none (COM4), or where the authority
    // is empty (/dev/ttyS1).
    EXPECT_EQ(uri::getUriTarget(uri), "COM3");
    EXPECT_EQ(uri::getUriTarget(*boost::urls::parse_uri("serial:///dev/ttyS1")), "/dev/ttyS1");
    EXPECT_EQ(uri::getUriTarget(*boost::urls::parse_uri("serial:COM4")), "COM4");
    EXPECT_EQ(uri::getUriTarget(*boost::urls::parse_uri("tcp://[::1]:5")), "::1");
    EXPECT_EQ(uri::getUriTarget(*boost::urls::parse_uri("serial://%43OM5")), "COM5");
}

} // namespace
