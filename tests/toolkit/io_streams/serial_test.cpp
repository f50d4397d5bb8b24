// The serial byte stream on a pseudo-terminal pair: the layer opens the slave
// by its path, the test plays the device on the master and reads the slave's
// termios to see what the layer applied.
#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/toolkit/io_streams/local_peer.hpp"
#include "tests/toolkit/io_streams/log_records.hpp"
#include "toolkit/io/serial_io.hpp"
#include "toolkit/io/serial_posix.hpp"

using namespace iotest;
using namespace ostrel;

namespace {

// Each test gets a fresh pseudo-terminal pair. The layer opens the slave by its path, and the test
// writes and reads the master. It inspects the slave's termios through its own slave descriptor,
// which sees whatever settings any descriptor applied to that terminal. The log is emptied first,
// so each test sees only its own lines.
class Pty : public ::testing::Test {
protected:
    void SetUp() override
    {
        // openpty writes the slave's path into this buffer, and the path becomes the port name of
        // every URI and layer in the test.
        char name[256] = {};
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
        LogRecords::instance().clear();
    }
    void TearDown() override
    {
        ::close(master);
        ::close(slave);
    }

    // tcgetattr must succeed, so a settings check never runs against the zeroed struct unnoticed.
    termios slaveSettings() const
    {
        termios settings{};
        EXPECT_EQ(::tcgetattr(slave, &settings), 0);
        return settings;
    }

    // Descriptors of this process open on the slave, besides the test's own.
    int layerHandles() const
    {
        // Counts the entries of /proc/self/fd that link to the slave's path. Entries whose link
        // cannot be read are skipped, and the iterator's own descriptor links to the fd directory,
        // so it never counts. One is taken off for the fixture's slave: with one layer open, two
        // links match and the answer is 1.
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink(entry.path(), ec);
            count += !ec && target == path ? 1 : 0;
        }
        return count - 1;
    }

    // The query is appended straight after the path, so it must be empty or start with "?". Empty
    // leaves every setting at the factory's default.
    std::unique_ptr<IoLayer> fromUri(const std::string& query)
    {
        return IoLayer::createFromURI("serial://" + path + query);
    }

    int master = -1;
    int slave = -1;
    std::string path;
};

// Per query: the speed expected both ways and whether two stop bits are expected.
struct FramingCase {
    const char* query;
    speed_t speed;
    bool twoStopBits;
    tcflag_t flowFlags;
};

// What the URI asks for is what the port is set to.
TEST_F(Pty, UriSettingsReachTheTerminal)
{
    // The empty query expects 4800, the default baud rate; stop bits are accepted as digits and as
    // the words "one" and "two".
    const FramingCase cases[] = {
        {"?baudrate=9600", B9600, false, 0},
        {"?baudrate=115200&stopbits=2", B115200, true, 0},
        {"?baudrate=19200&stopbits=two&parity=none", B19200, true, 0},
        {"?baudrate=57600&stopbits=one", B57600, false, 0},
        {"", B4800, false, 0},
    };
    // Besides the asked-for speed and stop bits, every case must come out raw: 8 data bits, no
    // RTS/CTS or XON/XOFF, non-canonical. Each layer is closed before the next opens the same
    // slave.
    for (const auto& framing : cases) {
        auto layer = fromUri(framing.query);
        ASSERT_TRUE(layer->open()) << framing.query;
        const termios settings = slaveSettings();
        EXPECT_EQ(::cfgetospeed(&settings), framing.speed) << framing.query;
        EXPECT_EQ(::cfgetispeed(&settings), framing.speed) << framing.query;
        EXPECT_EQ((settings.c_cflag & CSTOPB) != 0, framing.twoStopBits) << framing.query;
        EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << framing.query;
        EXPECT_EQ(settings.c_cflag & CRTSCTS, 0u) << framing.query;
        EXPECT_EQ(settings.c_iflag & (IXON | IXOFF), 0u) << framing.query;
        EXPECT_EQ(settings.c_lflag & ICANON, 0u) << framing.query;
        layer->close();
    }
}

TEST_F(Pty, FlowControlAndDataBits)
{
    // Software control sets both IXON and IXOFF and leaves CRTSCTS clear; hardware control is the
    // reverse. The second layer's settings replace the first's on the same terminal.
    SerialIO software(path, 9600, 8, OneStop, NoParity, SoftwareControl);
    ASSERT_TRUE(software.open());
    termios settings = slaveSettings();
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
    EXPECT_EQ(settings.c_cflag & CRTSCTS, 0u);
    software.close();

    SerialIO hardware(path, 9600, 8, OneStop, NoParity, HardwareControl);
    ASSERT_TRUE(hardware.open());
    settings = slaveSettings();
    EXPECT_NE(settings.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF), 0u);
}

TEST_F(Pty, DefaultsAndBadValuesAreLogged)
{
    auto layer = fromUri("");
    auto* serial = dynamic_cast<SerialIO*>(layer.get());
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ(serial->portName(), path);
    EXPECT_TRUE(LogRecords::instance().has("Empty baudrate, using default: 4800 ", warn));

    LogRecords::instance().clear();
    // Each bad value falls back to its default and logs a pair of warnings, in the order baudrate,
    // stop bits, parity. "EVEN" is refused, so parity names are compared case by case.
    layer = fromUri("?baudrate=fast&stopbits=3&parity=EVEN");
    serial = dynamic_cast<SerialIO*>(layer.get());
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ(serial->baudrate(), 4800u);
    EXPECT_EQ(serial->stopBits(), OneStop);
    EXPECT_EQ(serial->parity(), NoParity);
    const std::vector<std::string> expected{
        "Empty/bad baudrate `fast`", "Using default `4800`", "Bad stopbits `3`", "Using default `one`",
        "Bad parity `EVEN`", "Using default `none`"};
    std::vector<std::string> seen;
    for (const auto& record : LogRecords::instance().records()) {
        // Only the factory's warnings and errors count, so lines from any other logger cannot
        // disturb the expected order.
        if (record.level >= warn && fromFactory(record)) {
            seen.push_back(record.text);
        }
    }
    EXPECT_EQ(seen, expected);

    // The open's summary line spells the enums with the same names the name functions give.
    ASSERT_TRUE(layer->open());
    EXPECT_TRUE(LogRecords::instance().has(
        "port: " + path + ", baudrate: 4800, stop bits: OneStop, parity NoParity, flow control: NoFlowControl", info));
}

// Control characters of the protocols pass both ways unchanged.
TEST_F(Pty, BytesPassUnchanged)
{
    auto layer = fromUri("?baudrate=115200");
    ASSERT_TRUE(layer->open());
    layer->setTimeout(2000);
    // Carriage return, line feed, XON, XOFF, DEL and other control bytes would be altered or
    // swallowed by any input or output processing or software flow control left on. The 2000 ms
    // timeout makes a lost byte fail the read_all instead of hanging.
    const Bytes special{0x00, 0x0D, 0x0A, 0x11, 0x13, 0x7F, 0xFF, 0x03, 0x1A};

    std::size_t written = 0;
    ASSERT_TRUE(layer->write_all(special.data(), special.size(), written));
    EXPECT_EQ(readFor(master, special.size(), 2000), special);

    ASSERT_EQ(::write(master, special.data(), special.size()), static_cast<ssize_t>(special.size()));
    Bytes received(special.size());
    std::size_t count = 0;
    EXPECT_TRUE(layer->read_all(received.data(), received.size(), count));
    EXPECT_EQ(received, special);
}

TEST_F(Pty, ReadTimeoutAndClear)
{
    SerialIO layer(path, 9600, 8, OneStop, NoParity, NoFlowControl);
    ASSERT_TRUE(layer.open());
    layer.setTimeout(150);
    uint8_t buffer[4];
    // With nothing sent, a read ends after the 150 ms timeout with 0. The layer stays open because
    // a timeout is not a failure, and withinSeconds bounds the call.
    EXPECT_EQ(withinSeconds(5, [&] { return layer.read(buffer, sizeof(buffer)); }), 0);
    EXPECT_TRUE(layer.isOpen());

    ASSERT_EQ(::write(master, "abc", 3), 3);
    // The pause lets the three bytes reach the slave's input queue before clear counts them. The
    // later read answers 0, proving they were dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    LogRecords::instance().clear();
    EXPECT_TRUE(layer.clear());
    EXPECT_TRUE(LogRecords::instance().has("3 bytes in recv buffer, clearing now", warn));
    EXPECT_TRUE(LogRecords::instance().has("cleared ok", debug));
    EXPECT_EQ(layer.read(buffer, sizeof(buffer)), 0);
}

// Asio frames no mark or space parity. The layer sets it natively and refuses
// when the driver drops it (a pseudo-terminal keeps no parity at all), rather
// than opening with other framing than asked; the port is closed again.
TEST_F(Pty, MarkAndSpaceParityNeverOpenWithOtherFraming)
{
    // Both outcomes are accepted. If the driver kept the flags, the terminal must show them.
    // Otherwise the summary line comes first, then an error starting with the parity name, the
    // warning, and no descriptor left on the slave.
    for (const char* parity : {"mark", "space"}) {
        auto layer = fromUri(std::string("?baudrate=9600&parity=") + parity);
        auto* serial = dynamic_cast<SerialIO*>(layer.get());
        ASSERT_NE(serial, nullptr);
        LogRecords::instance().clear();
        const bool opened = layer->open();
        const termios settings = slaveSettings();
        if (opened) {
            EXPECT_TRUE(hasMarkSpaceFlags(settings, serial->parity())) << parity;
            continue;
        }
        const std::string name = parityName(serial->parity());
        EXPECT_TRUE(LogRecords::instance().hasPrefix(
            "port: " + path + ", baudrate: 9600, stop bits: OneStop, parity " + name, info));
        EXPECT_TRUE(LogRecords::instance().hasPrefix(name, error)) << parity;
        EXPECT_TRUE(LogRecords::instance().has("open() false", warn));
        EXPECT_EQ(layerHandles(), 0) << parity;
        // Refused again the same way, not with "already open".
        LogRecords::instance().clear();
        // The refusal repeats the same error, which shows the failed open closed the port instead
        // of leaving it half open.
        EXPECT_FALSE(layer->open());
        EXPECT_TRUE(LogRecords::instance().hasPrefix(name, error)) << parity;
    }
}

// Starting from a zeroed termios, mark parity is PARENB, CMSPAR and PARODD, and space parity is
// the same without PARODD. Clearing PARENB alone makes space unrecognised, and even parity is no
// mark/space parity to set.
TEST(MarkSpaceFlags, SetAndRecognised)
{
    termios settings{};
    ASSERT_TRUE(setMarkSpaceFlags(settings, MarkParity));
    EXPECT_NE(settings.c_cflag & PARENB, 0u);
    EXPECT_NE(settings.c_cflag & CMSPAR, 0u);
    EXPECT_NE(settings.c_cflag & PARODD, 0u);
    EXPECT_TRUE(hasMarkSpaceFlags(settings, MarkParity));
    EXPECT_FALSE(hasMarkSpaceFlags(settings, SpaceParity));

    ASSERT_TRUE(setMarkSpaceFlags(settings, SpaceParity));
    EXPECT_NE(settings.c_cflag & CMSPAR, 0u);
    EXPECT_EQ(settings.c_cflag & PARODD, 0u);
    EXPECT_TRUE(hasMarkSpaceFlags(settings, SpaceParity));

    settings.c_cflag &= ~static_cast<tcflag_t>(PARENB);
    EXPECT_FALSE(hasMarkSpaceFlags(settings, SpaceParity));
    EXPECT_FALSE(setMarkSpaceFlags(settings, EvenParity));
}

// A setting that fails after the port opened closes it before open answers.
TEST_F(Pty, FailedSettingClosesThePort)
{
    // A character size of 9 is refused only after the port opened. open answers false with no
    // descriptor left, and a second open fails the same way.
    SerialIO layer(path, 9600, 9, OneStop, NoParity, NoFlowControl);
    EXPECT_FALSE(layer.open());
    EXPECT_TRUE(LogRecords::instance().has("invalid character_size value", error));
    EXPECT_EQ(layerHandles(), 0);
    LogRecords::instance().clear();
    EXPECT_FALSE(layer.open());
    EXPECT_TRUE(LogRecords::instance().has("invalid character_size value", error));
}

TEST_F(Pty, MissingPortFailsOpen)
{
    SerialIO layer("/dev/no-such-port-here", 9600, 8, OneStop, NoParity, NoFlowControl);
    EXPECT_FALSE(layer.open());
    // Exactly one error is logged, the system's message for the failed open.
    EXPECT_EQ(LogRecords::instance().texts(error), std::vector<std::string>{"open: No such file or directory"});
    EXPECT_TRUE(LogRecords::instance().has("open() false", warn));
}

TEST_F(Pty, BaudrateOption)
{
    SerialIO layer(path, 9600, 8, OneStop, NoParity, NoFlowControl);
    EXPECT_TRUE(layer.hasOption("baudrate"));
    EXPECT_FALSE(layer.hasOption("BaudRate"));
    EXPECT_EQ(layer.getOption("parity"), 0);

    // Option names match case exactly: the request is logged, then refused, and 9600 stays.
    layer.setOption("BaudRate", 1200);
    EXPECT_TRUE(LogRecords::instance().has("set option BaudRate = 1200", info));
    EXPECT_TRUE(LogRecords::instance().has("unknown option BaudRate", error));
    EXPECT_EQ(layer.getOption("baudrate"), 9600);

    // Closed: kept for the next open, the failure logged.
    LogRecords::instance().clear();
    // On a closed layer the value is stored and one error is logged. The next open applies the
    // stored 19200, and once open, a new value reaches the terminal at once.
    layer.setOption("baudrate", 19200);
    EXPECT_EQ(layer.getOption("baudrate"), 19200);
    EXPECT_EQ(LogRecords::instance().texts(error).size(), 1u);
    ASSERT_TRUE(layer.open());
    const termios reopened = slaveSettings();
    EXPECT_EQ(::cfgetospeed(&reopened), B19200);

    // Open: applied at once.
    layer.setOption("baudrate", 38400);
    const termios settings = slaveSettings();
    EXPECT_EQ(::cfgetospeed(&settings), B38400);
}

TEST(SerialNames, EnumerationTexts)
{
    // Each name function answers "Unknown" for the cast values it has no name for.
    EXPECT_STREQ(parityName(NoParity), "NoParity");
    EXPECT_STREQ(parityName(MarkParity), "MarkParity");
    EXPECT_STREQ(parityName(static_cast<Parity>(1)), "Unknown");
    EXPECT_STREQ(stopBitsName(OneAndHalfStop), "OneAndHalfStop");
    EXPECT_STREQ(stopBitsName(static_cast<StopBits>(0)), "Unknown");
    EXPECT_STREQ(flowControlName(HardwareControl), "HardwareControl");
    EXPECT_STREQ(flowControlName(static_cast<FlowControl>(3)), "Unknown");
}

TEST(SerialNames, PortNameRules)
{
    // On Windows only names starting with upper-case "COM" get the device prefix, bare "COM"
    // included; "com3", "CO" and "XCOM1" pass unchanged.
    const std::pair<const char*, const char*> windows[] = {
        {"COM3", "\\\\.\\COM3"}, {"COM12", "\\\\.\\COM12"}, {"COM", "\\\\.\\COM"},
        {"com3", "com3"},        {"CO", "CO"},               {"XCOM1", "XCOM1"},
    };
    for (const auto& [name, expected] : windows) {
        EXPECT_EQ(normalizeWindowsPortName(name), expected) << name;
    }
    // Names not starting with "/", "./" or "../" get "/dev/" in front, so ".port" and "COM3" are
    // prefixed too. normalizePortName follows this rule in this build.
    const std::pair<const char*, const char*> posix[] = {
        {"ttyS1", "/dev/ttyS1"}, {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"./port", "./port"},
        {"../port", "../port"},  {"COM3", "/dev/COM3"},             {".port", "/dev/.port"},
    };
    for (const auto& [name, expected] : posix) {
        EXPECT_EQ(normalizePosixPortName(name), expected) << name;
    }
    EXPECT_EQ(normalizePortName("ttyS1"), "/dev/ttyS1");
}

} // namespace
