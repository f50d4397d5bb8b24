// The settings page of the deliverable libtarvelon_41 in a real VM: built, it
// asks the Java side for its Bluetooth devices through the class finder of the
// latest Init and offers none of them; its ports are the Linux port list. The
// Bluetooth classes bind once per process: a program of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "harness/component.hpp"
#include "harness/library.hpp"
#include "harness/memory_manager.hpp"
#include "tests/android/support/fake_android_host.hpp"
#include "tests/android/support/jvm.hpp"
#include "tests/android/support/logcat.hpp"
#include "toolkit/io/serial_io.hpp"

namespace {

using addinharness::CallOutcome;
using addinharness::Component;
using addinharness::HostConnection;
using addinharness::Value;
using testsupport::FakeAndroidHost;
using testsupport::Stage;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char16_t* btHelperClass = u"ru/orlet/quenor/android_util/BtHelper";

// One library object per process, made on the first call through the function-local static; every
// test of this program shares it, so whatever the library keeps between calls carries over from
// one test to the next.
addinharness::AddinLibrary& library()
{
    static addinharness::AddinLibrary loaded(QUENOR_TEST_JNI_LIBRARY);
    return loaded;
}

// Hands the connection this host's activity and a finder that forwards each class name to the
// host; the lambda holds the host by reference, so the host must outlive every lookup made through
// that finder.
void connect(HostConnection& connection, FakeAndroidHost& host)
{
    connection.setAndroid({host.activity(), [&host](const char16_t* name) -> void* { return host.findClass(name); }});
}

struct Parameter {
    std::string defaultValue;
    std::vector<std::string> choices; // "value=text"
};

// A parameter of the page's XML; fails the test when it is missing.
Parameter parameterOf(const std::string& xml, const char* name)
{
    tinyxml2::XMLDocument document;
    // Recorded as a non-fatal failure so the search below still runs; if no matching parameter is
    // found it adds its own failure.
    EXPECT_EQ(document.Parse(xml.c_str(), xml.size()), tinyxml2::XML_SUCCESS) << xml;
    // Only the path root, Page, Group, Parameter is searched: a Parameter placed anywhere else is
    // not found, and a document without a root yields no pages at all.
    for (auto* page = document.RootElement() ? document.RootElement()->FirstChildElement("Page") : nullptr;
         page != nullptr; page = page->NextSiblingElement("Page")) {
        for (auto* group = page->FirstChildElement("Group"); group != nullptr;
             group = group->NextSiblingElement("Group")) {
            for (auto* p = group->FirstChildElement("Parameter"); p != nullptr;
                 p = p->NextSiblingElement("Parameter")) {
                const char* parameterName = p->Attribute("Name");
                // Parameters without a Name attribute are skipped rather than compared.
                if (parameterName == nullptr || std::string(parameterName) != name)
                    continue;
                Parameter found;
                // A missing attribute becomes the text "(none)", so an absent default differs from
                // a present but empty one; the first test relies on that difference for
                // BluetoothAddress.
                found.defaultValue = p->Attribute("DefaultValue") ? p->Attribute("DefaultValue") : "(none)";
                // Without a ChoiceList the choices stay empty, just as with an empty list.
                if (auto* list = p->FirstChildElement("ChoiceList")) {
                    for (auto* item = list->FirstChildElement("Item"); item != nullptr;
                         item = item->NextSiblingElement("Item")) {
                        // A missing Value or missing text counts as empty, so an item with Value
                        // "COM1" and no text gives "COM1=".
                        found.choices.push_back(std::string(item->Attribute("Value") ? item->Attribute("Value") : "") +
                                                "=" + (item->GetText() ? item->GetText() : ""));
                    }
                }
                // The first match wins; later parameters of the same name are never looked at.
                return found;
            }
        }
    }
    ADD_FAILURE() << "no parameter " << name << " in " << xml;
    // The empty Parameter lets the caller's later expectations still run, comparing against empty
    // fields.
    return {};
}

class DeliverableSettingsPage : public testsupport::JvmTest {
protected:
    // The page as GetParameters answers it.
    std::string page(Component& component)
    {
        // GetParameters is called with a single output parameter, which carries the page XML back.
        const CallOutcome answer = component.call("GetParameters", {Value::out()});
        EXPECT_TRUE(answer.performed);
        EXPECT_TRUE(answer.result.isTrue()) << component.lastError().text;
        // An answer without the output parameter gives an empty page, which the callers' ASSERT_NE
        // then rejects.
        return answer.params.empty() ? std::string() : answer.params.at(0).text;
    }

    // The helper's log lines that contain the given text, kept in their original order.
    std::vector<std::string> helperLinesWith(const std::string& part)
    {
        std::vector<std::string> found;
        for (const auto& line : helperLines())
            if (line.find(part) != std::string::npos)
                found.push_back(line);
        return found;
    }

    // One memory manager for every component of a test; the first test checks at its end that it
    // recorded no problems.
    addinharness::TrackingMemoryManager memory;
};

TEST_F(DeliverableSettingsPage, ReadsTheDevicesJavaOffersThroughTheLatestFinderAndOffersNone)
{
    // Staged on the Java side before any component exists; the test later checks that neither
    // address nor name appears anywhere in the page.
    Stage::putDevice(u"00:11:22:33:44:55", u"Касса-1");
    Stage::putDevice(u"66:77:88:99:AA:BB", u"Printer BT");

    HostConnection first;
    FakeAndroidHost firstHost;
    connect(first, firstHost);
    // This host's application lacks BtHelper: no devices to read.
    firstHost.hide("ru/orlet/quenor/android_util/BtHelper");
    Component component(library(), memory, first);
    const std::string withoutDevices = page(component);
    ASSERT_NE(withoutDevices, "");
    // With the class hidden the lookup answers 0x0, the binding reports false, and getDevicesMap
    // is never called.
    EXPECT_THAT(first.classesAsked(), Contains(btHelperClass));
    EXPECT_THAT(helperLinesWith("BtHelper"), ElementsAre("AndroidHelper::findClass ru/orlet/quenor/android_util/BtHelper -> 0x0"));
    EXPECT_THAT(helperLinesWith("btSerialInit"), ElementsAre("btSerialInit initialized = false"));
    EXPECT_THAT(Stage::calls(), Not(Contains("BtHelper.getDevicesMap")));

    // After a second Init the lookup goes to the second host, whose
    // application has the class: the devices are read.
    testsupport::logcat::clear();
    HostConnection second;
    FakeAndroidHost secondHost;
    connect(second, secondHost);
    ASSERT_TRUE(component.init(second.hostInterface()));
    // Taken after the second Init, so the equality below shows that building the second page asked
    // the first host for nothing more.
    const std::size_t askedOfFirst = first.classesAsked().size();
    const std::string withDevices = page(component);
    EXPECT_THAT(second.classesAsked(), Contains(btHelperClass));
    EXPECT_EQ(first.classesAsked().size(), askedOfFirst);
    EXPECT_THAT(helperLinesWith("btSerialInit"), ElementsAre("btSerialInit initialized = true"));
    EXPECT_THAT(Stage::calls(), Contains("BtHelper.getDevicesMap"));

    // Read, and offered nowhere: the page is the one built without them.
    EXPECT_EQ(withDevices, withoutDevices);
    const Parameter address = parameterOf(withDevices, "BluetoothAddress");
    // Empty rather than "(none)": the attribute is present but holds nothing.
    EXPECT_EQ(address.defaultValue, "");
    EXPECT_THAT(address.choices, IsEmpty());
    // Looks for each staged address and name anywhere in the XML, not just in the choice list.
    for (const char* staged : {"00:11:22:33:44:55", "Касса-1", "66:77:88:99:AA:BB", "Printer BT"})
        EXPECT_EQ(withDevices.find(staged), std::string::npos) << staged;

    EXPECT_THAT(component.problems(), IsEmpty());
    EXPECT_EQ(first.calls() + second.calls(), 0u);
    EXPECT_THAT(memory.problems(), IsEmpty());
}

TEST_F(DeliverableSettingsPage, AJavaFailureReadingTheDevicesLeavesThePageWhole)
{
    HostConnection connection;
    FakeAndroidHost host;
    connect(connection, host);
    Component component(library(), memory, connection);
    const std::string before = page(component);
    ASSERT_NE(before, "");
    // From here the Java device read throws; the page built next must still equal the first one.
    Stage::setFlag("setDevicesThrow", true);
    EXPECT_EQ(page(component), before);
    const auto calls = Stage::calls();
    // Two reads, one for each page built, so the devices are read anew on every GetParameters
    // call.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "BtHelper.getDevicesMap"), 2);
    EXPECT_THAT(component.problems(), IsEmpty());
}

TEST_F(DeliverableSettingsPage, ThePortsAreTheLinuxPortList)
{
    HostConnection connection;
    FakeAndroidHost host;
    connect(connection, host);
    Component component(library(), memory, connection);
    std::vector<std::string> expected;
    // Expected choices come from the same port list the library reads, each written as port=port,
    // so the test holds whatever ports the machine has.
    for (const std::string& port : ostrel::getLinuxComPorts())
        expected.push_back(port + "=" + port);
    const Parameter port = parameterOf(page(component), "ComNumber");
    EXPECT_EQ(port.choices, expected);
    // The default is the value part of the first choice, for example "/dev/ttyS0" out of
    // "/dev/ttyS0=/dev/ttyS0"; with no ports it is an empty string.
    EXPECT_EQ(port.defaultValue, expected.empty() ? std::string() : expected.front().substr(0, expected.front().find('=')));
}

} // namespace
