// Both wire protocols end to end over the "btserial" and "btle" schemes: the
// connection URI goes through the factory to the Bluetooth byte streams, whose
// Java stand-ins (BluetoothSocket, BtLEHelper) reach the device simulator over
// 127.0.0.1, and the driver core runs a receipt over them on a device the
// add-in's facade opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "addin/facade/drv1c.hpp"
#include "addin/xml/input_documents.hpp"
#include "android/jni/android_helper.hpp"
#include "android/streams/bt_le_io.hpp"
#include "android/streams/bt_serial_io.hpp"
#include "sim/simulator.hpp"
#include "tests/android/support/fake_android_host.hpp"
#include "tests/android/support/jvm.hpp"
#include "tests/android/support/sim_receipt.hpp"
#include "toolkit/platform/system_properties_standin.hpp"

namespace {

using ostrel::AndroidHelper;
using testsupport::Stage;
using ::testing::Contains;
using ::testing::ElementsAre;

constexpr const char* deviceAddress = "00:11:22:AA:BB:CC";

std::string protocolName(kktsim::Protocol protocol) { return protocol == kktsim::Protocol::V1 ? "V1" : "V2"; }

// A register paired with the phone at deviceAddress, with every permission of
// Android 12 granted.
class OverBluetooth : public testsupport::JvmTest,
                      public ::testing::WithParamInterface<std::tuple<std::string, kktsim::Protocol>> {
protected:
    void SetUp() override
    {
        JvmTest::SetUp();
        AndroidHelper::instance().setFindClass(host.finder());
        android_standin::setSystemProperty("ro.build.version.sdk", "31");
        for (const char* permission : {"android.permission.BLUETOOTH_CONNECT", "android.permission.BLUETOOTH_SCAN",
                                       "android.permission.ACCESS_FINE_LOCATION"})
            Stage::grant(permission);
        port = sim.startTcp(protocol());
        Stage::setPeer(deviceAddress, port);
    }
    void TearDown() override
    {
        sim.stop();
        android_standin::clearSystemProperty("ro.build.version.sdk");
        AndroidHelper::instance().setFindClass(nullptr);
        JvmTest::TearDown();
    }

    const std::string& scheme() const { return std::get<0>(GetParam()); }
    kktsim::Protocol protocol() const { return std::get<1>(GetParam()); }
    // As the add-in writes it: the address without colons.
    std::string uri() const { return scheme() + "://001122aabbcc" + testsupport::simQuery(protocol()); }
    const char* javaClose() const { return scheme() == "btle" ? "BtLEHelper.close" : "BluetoothSocket.close"; }

    testsupport::FakeAndroidHost host;
    kktsim::Simulator sim;
    uint16_t port = 0;
};

// Opened the way the add-in opens a device: the facade builds the URI from its
// Bluetooth settings (Bluetooth serial) or takes it whole (Bluetooth LE), and
// keeps the printer object under its device id.
TEST_P(OverBluetooth, OneReceiptOnADeviceTheFacadeOpened)
{
    {
        tarvelon::Drv1C driver(nullptr);
        if (scheme() == "btserial") {
            driver.setParameter("ConnectionType", tarvelon::Drv1C::bluetoothConnection);
            driver.setParameter("BluetoothAddress", deviceAddress);
            driver.setParameter("Timeout", 4000);
            driver.setParameter("ProtocolType", protocol() == kktsim::Protocol::V2 ? 1 : 0);
            EXPECT_TRUE(driver.makeConnectionUri().starts_with("btserial://00%3A11%3A22%3AAA%3ABB%3ACC?"))
                << driver.makeConnectionUri();
        } else {
            driver.setParameter("ConnectionType", tarvelon::Drv1C::fullUriConnection);
            driver.setParameter("FullConnectionURI", uri());
        }
        driver.setParameter("AdminPassword", 30);
        const std::string id = driver.open();
        auto& printer = driver.getDevice(id);
        EXPECT_EQ(printer.nativePrinter()->getDeviceModel().result, 0);
        const auto closed = testsupport::printOneReceipt(printer);
        testsupport::expectTheReceiptOnTheDevice(sim, closed);
        // Each command arrived once, on one connection.
        EXPECT_EQ(sim.commands(0xFF76).size(), 1u);
        for (const auto& record : sim.commands())
            EXPECT_EQ(record.connection, 1u);
        EXPECT_TRUE(driver.close(id));
        // Closing the device closed the Bluetooth connection.
        EXPECT_THAT(Stage::calls(), Contains(javaClose()));
    }
    EXPECT_THAT(Stage::calls(), Contains(std::string(scheme() == "btle" ? "BtLEHelper.open " : "BluetoothSocket.connect ") +
                                         deviceAddress));
}

// The add-in's own receipt road over each scheme: the check package as the
// host sends it, read by the add-in's XML reader, and ProcessCheck's
// operation on a device the facade opened; the register holds the receipt
// once, with the payments and the number the host was told.
TEST_P(OverBluetooth, ProcessCheckFormsTheReceiptOnce)
{
    const auto package = tarvelon::parseCheckPackageXml(R"(<?xml version="1.0" encoding="UTF-8"?>
<CheckPackage>
  <Parameters CashierName="Иванова А.П." OperationType="1" TaxationSystem="0"/>
  <Positions>
    <FiscalString Name="Хлеб" Quantity="2" PriceWithDiscount="45.50" AmountWithDiscount="91.00" DiscountAmount="0"
                  Department="1" VATRate="10" VATAmount="8.27" PaymentMethod="4" CalculationSubject="1"/>
    <TextString Text="Спасибо за покупку!"/>
  </Positions>
  <Payments Cash="50.00" ElectronicPayment="41.00" PrePayment="0" PostPayment="0" Barter="0"/>
</CheckPackage>)");
    tarvelon::Drv1C driver(nullptr);
    driver.setParameter("ConnectionType", tarvelon::Drv1C::fullUriConnection);
    driver.setParameter("FullConnectionURI", uri());
    driver.setParameter("AdminPassword", 30);
    const std::string id = driver.open();
    driver.openShift(id, {});
    const auto output = driver.processCheck(id, false, package);

    const auto state = sim.state();
    ASSERT_EQ(state.closedReceipts.size(), 1u);
    EXPECT_FALSE(state.closedReceipts[0].cancelled);
    EXPECT_EQ(state.closedReceipts[0].payments[0], 5000u);
    EXPECT_EQ(state.closedReceipts[0].payments[1], 4100u);
    EXPECT_EQ(sim.commands(0xFF45).size() + sim.commands(0xFF76).size(), 1u);
    EXPECT_GT(output.CheckNumber, 0);
    EXPECT_FALSE(output.FiscalSign.empty());
    EXPECT_TRUE(driver.close(id));
}

// The register goes away after it has closed the receipt but before it
// answers: the driver reports the failed exchange, the connection is closed on
// the phone's side, and a new connection finds the receipt closed, once.
TEST_P(OverBluetooth, TheDeviceDropsTheConnectionAfterClosingTheReceipt)
{
    auto printer = testsupport::connectPrinter(uri());
    auto& native = *printer->nativePrinter();
    ASSERT_EQ(native.openShift().result, 0);
    sim.addFault(kktsim::Fault::dropAfterExecute(0xFF76));
    ASSERT_EQ(native.openCheck(0).result, 0);
    ASSERT_EQ(native.fsOperateV2(1, 1000000, 5000, 5000, 0, 0, 0, 4, 1, "Хлеб").result, 0);
    std::array<uint64_t, 16> payments{};
    payments[0] = 5000;
    const auto closed = native.closeFsCheckEx3(payments, 0, {}, 1, "");
    EXPECT_EQ(closed.result, -1);

    const auto callsBefore = Stage::calls().size();
    native.close();
    const auto calls = Stage::calls();
    EXPECT_THAT(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(callsBefore), calls.end()),
                Contains(javaClose()));
    ASSERT_EQ(native.open().result, 0);
    EXPECT_EQ(native.readShortStatus().mode, 2);
    const auto state = sim.state();
    ASSERT_EQ(state.closedReceipts.size(), 1u);
    EXPECT_FALSE(state.closedReceipts[0].cancelled);
    EXPECT_EQ(sim.connectionCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(SchemesAndProtocols, OverBluetooth,
                         ::testing::Combine(::testing::Values("btserial", "btle"),
                                            ::testing::Values(kktsim::Protocol::V1, kktsim::Protocol::V2)),
                         [](const auto& info) {
                             return std::get<0>(info.param) + "_" + protocolName(std::get<1>(info.param));
                         });

// The factory makes the layer and, for Bluetooth LE, its Java helper object;
// nothing is opened until the caller opens it.
class BluetoothSchemes : public testsupport::JvmTest {};

TEST_F(BluetoothSchemes, TheFactoryMakesTheLayersWithoutOpeningThem)
{
    testsupport::FakeAndroidHost host;
    AndroidHelper::instance().setFindClass(host.finder());
    auto le = ostrel::IoLayer::createFromURI("btle://00%3A11%3A22%3Aaa%3Abb%3Acc?timeout=100");
    auto* btle = dynamic_cast<ostrel::BtLEIO*>(le.get());
    ASSERT_NE(btle, nullptr);
    EXPECT_EQ(btle->address(), "00:11:22:aa:bb:cc");
    EXPECT_TRUE(btle->hasJavaHelper());
    EXPECT_FALSE(le->isOpen());
    auto serial = ostrel::IoLayer::createFromURI("btserial://001122aabbcc");
    ASSERT_NE(dynamic_cast<ostrel::BtSerialIO*>(serial.get()), nullptr);
    EXPECT_FALSE(serial->isOpen());
    EXPECT_THAT(Stage::calls(), ElementsAre("BtLEHelper.<init>"));
    AndroidHelper::instance().setFindClass(nullptr);
}

} // namespace
