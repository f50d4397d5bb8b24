// The settings page and the driver's description: no device is asked, so
// these run in every flavour.
#include <gtest/gtest.h>

#include <algorithm>

#include <tinyxml2.h>

#include "tests/addin/facade/facade_fixture.hpp"
#include "toolkit/io/serial_io.hpp"

namespace {

using tarvelon::ChoiceItem;
using tarvelon::Drv1C;
using tarvelon::SettingsPage;
using tarvelon::SettingsParameter;

// Prints through writeSettings with tinyxml2's compact mode (the second printer argument), so the
// document has no indentation or line breaks and can be compared as one string.
std::string settingsXml(const std::vector<SettingsPage>& pages)
{
    tinyxml2::XMLPrinter printer(nullptr, true);
    tarvelon::writeSettings(pages, printer);
    // CStrSize counts the terminating NUL, so one is subtracted to keep it out of the returned
    // string.
    return std::string(printer.CStr(), static_cast<std::size_t>(printer.CStrSize() - 1));
}

// Walks pages, then groups, then parameters in order and returns the first exact name match. A
// missing name throws, so a test fails with the name in its message and never holds a dangling
// reference.
const SettingsParameter& parameterOf(const std::vector<SettingsPage>& pages, const std::string& name)
{
    for (const auto& page : pages) {
        for (const auto& group : page.Groups) {
            for (const auto& p : group.Parameters) {
                if (p.Name == name) {
                    return p;
                }
            }
        }
    }
    // Reached only when no group on any page holds the name.
    throw std::runtime_error("no parameter " + name);
}

TEST(SettingsPage, TheWholeDocument)
{
    // Each port's value and caption are the same text. The first entry, COM3, becomes the
    // ComNumber default, as the expected document shows.
    const std::vector<ChoiceItem> ports = {{"COM3", "COM3"}, {"COM7", "COM7"}};
    // The expected text fixes attribute order and the escaping of quotes as &quot;. It also fixes
    // which parameters get a ChoiceList or a FieldFormat. Any change to the page layout has to be
    // mirrored in this string.
    EXPECT_EQ(settingsXml(tarvelon::settingsPages(ports)),
        R"(<Settings>)"
        R"(<Page Caption="Параметры связи"><Group Caption="Параметры связи">)"
        R"(<Parameter Name="ProtocolType" Caption="Тип протокола" Description="Тип протокола" TypeValue="Number" DefaultValue="0"><ChoiceList><Item Value="0">Стандартный</Item><Item Value="1">Протокол ККТ 2.0</Item></ChoiceList></Parameter>)"
        R"(<Parameter Name="ConnectionType" Caption="Тип подключения" Description="Тип подключения" TypeValue="Number" DefaultValue="0"><ChoiceList><Item Value="0">Локальное подключение</Item><Item Value="1">По TCP/IP</Item><Item Value="2">Bluetooth serial(RFCOMM)</Item><Item Value="255">Полный URI</Item></ChoiceList></Parameter>)"
        R"(<Parameter Name="ComNumber" Caption="Номер Сom-порта" Description="Номер Com-порта, к которому подключена ККТ" TypeValue="String" DefaultValue="COM3"><ChoiceList><Item Value="COM3">COM3</Item><Item Value="COM7">COM7</Item></ChoiceList></Parameter>)"
        R"(<Parameter Name="Baudrate" Caption="Скорость" Description="Скорость связи по Com-порту" TypeValue="Number" DefaultValue="1"><ChoiceList><Item Value="0">2400</Item><Item Value="1">4800</Item><Item Value="2">9600</Item><Item Value="3">19200</Item><Item Value="4">38400</Item><Item Value="5">57600</Item><Item Value="6">115200</Item></ChoiceList></Parameter>)"
        R"(<Parameter Name="Timeout" Caption="Таймаут" Description="Таймаут" TypeValue="Number" DefaultValue="10000"/>)"
        R"(<Parameter Name="IPAddress" Caption="IP адрес" Description="IP адрес" TypeValue="String" DefaultValue=""/>)"
        R"(<Parameter Name="TCPPort" Caption="Номер порта" Description="Номер порта" TypeValue="Number" DefaultValue="7778"/>)"
        R"(<Parameter Name="BluetoothAddress" Caption="Адрес Bluetooth" Description="Адрес Bluetooth" TypeValue="String" DefaultValue=""/>)"
        R"(<Parameter Name="FullConnectionURI" Caption="URI Подключения" Description="При типе подключения &quot;Полный URI&quot; все опции подключения устанавливаются через этот URI" TypeValue="String" DefaultValue="tcp://192.168.1.10:7778?timeout=45000"/>)"
        R"(<Parameter Name="AdminPassword" Caption="Пароль администратора" Description="Пароль системного администратора" TypeValue="Number" DefaultValue="30" FieldFormat="ЧЦ=8;ЧДЦ=0"/>)"
        R"(</Group></Page>)"
        R"(<Page Caption="Параметры устройства"><Group Caption="Параметры устройства">)"
        R"(<Parameter Name="T1F14" Caption="Т1П14" Description="Т1П14" TypeValue="Number" DefaultValue="1"><ChoiceList><Item Value="0">0</Item><Item Value="1">1</Item><Item Value="2">2</Item><Item Value="3">3</Item><Item Value="255">Не менять Т1П14</Item></ChoiceList></Parameter>)"
        R"(<Parameter Name="AutoOpenShift" Caption="Автоматически открывать смену" Description="Автоматически открывать смену" TypeValue="Boolean" DefaultValue="false"/>)"
        R"(<Parameter Name="SyncTime" Caption="Синхронизировать часы ККТ перед открытием смены" Description="Синхронизировать часы ККТ перед открытием смены" TypeValue="Boolean" DefaultValue="false"/>)"
        R"(</Group></Page></Settings>)");
}

TEST(SettingsPage, NoSerialPortLeavesThePortWithoutDefaultAndChoices)
{
    // With an empty port list, ComNumber has an empty default and no choices.
    const auto pages = tarvelon::settingsPages({});
    const SettingsParameter& port = parameterOf(pages, "ComNumber");
    EXPECT_EQ(port.DefaultValue, "");
    EXPECT_TRUE(port.ChoiceList.empty());
    // find only checks that this exact element text appears somewhere. A parameter without choices
    // is printed as a self-closing element, not with an empty ChoiceList.
    EXPECT_NE(settingsXml(pages).find(R"(<Parameter Name="ComNumber" Caption="Номер Сom-порта" )"
                                      R"(Description="Номер Com-порта, к которому подключена ККТ" TypeValue="String" )"
                                      R"(DefaultValue=""/>)"),
              std::string::npos);
}

// Each setting the facade keeps is offered with the facade's own default, so
// that a page filled in with its defaults changes nothing.
TEST(SettingsPage, DefaultsAreTheFacadesOwn)
{
    // fresh is never changed and is the reference. driver receives every default the page offers.
    Drv1C fresh(nullptr);
    Drv1C driver(nullptr);
    for (const auto& page : tarvelon::settingsPages({})) {
        // Only the first group of each page is read. Each default text is converted by its
        // TypeValue to match the setParameter overloads: Boolean is true only for the text "true",
        // and Number goes through toInt32, so "10000" becomes 10000. Anything else is passed as a
        // string.
        for (const auto& p : page.Groups.at(0).Parameters) {
            if (p.TypeValue == "Boolean") {
                driver.setParameter(p.Name, p.DefaultValue == "true");
            } else if (p.TypeValue == "Number") {
                driver.setParameter(p.Name, tarvelon::toInt32(p.DefaultValue));
            } else {
                driver.setParameter(p.Name, p.DefaultValue);
            }
        }
    }
    // Connection settings are compared through the URI they produce, so ConnectionType, ComNumber,
    // Baudrate, Timeout and ProtocolType are covered in one check. The remaining kept fields are
    // compared one by one.
    EXPECT_EQ(driver.makeConnectionUri(), fresh.makeConnectionUri());
    EXPECT_EQ(driver.settings().AdminPassword, fresh.settings().AdminPassword);
    EXPECT_EQ(driver.settings().T1F14, fresh.settings().T1F14);
    EXPECT_EQ(driver.settings().AutoOpenShift, fresh.settings().AutoOpenShift);
    EXPECT_EQ(driver.settings().SyncTime, fresh.settings().SyncTime);
}

TEST(SettingsPage, OffersTheMachinesPortsAndWhatAHookAdds)
{
    Drv1C driver(nullptr);
    std::vector<ChoiceItem> expected;
    // The expected list is built from the machine's current ports, so the test holds on any
    // machine, including one with no ports.
    for (const auto& port : ostrel::getComPorts()) {
        expected.push_back({port, port});
    }
    EXPECT_EQ(tarvelon::portChoiceList(), expected);
    // Without a hook, getParameters gives the same pages as settingsPages over portChoiceList.
    EXPECT_EQ(driver.getParameters(), tarvelon::settingsPages(expected));

    // The hook gets the built pages by reference and may edit them. Here it appends one choice to
    // BluetoothAddress in the first group of the first page.
    tarvelon::setSettingsPageHook([](std::vector<SettingsPage>& pages) {
        for (auto& p : pages.at(0).Groups.at(0).Parameters) {
            if (p.Name == "BluetoothAddress") {
                p.ChoiceList.push_back({"00:11:22:33:44:55", "Принтер"});
            }
        }
    });
    // The pages are captured while the hook is set. The hook is then reset to nullptr so later
    // calls and other tests see unmodified pages.
    const auto hooked = driver.getParameters();
    tarvelon::setSettingsPageHook(nullptr);
    EXPECT_EQ(parameterOf(hooked, "BluetoothAddress").ChoiceList,
              (std::vector<ChoiceItem>{{"00:11:22:33:44:55", "Принтер"}}));
    // After the reset the choice is gone, so the hook's edit shows only in pages built while it
    // was set.
    EXPECT_TRUE(parameterOf(driver.getParameters(), "BluetoothAddress").ChoiceList.empty());
}

} // namespace
