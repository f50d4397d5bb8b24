// What the platform shows before the driver is used: the settings page, the
// driver's description and the test of a connection with the current settings.
#include "addin/facade/drv1c.hpp"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "addin/facade/device_values.hpp"
#include "core/commands/command.hpp"
#include "core/device/device_context.hpp"
#include "toolkit/log/logging.hpp"
#include "toolkit/text/encodings.hpp"

namespace tarvelon {

namespace {

constexpr const char* displayName = "Quenor ККТ";
constexpr const char* webAddress = "https://www.valtemo.example";
constexpr const char* supportAddress = "support@valtemo.example";
constexpr const char* exampleConnectionUri = "tcp://192.168.1.10:7778?timeout=45000";
constexpr const char* fullUriDescription =
    "При типе подключения \"Полный URI\" все опции подключения устанавливаются через этот URI";

// The serial number the device test shows: the first field of the
// fiscal-storage table, 16 bytes of text.
constexpr uint16_t fsTableRow = 1;
constexpr uint8_t serialNumberField = 1;
constexpr int serialNumberSize = 16;

// Shared by all driver objects in the process. It is stored and loaded atomically, so
// setSettingsPageHook may run on another thread than getParameters. Null means the pages go out
// exactly as built.
std::atomic<SettingsPageHook> settingsPageHook{nullptr};

// Builds one settings parameter. An empty description falls back to the caption, so "Timeout" gets
// "Таймаут" as both. The field format stays empty unless given, and only the administrator
// password passes one here.
SettingsParameter parameter(std::string name, std::string caption, std::string description, std::string type,
                            std::string defaultValue, std::vector<ChoiceItem> choices, std::string fieldFormat = {})
{
    SettingsParameter p;
    p.Name = std::move(name);
    // The description is filled before the caption is moved from. The other order would copy an
    // already moved-from caption into the fallback.
    p.Description = description.empty() ? caption : std::move(description);
    p.Caption = std::move(caption);
    p.TypeValue = std::move(type);
    p.DefaultValue = std::move(defaultValue);
    p.ChoiceList = std::move(choices);
    p.FieldFormat = std::move(fieldFormat);
    return p;
}

// Runs only once, through the static in getDescription. So LogPath and LogIsEnabled show the log
// settings at the first call, not later changes.
DriverDescription buildDescription()
{
    DriverDescription d;
    d.Name = fmt::format("Valtemo: {}", displayName);
    d.Description = fmt::format("Поддерживает требования к разработке драйверов версии {}.{}\n"
                                "Работает по 54-ФЗ(от 1 марта 2020).\n"
                                "\n"
                                "Наш сайт : {}\n"
                                "Тех. поддержка: {}",
                                Drv1C::standardMajor, Drv1C::standardMinor, webAddress, supportAddress);
    d.EquipmentType = "KKT";
    d.IntegrationComponent = false;
    d.MainDriverInstalled = true;
    d.DriverVersion = Drv1C::version;
    d.IntegrationComponentVersion = quenor::getVersion();
    d.DownloadURL = webAddress;
    d.LogPath = ostrel::getLogSettings().path;
    // Logging counts as on exactly when the log settings name a path.
    d.LogIsEnabled = !d.LogPath.empty();
    return d;
}

} // namespace

// Makes one choice per port that the device context reports, with the port name as both value and
// caption. The list is empty when no port is found.
std::vector<ChoiceItem> portChoiceList()
{
    std::vector<ChoiceItem> choices;
    for (const std::string& port : quenor::DeviceContext::availablePorts()) {
        choices.push_back({port, port});
    }
    return choices;
}

std::vector<SettingsPage> settingsPages(const std::vector<ChoiceItem>& ports)
{
    // The COM-port default is the first port found. With no ports, the default is an empty string
    // and the choice list is empty.
    const std::string firstPort = ports.empty() ? std::string() : ports.front().Value;

    SettingsGroup connection{"Параметры связи", {}};
    connection.Parameters.push_back(parameter("ProtocolType", "Тип протокола", "", "Number", "0",
                                              {{"0", "Стандартный"}, {"1", "Протокол ККТ 2.0"}}));
    connection.Parameters.push_back(parameter("ConnectionType", "Тип подключения", "", "Number", "0",
                                              {{"0", "Локальное подключение"}, {"1", "По TCP/IP"},
                                               {"2", "Bluetooth serial(RFCOMM)"}, {"255", "Полный URI"}}));
    connection.Parameters.push_back(parameter("ComNumber", "Номер Сom-порта",
                                              "Номер Com-порта, к которому подключена ККТ", "String", firstPort,
                                              ports));
    // The stored value is an index into this list, not a rate: the default "1" selects 4800.
    connection.Parameters.push_back(parameter("Baudrate", "Скорость", "Скорость связи по Com-порту", "Number", "1",
                                              {{"0", "2400"}, {"1", "4800"}, {"2", "9600"}, {"3", "19200"},
                                               {"4", "38400"}, {"5", "57600"}, {"6", "115200"}}));
    connection.Parameters.push_back(parameter("Timeout", "Таймаут", "", "Number", "10000", {}));
    connection.Parameters.push_back(parameter("IPAddress", "IP адрес", "", "String", "", {}));
    connection.Parameters.push_back(parameter("TCPPort", "Номер порта", "", "Number", "7778", {}));
    connection.Parameters.push_back(parameter("BluetoothAddress", "Адрес Bluetooth", "", "String", "", {}));
    connection.Parameters.push_back(parameter("FullConnectionURI", "URI Подключения", fullUriDescription, "String",
                                              exampleConnectionUri, {}));
    // The default password is the driver's own constant turned into text. This is the only
    // parameter here that carries a field format.
    connection.Parameters.push_back(parameter("AdminPassword", "Пароль администратора",
                                              "Пароль системного администратора", "Number",
                                              std::to_string(Drv1C::defaultAdminPassword), {}, "ЧЦ=8;ЧДЦ=0"));

    SettingsGroup device{"Параметры устройства", {}};
    device.Parameters.push_back(parameter("T1F14", "Т1П14", "", "Number", "1",
                                          {{"0", "0"}, {"1", "1"}, {"2", "2"}, {"3", "3"},
                                           {"255", "Не менять Т1П14"}}));
    device.Parameters.push_back(parameter("AutoOpenShift", "Автоматически открывать смену", "", "Boolean", "false",
                                          {}));
    device.Parameters.push_back(parameter("SyncTime", "Синхронизировать часы ККТ перед открытием смены", "",
                                          "Boolean", "false", {}));

    // Each group becomes a page of its own, captioned like the group. The braced list is evaluated
    // left to right, so the caption is copied before the group is moved.
    std::vector<SettingsPage> pages;
    pages.push_back({connection.Caption, {std::move(connection)}});
    pages.push_back({device.Caption, {std::move(device)}});
    return pages;
}

// Replaces any earlier hook; passing nullptr switches the hook off.
void setSettingsPageHook(SettingsPageHook hook) { settingsPageHook.store(hook); }

// Ports are listed anew on every call, so the page shows the ports present now. The hook, when
// set, may change the pages in place before they are returned.
std::vector<SettingsPage> Drv1C::getParameters() const
{
    std::vector<SettingsPage> pages = settingsPages(portChoiceList());
    if (const SettingsPageHook hook = settingsPageHook.load()) {
        hook(pages);
    }
    return pages;
}

DriverDescription Drv1C::getDescription() const
{
    // A function-local static, built on the first call; C++ makes its initialisation thread-safe.
    // Every later call returns a copy of it.
    static const DriverDescription description = buildDescription();
    return description;
}

// Closes every open device, connects to the current settings, then reads status, model, font
// parameters and serial number, passing each reply to checkResult in that order. The result is
// "model № serial", and secondText is left empty.
std::string Drv1C::deviceTest(std::string& secondText)
{
    logger->info("Drv1C::deviceTest");
    // A device takes one connection at a time: the open ones make way for the
    // test and get theirs back however it ends.
    for (auto& [id, device] : devices) {
        device->nativePrinter()->close();
    }
    // The destructor runs on a normal return and on exception unwinding alike. Each failed reopen
    // is logged and swallowed, so one device does not stop the rest and no exception leaves the
    // destructor.
    struct Reconnect {
        Drv1C& driver;
        ~Reconnect()
        {
            for (auto& [id, device] : driver.devices) {
                try {
                    const quenor::BaseResponse reply = device->nativePrinter()->open();
                    if (reply.result != 0) {
                        driver.logger->error("device {} not connected again after the device test: {} : {}", id,
                                             reply.result,
                                             quenor::getErrorText(reply.result, quenor::MessagesLanguage::Russian));
                    }
                } catch (const std::exception& e) {
                    driver.logger->error("device {} not connected again after the device test: {}", id, e.what());
                } catch (...) {
                    driver.logger->error("device {} not connected again after the device test", id);
                }
            }
        }
    } reconnect{*this};

    secondText.clear();
    // Declared after the guard, so destroyed (and disconnected) before the
    // open devices connect again.
    const auto printer = quenor::OrletFiscalPrinter::createFromURI(makeConnectionUri());
    // This reference points into printer and is valid only while printer lives.
    quenor::NativeFiscalPrinter& native = *printer->nativePrinter();
    connect(*printer);
    // The administrator password also serves as the operator password for the test.
    printer->setAdminPassword(settings_.AdminPassword);
    printer->setOperatorPassword(settings_.AdminPassword);

    checkResult(*printer, native.readLongStatus());
    const auto model = native.getDeviceModel();
    checkResult(*printer, model);
    checkResult(*printer, native.readFontParametrs(firstFont));
    // The fiscal-storage table number comes from the device's own properties, which are available
    // after connect.
    const uint8_t fsTable = printer->properties().fsTableNumber();
    const auto serial = native.readTable(fsTable, fsTableRow, serialNumberField, 0, serialNumberSize);
    checkResult(*printer, serial);
    // Model name and serial arrive as CP1251 and are converted to UTF-8. A model "X" with serial
    // "0001" gives "X № 0001".
    return fmt::format("{} № {}", ostrel::cp1251ToUtf8(model.name), ostrel::cp1251ToUtf8(serial.text));
}

} // namespace tarvelon
