// DeviceTest against the simulator: who the device is, and the open devices
// that make way for the test and are connected again however it ends.
#include <gtest/gtest.h>

#include "tests/addin/facade/facade_fixture.hpp"

namespace {

using facadetest::Codes;
using facadetest::FacadeOnSim;
using facadetest::LogLines;
using facadetest::Outcome;
using facadetest::outcomeOf;
namespace code = tarvelon::error_code;

// Runs once per protocol against a simulator whose device is opened before each test.
class DeviceCheck : public ::testing::TestWithParam<kktsim::Protocol> {
protected:
    // The device opened before the test answers on its own connection again.
    void expectReconnected()
    {
        // An unchanged connection count shows the status read used the existing connection. The
        // clear leaves 0x10 from that read as the only command logged.
        const std::size_t before = s.sim.connectionCount();
        s.sim.clearCommands();
        EXPECT_EQ(s.native().readShortStatus().result, 0);
        EXPECT_EQ(s.sim.connectionCount(), before);
        EXPECT_EQ(s.codes(), (Codes{0x10}));
    }

    FacadeOnSim s{GetParam()};
    // Holds text before each call, so the tests can check that deviceTest empties it on success
    // and on failure alike.
    std::string second = "left over";
};

TEST_P(DeviceCheck, NamesTheDeviceAndItsSerialNumber)
{
    EXPECT_EQ(s.driver.deviceTest(second), "KKT-SIM-01Ф № 0000000000123456");
    EXPECT_EQ(second, "");
    // The open device, the test's own connection, the open device again.
    EXPECT_EQ(s.sim.connectionCount(), 3u);
    const auto tests = s.sim.commands();
    ASSERT_FALSE(tests.empty());
    // Every command recorded during the test itself came over the second connection.
    for (const auto& c : tests) {
        EXPECT_EQ(c.connection, 2u) << std::hex << c.code;
    }
    for (const uint16_t c : {0x11, 0xFC, 0x26}) {
        EXPECT_FALSE(s.sim.commands(c).empty()) << std::hex << c;
    }
    // Only the last 0x1F read is checked field by field.
    const auto reads = s.sim.commands(0x1F);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back().number("table"), 18u);
    EXPECT_EQ(reads.back().number("row"), 1u);
    EXPECT_EQ(reads.back().number("field"), 1u);
    EXPECT_EQ(reads.back().password, 30u);
    expectReconnected();
    // The test leaves the number of open devices unchanged.
    EXPECT_EQ(s.driver.openDeviceCount(), 1u);
}

TEST_P(DeviceCheck, AnUnreachableDeviceIsAnIoError)
{
    uint16_t closedPort = 0;
    {
        kktsim::Simulator gone;
        closedPort = gone.startTcp(GetParam());
    }
    facadetest::connectSettings(s.driver, closedPort, GetParam());
    EXPECT_EQ(outcomeOf([&] { s.driver.deviceTest(second); }), (Outcome{code::ioError, ""}));
    EXPECT_EQ(second, "");
    expectReconnected();

    // A URI nothing can be built from is no connection either.
    s.driver.setParameter("ConnectionType", tarvelon::Drv1C::fullUriConnection);
    s.driver.setParameter("FullConnectionURI", "nosuchscheme://x");
    second = "left over";
    EXPECT_EQ(outcomeOf([&] { s.driver.deviceTest(second); }), (Outcome{code::ioError, ""}));
    EXPECT_EQ(second, "");
    expectReconnected();
}

TEST_P(DeviceCheck, ARefusalIsRaisedAfterTheReconnection)
{
    // The device's result 5 comes back as kktError "5", and the reconnection of the open device
    // still happens.
    s.sim.addFault(kktsim::Fault::result(0xFC, 0x05));
    EXPECT_EQ(outcomeOf([&] { s.driver.deviceTest(second); }), (Outcome{code::kktError, "5"}));
    EXPECT_EQ(second, "");
    expectReconnected();
}

TEST_P(DeviceCheck, AnOpenDeviceThatCannotConnectAgainIsLogged)
{
    // A second simulator serves the test while the first, where device 1 is open, is stopped, so
    // only the reconnection fails.
    kktsim::Simulator other;
    const uint16_t otherPort = other.startTcp(GetParam());
    s.sim.stop();
    facadetest::connectSettings(s.driver, otherPort, GetParam());
    LogLines::clear();
    EXPECT_EQ(s.driver.deviceTest(second), "KKT-SIM-01Ф № 0000000000123456");
    // That failure is logged, not raised: the test result is still returned and the device can
    // still be looked up.
    EXPECT_TRUE(LogLines::containsPart("device 1 not connected again after the device test: -1 : "));
    EXPECT_NO_THROW(s.driver.getDevice(s.id));
}

INSTANTIATE_TEST_SUITE_P(Protocols, DeviceCheck, facadetest::everyProtocol, facadetest::ParamName{});

} // namespace
