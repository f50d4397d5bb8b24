// The Android build's settings page in a real VM: after the component's Android
// Init step, building the page asks the Java side for its Bluetooth devices
// through the class finder of the latest Init, and offers none of them; its
// ports are the Linux port list. The Bluetooth classes bind once per process:
// a program of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "addin/component/call_context.hpp"
#include "addin/component/platform_hooks.hpp"
#include "addin/facade/drv1c.hpp"
#include "harness/component.hpp"
#include "tests/android/support/fake_android_host.hpp"
#include "tests/android/support/jvm.hpp"
#include "tests/android/support/logcat.hpp"
#include "toolkit/io/serial_io.hpp"
#include "toolkit/log/logging.hpp"

namespace {

using addinharness::HostConnection;
using tarvelon::ChoiceItem;
using tarvelon::SettingsPage;
using tarvelon::SettingsParameter;
using testsupport::FakeAndroidHost;
using testsupport::Stage;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char16_t* btHelperClass = u"ru/orlet/quenor/android_util/BtHelper";

const SettingsParameter& parameterOf(const std::vector<SettingsPage>& pages, const std::string& name)
{
    for (const auto& page : pages)
        for (const auto& group : page.Groups)
            for (const auto& p : group.Parameters)
                if (p.Name == name)
                    return p;
    throw std::runtime_error("no parameter " + name);
}

class AndroidSettingsPage : public testsupport::JvmTest {
protected:
    // The component's Android step of Init with this host's connection.
    void init(HostConnection& connection, FakeAndroidHost& host)
    {
        connection.setAndroid(
            {host.activity(), [&host](const char16_t* name) -> void* { return host.findClass(name); }});
        tarvelon::platformInit(context, connection.hostInterface(), *ostrel::getLogger("AndroidSettingsPage"));
    }

    std::vector<std::string> helperLinesWith(const std::string& part)
    {
        std::vector<std::string> found;
        for (const auto& line : helperLines())
            if (line.find(part) != std::string::npos)
                found.push_back(line);
        return found;
    }

    static std::size_t deviceMapCalls()
    {
        const auto calls = Stage::calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "BtHelper.getDevicesMap"));
    }

    tarvelon::CallContext context;
    tarvelon::Drv1C driver{nullptr};
};

TEST_F(AndroidSettingsPage, ReadsTheDevicesJavaOffersThroughTheLatestFinderAndOffersNone)
{
    Stage::putDevice(u"00:11:22:33:44:55", u"Касса-1");
    Stage::putDevice(u"66:77:88:99:AA:BB", u"Printer BT");
    const std::vector<SettingsPage> plain = tarvelon::settingsPages(tarvelon::portChoiceList());

    HostConnection first;
    FakeAndroidHost firstHost;
    // This host's application lacks BtHelper: no devices to read.
    firstHost.hide("ru/orlet/quenor/android_util/BtHelper");
    init(first, firstHost);
    testsupport::logcat::clear();
    EXPECT_EQ(driver.getParameters(), plain);
    EXPECT_THAT(first.classesAsked(), Contains(btHelperClass));
    EXPECT_THAT(helperLinesWith("BtHelper"),
                ElementsAre("AndroidHelper::findClass ru/orlet/quenor/android_util/BtHelper -> 0x0"));
    EXPECT_THAT(helperLinesWith("btSerialInit"), ElementsAre("btSerialInit initialized = false"));
    EXPECT_EQ(deviceMapCalls(), 0u);

    // After a second Init the lookup goes to the second host, whose application
    // has the class: the devices are read, and the page stays as it was.
    HostConnection second;
    FakeAndroidHost secondHost;
    init(second, secondHost);
    testsupport::logcat::clear();
    const std::size_t askedOfFirst = first.classesAsked().size();
    const std::vector<SettingsPage> pages = driver.getParameters();
    EXPECT_THAT(second.classesAsked(), Contains(btHelperClass));
    EXPECT_EQ(first.classesAsked().size(), askedOfFirst);
    EXPECT_THAT(helperLinesWith("btSerialInit"), ElementsAre("btSerialInit initialized = true"));
    EXPECT_EQ(deviceMapCalls(), 1u);
    EXPECT_EQ(pages, plain);
    const SettingsParameter& address = parameterOf(pages, "BluetoothAddress");
    EXPECT_EQ(address.DefaultValue, "");
    EXPECT_THAT(address.ChoiceList, IsEmpty());
    EXPECT_EQ(first.calls() + second.calls(), 0u);
}

TEST_F(AndroidSettingsPage, AJavaFailureReadingTheDevicesLeavesThePageWhole)
{
    HostConnection connection;
    FakeAndroidHost host;
    init(connection, host);
    Stage::putDevice(u"00:11:22:33:44:55", u"Касса-1");
    Stage::setFlag("setDevicesThrow", true);
    EXPECT_EQ(driver.getParameters(), tarvelon::settingsPages(tarvelon::portChoiceList()));
    EXPECT_EQ(deviceMapCalls(), 1u);
    // Nothing pending: the fixture's tear-down checks it.
}

TEST_F(AndroidSettingsPage, ThePortsAreTheLinuxPortList)
{
    std::vector<ChoiceItem> expected;
    for (const std::string& port : ostrel::getLinuxComPorts())
        expected.push_back({port, port});
    const std::vector<SettingsPage> pages = driver.getParameters();
    const SettingsParameter& port = parameterOf(pages, "ComNumber");
    EXPECT_EQ(port.ChoiceList, expected);
    EXPECT_EQ(port.DefaultValue, expected.empty() ? std::string() : expected.front().Value);
}

} // namespace
