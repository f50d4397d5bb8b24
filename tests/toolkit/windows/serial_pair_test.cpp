// Windows' serial code against a real port pair: the CI script maps the two ends
// of a pseudo-terminal pair to two COM ports of the Wine prefix and names them in
// QUENOR_TEST_COM_PAIR ("COM21,COM22"). Without it the tests skip.
#include "toolkit/io/serial_io.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Sees how many bytes the port holds, as clear() does, without reading them.
class ProbedSerial : public ostrel::SerialIO {
public:
    using SerialIO::SerialIO;
    // Queries the byte count as clear() does; a failed query counts as zero, so waitFor keeps
    // polling.
    std::size_t waiting()
    {
        boost::system::error_code ec;
        const std::size_t n = ostrel::bytesWaiting(stream_, ec);
        return ec ? 0 : n;
    }
    // Polls until `count` bytes wait, for at most five seconds.
    bool waitFor(std::size_t count)
    {
        // 500 rounds of 10 ms give the five-second bound, not counting the time each query takes.
        for (int i = 0; i < 500; ++i) {
            if (waiting() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

// Each test takes the two port names from QUENOR_TEST_COM_PAIR; without a comma in it the test
// skips before any port is built.
class WindowsSerialPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* pair = std::getenv("QUENOR_TEST_COM_PAIR");
        if (pair == nullptr || std::string(pair).find(',') == std::string::npos)
            GTEST_SKIP() << "QUENOR_TEST_COM_PAIR is not set";
        const std::string names(pair);
        // "COM21,COM22" splits at the first comma into "COM21" and "COM22"; whatever follows that
        // comma goes to second_.
        first_ = names.substr(0, names.find(','));
        second_ = names.substr(names.find(',') + 1);
    }

    std::unique_ptr<ProbedSerial> port(const std::string& name, ostrel::Parity parity = ostrel::NoParity,
                                       ostrel::StopBits stopBits = ostrel::OneStop)
    {
        // Both ends use 9600 baud, 8 data bits and no flow control; the two-second timeout bounds
        // each transfer unless a test changes it.
        auto layer = std::make_unique<ProbedSerial>(name, 9600, 8, stopBits, parity, ostrel::NoFlowControl);
        layer->setTimeout(2000);
        return layer;
    }

    std::string first_;
    std::string second_;
};

TEST_F(WindowsSerialPair, OpensThroughTheDeviceNamespaceAndExchangesBothWays)
{
    auto a = port(first_);
    auto b = port(second_);
    // The name carries the device-namespace prefix already before the port is opened.
    EXPECT_EQ(a->portName(), "\\\\.\\" + first_);
    ASSERT_TRUE(a->open());
    ASSERT_TRUE(b->open());

    std::size_t moved = 0;
    ASSERT_TRUE(a->write_all("hello", 5, moved));
    EXPECT_EQ(moved, 5u);
    char in[5] = {};
    ASSERT_TRUE(b->read_all(in, sizeof(in), moved));
    EXPECT_EQ(std::string(in, moved), "hello");

    // Zero and 0xFF bytes show the reply passes raw bytes unchanged.
    ASSERT_TRUE(b->write_all("\x02\x00\xFF", 3, moved));
    unsigned char back[3] = {};
    ASSERT_TRUE(a->read_all(back, sizeof(back), moved));
    EXPECT_EQ(back[0], 0x02);
    EXPECT_EQ(back[1], 0x00);
    EXPECT_EQ(back[2], 0xFF);
}

TEST_F(WindowsSerialPair, ClearEmptiesTheInputQueue)
{
    auto a = port(first_);
    auto b = port(second_);
    ASSERT_TRUE(a->open());
    ASSERT_TRUE(b->open());
    EXPECT_TRUE(b->clear()) << "nothing waiting";

    std::size_t moved = 0;
    ASSERT_TRUE(a->write_all("abc", 3, moved));
    // Bytes cross the pair asynchronously: the test polls until all three wait before checking the
    // count.
    ASSERT_TRUE(b->waitFor(3));
    EXPECT_EQ(b->waiting(), 3u);
    EXPECT_TRUE(b->clear());
    EXPECT_EQ(b->waiting(), 0u);

    // What comes after the clear is read normally.
    ASSERT_TRUE(a->write_all("z", 1, moved));
    char in = 0;
    ASSERT_TRUE(b->read_all(&in, 1, moved));
    EXPECT_EQ(in, 'z');
}

TEST_F(WindowsSerialPair, DeadlinesEndReadsWithWhatArrived)
{
    auto a = port(first_);
    auto b = port(second_);
    ASSERT_TRUE(a->open());
    ASSERT_TRUE(b->open());
    b->setTimeout(200);

    char in[10] = {};
    // A read_some that times out with nothing received answers 0, not the -1 of an error.
    EXPECT_EQ(b->read_some(in, sizeof(in)), 0) << "nothing sent";

    std::size_t moved = 0;
    ASSERT_TRUE(a->write_all("1234", 4, moved));
    // Ten bytes are asked for and only four sent: read_all fails at the deadline yet still reports
    // the four that arrived in `moved`.
    EXPECT_FALSE(b->read_all(in, sizeof(in), moved));
    EXPECT_EQ(moved, 4u);
    EXPECT_EQ(std::string(in, 4), "1234");
    EXPECT_TRUE(b->isOpen()) << "a deadline is no failure";
}

TEST_F(WindowsSerialPair, SettingsApplyToTheOpenPort)
{
    struct Case {
        ostrel::Parity parity;
        ostrel::StopBits stopBits;
    };
    // Odd parity is left out: Wine's serial layer refuses it on a pseudo-terminal.
    for (const Case c : {Case{ostrel::EvenParity, ostrel::OneStop}, Case{ostrel::NoParity, ostrel::TwoStop},
                         Case{ostrel::EvenParity, ostrel::TwoStop}}) {
        // Each setting gets a new layer on the first port, released when the iteration ends.
        auto a = port(first_, c.parity, c.stopBits);
        EXPECT_TRUE(a->open()) << ostrel::parityName(c.parity) << " " << ostrel::stopBitsName(c.stopBits);
    }

    auto a = port(first_);
    auto b = port(second_);
    ASSERT_TRUE(a->open());
    ASSERT_TRUE(b->open());
    // Only the first end changes its baud rate while open; the exchange that follows shows the
    // port still transfers after the change.
    a->setOption("baudrate", 115200);
    EXPECT_EQ(a->getOption("baudrate"), 115200);
    std::size_t moved = 0;
    ASSERT_TRUE(a->write_all("after", 5, moved));
    char in[5] = {};
    ASSERT_TRUE(b->read_all(in, sizeof(in), moved));
    EXPECT_EQ(std::string(in, moved), "after");
}

TEST_F(WindowsSerialPair, AMissingPortDoesNotOpen)
{
    // COM199 is taken to be absent: opening fails, the layer stays closed, and a read on it
    // answers -1.
    auto missing = port("COM199");
    EXPECT_FALSE(missing->open());
    EXPECT_FALSE(missing->isOpen());
    char in[1] = {};
    EXPECT_EQ(missing->read(in, 1), -1);
}

} // namespace
