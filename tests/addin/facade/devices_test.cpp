// Open devices against the simulator over both wire protocols: ids, the
// password handed over, the full URI, IPv6, the result check and the raw
// device command.
#include <gtest/gtest.h>

#include "core/commands/response.hpp"
#include "tests/addin/facade/facade_fixture.hpp"

namespace {

using facadetest::FacadeOnSim;
using facadetest::LogLines;
using facadetest::Outcome;
using facadetest::outcomeOf;
using tarvelon::Drv1C;
namespace code = tarvelon::error_code;

class Devices : public ::testing::TestWithParam<kktsim::Protocol> {};

TEST_P(Devices, IdsCountUpAndAreNeverReused)
{
    kktsim::Simulator sim;
    const uint16_t port = sim.startTcp(GetParam());
    Drv1C driver(nullptr);
    facadetest::connectSettings(driver, port, GetParam());

    EXPECT_EQ(driver.open(), "1");
    // One connection at a time: the simulator serves the next after a close.
    EXPECT_TRUE(driver.close("1"));
    EXPECT_EQ(driver.open(), "2");
    EXPECT_EQ(driver.getKmSession("2").formatVersion, 4);
    EXPECT_TRUE(driver.getKmSession("2").codes.empty());
    EXPECT_EQ(outcomeOf([&] { driver.close("1"); }), (Outcome{code::badDeviceId, ""}));
    EXPECT_EQ(outcomeOf([&] { driver.getDevice("1"); }), (Outcome{code::badDeviceId, ""}));
    EXPECT_EQ(outcomeOf([&] { driver.getKmSession("1"); }), (Outcome{code::badDeviceId, ""}));
    EXPECT_EQ(outcomeOf([&] { driver.getDevice("abc"); }), (Outcome{code::invalidAttribute, "DeviceID"}));
    EXPECT_EQ(outcomeOf([&] { driver.getDevice("99999999999"); }), (Outcome{code::invalidAttribute, "DeviceID"}));
    // The id is read as a number up to its first non-digit.
    EXPECT_NO_THROW(driver.getDevice(" 2x"));
    EXPECT_TRUE(driver.close(" 2x"));
    EXPECT_EQ(driver.openDeviceCount(), 0u);
    EXPECT_EQ(driver.kmSessionCount(), 0u);
    EXPECT_EQ(driver.open(), "3");
}

// A device id is a number the facade handed out: a text that holds none (or
// one beyond int32) is refused as the attribute DeviceID by every method that
// takes an id, before the device hears anything; a number that names no open
// device is error 4.
TEST_P(Devices, DeviceIdThatIsNoNumberIsRefused)
{
    FacadeOnSim s(GetParam());
    const tarvelon::CheckPackage sale = [] {
        tarvelon::CheckPackage package;
        package.Parameters.OperationType = 1;
        tarvelon::FiscalString item;
        item.Quantity = 1;
        item.PriceWithDiscount = 1;
        item.AmountWithDiscount = 1;
        item.VATRate = "none";
        package.Positions = {item};
        package.Cash = 100;
        return package;
    }();
    const std::pair<const char*, std::function<void(const std::string&)>> methods[] = {
        {"getDevice", [&](const std::string& id) { s.driver.getDevice(id); }},
        {"close", [&](const std::string& id) { s.driver.close(id); }},
        {"getKmSession", [&](const std::string& id) { s.driver.getKmSession(id); }},
        {"openSessionRegistrationKM", [&](const std::string& id) { s.driver.openSessionRegistrationKM(id); }},
        {"requestKM", [&](const std::string& id) { s.driver.requestKM(id, {}); }},
        {"getProcessingKMResult", [&](const std::string& id) { s.driver.getProcessingKMResult(id); }},
        {"confirmKM", [&](const std::string& id) { s.driver.confirmKM(id, "", 1); }},
        {"processCheck", [&](const std::string& id) { s.driver.processCheck(id, false, sale); }},
        {"getCurrentStatus", [&](const std::string& id) { s.driver.getCurrentStatus(id); }},
        {"orletDeviceIOControl", [&](const std::string& id) { s.driver.orletDeviceIOControl(id, "EQ=="); }},
    };
    const std::pair<const char*, Outcome> ids[] = {
        {"", {code::invalidAttribute, "DeviceID"}},
        {"abc", {code::invalidAttribute, "DeviceID"}},
        {" ", {code::invalidAttribute, "DeviceID"}},
        {"-", {code::invalidAttribute, "DeviceID"}},
        {"2147483648", {code::invalidAttribute, "DeviceID"}},
        {"-99999999999", {code::invalidAttribute, "DeviceID"}},
        {"99", {code::badDeviceId, ""}},
        {"-1", {code::badDeviceId, ""}},
    };
    for (const auto& method : methods) {
        for (const auto& id : ids) {
            EXPECT_EQ(outcomeOf([&] { method.second(id.first); }), id.second)
                << method.first << " \"" << id.first << "\"";
        }
    }
    EXPECT_TRUE(s.sim.commands().empty());
    EXPECT_EQ(s.driver.openDeviceCount(), 1u);
    EXPECT_EQ(s.driver.kmSessionCount(), 1u);
}

TEST_P(Devices, OpenGivesTheDeviceThePassword)
{
    kktsim::DeviceConfig config;
    config.adminPassword = 4242;
    kktsim::Simulator sim(config);
    const uint16_t port = sim.startTcp(GetParam());
    Drv1C driver(nullptr);
    facadetest::connectSettings(driver, port, GetParam());
    driver.setParameter("AdminPassword", std::string("4242"));
    const std::string id = driver.open();
    auto& printer = driver.getDevice(id);
    EXPECT_EQ(printer.adminPassword(), 4242);
    EXPECT_EQ(printer.cashierPassword(), 4242);
    sim.clearCommands();
    EXPECT_EQ(printer.nativePrinter()->readShortStatus().result, 0);
    ASSERT_EQ(sim.commands().size(), 1u);
    EXPECT_EQ(sim.commands()[0].password, 4242u);
}

TEST_P(Devices, FullUriIsUsedAsItIs)
{
    kktsim::Simulator sim;
    const uint16_t port = sim.startTcp(GetParam());
    Drv1C driver(nullptr);
    const std::string uri = fmt::format("tcp://127.0.0.1:{}?timeout=45000{}", port,
                                        GetParam() == kktsim::Protocol::V2 ? "&protocol=v2" : "");
    driver.setParameter("ConnectionType", 255);
    driver.setParameter("FullConnectionURI", uri);
    EXPECT_EQ(driver.makeConnectionUri(), uri);
    EXPECT_EQ(driver.open(), "1");
    EXPECT_EQ(driver.getDevice("1").nativePrinter()->protocol().timeout(), 45000);
    EXPECT_EQ(sim.connectionCount(), 1u);
}

TEST_P(Devices, OpenOverIpv6)
{
    kktsim::Simulator sim;
    uint16_t port = 0;
    try {
        port = sim.startTcp(GetParam(), 0, "::1");
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    Drv1C driver(nullptr);
    facadetest::connectSettings(driver, port, GetParam(), "::1");
    EXPECT_EQ(driver.open(), "1");
    EXPECT_EQ(driver.getDevice("1").nativePrinter()->readShortStatus().result, 0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, Devices, facadetest::everyProtocol, facadetest::ParamName{});

class ResultCheck : public ::testing::TestWithParam<kktsim::Protocol> {};

TEST_P(ResultCheck, RefusalsAndFailedExchanges)
{
    FacadeOnSim s(GetParam());
    quenor::BaseResponse reply;

    // Properties not loaded yet: the check asks the device nothing.
    reply.result = -1;
    LogLines::clear();
    EXPECT_EQ(outcomeOf([&] { s.driver.checkResult(s.printer(), reply); }), (Outcome{code::ioError, ""}));
    reply.result = 80;
    EXPECT_EQ(outcomeOf([&] { s.driver.checkResult(s.printer(), reply); }), (Outcome{code::kktError, "80"}));
    EXPECT_TRUE(s.sim.commands().empty());
    EXPECT_FALSE(LogLines::containsPart("kkt detailed error"));
    EXPECT_EQ(LogLines::count("kkt error 80 : " +
                              std::string(quenor::getErrorText(80, quenor::MessagesLanguage::Russian))),
              1u);

    // With the properties known, a device that describes its errors is asked.
    s.loadProperties();
    LogLines::clear();
    EXPECT_EQ(outcomeOf([&] { s.driver.checkResult(s.printer(), reply); }), (Outcome{code::kktError, "80"}));
    EXPECT_EQ(s.codes(), (facadetest::Codes{0x6B}));
    EXPECT_TRUE(LogLines::containsPart("kkt detailed error: "));
    reply.result = 0;
    EXPECT_EQ(outcomeOf([&] { s.driver.checkResult(s.printer(), reply); }), Outcome{});

    // A refusal through a real command.
    s.sim.addFault(kktsim::Fault::result(0xFF69, 80));
    EXPECT_EQ(outcomeOf([&] { s.driver.confirmKM(s.id, "", 1); }), (Outcome{code::kktError, "80"}));
}

TEST_P(ResultCheck, RawCommandsPassThroughBothWays)
{
    FacadeOnSim s(GetParam());
    // Command 0xFC (no password): the device's model bytes come back whole.
    const std::string model = s.driver.orletDeviceIOControl(s.id, "/A==");
    ASSERT_EQ(s.sim.commands().size(), 1u);
    EXPECT_EQ(s.sim.commands()[0].body, (kktsim::Bytes{0xFC}));
    const kktsim::Bytes reply = s.sim.commands()[0].reply;
    const auto decoded = tarvelon::decodeBase64Attribute(model);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(kktsim::Bytes(decoded->begin(), decoded->end()), kktsim::Bytes(reply.begin() + 2, reply.end()));
    EXPECT_EQ(model.size() % 4, 0u);

    // Long status with the administrator's password: 11 1E 00 00 00. The log
    // names the command by code and length only.
    s.sim.clearCommands();
    LogLines::clear();
    const std::string status = s.driver.orletDeviceIOControl(s.id, "ER4AAAA=");
    ASSERT_EQ(s.sim.commands().size(), 1u);
    EXPECT_EQ(s.sim.commands()[0].body, (kktsim::Bytes{0x11, 0x1E, 0x00, 0x00, 0x00}));
    const kktsim::Bytes statusReply = s.sim.commands()[0].reply;
    const auto statusBytes = tarvelon::decodeBase64Attribute(status);
    ASSERT_TRUE(statusBytes);
    EXPECT_EQ(kktsim::Bytes(statusBytes->begin(), statusBytes->end()),
              kktsim::Bytes(statusReply.begin() + 2, statusReply.end()));
    EXPECT_EQ(LogLines::count("raw command 11, 5 bytes"), 1u);
    EXPECT_FALSE(LogLines::containsPart("ER4AAAA="));

    // The bare code lacks the password the device wants: its refusal comes back.
    EXPECT_EQ(outcomeOf([&] { s.driver.orletDeviceIOControl(s.id, "EQ=="); }), (Outcome{code::kktError, "51"}));
    // Not base64, or nothing at all: refused before anything is sent.
    s.sim.clearCommands();
    EXPECT_EQ(outcomeOf([&] { s.driver.orletDeviceIOControl(s.id, "E!=="); }).code, code::internalError);
    EXPECT_EQ(outcomeOf([&] { s.driver.orletDeviceIOControl(s.id, ""); }).code, code::internalError);
    EXPECT_TRUE(s.sim.commands().empty());
    EXPECT_EQ(outcomeOf([&] { s.driver.orletDeviceIOControl("9", "/A=="); }), (Outcome{code::badDeviceId, ""}));
}

INSTANTIATE_TEST_SUITE_P(Protocols, ResultCheck, facadetest::everyProtocol, facadetest::ParamName{});

} // namespace
