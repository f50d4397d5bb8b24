// The driver's description. It is built once per process, so this program
// holds nothing else that could build it first.
#include <gtest/gtest.h>

#include <cstdlib>

#include <tinyxml2.h>

#include "tests/addin/facade/facade_fixture.hpp"

namespace {

// The log path is taken from the environment. Changing it after the first build must not change
// what a second driver reports, because the description is built only once per process.
TEST(Description, BuiltOnceWithTheLogPathOfTheFirstCall)
{
    ::setenv("QUENOR_LOG_PATH", "first-drv.log", 1);
    // A driver constructed with nullptr is enough to obtain the description.
    tarvelon::Drv1C driver(nullptr);
    const tarvelon::DriverDescription first = driver.getDescription();
    ::setenv("QUENOR_LOG_PATH", "second-drv.log", 1);
    EXPECT_EQ(tarvelon::Drv1C(nullptr).getDescription(), first);

    // With no file and compact mode, the XML collects on one line in the printer's own buffer, so
    // it can be compared exactly.
    tinyxml2::XMLPrinter printer(nullptr, true);
    tarvelon::writeDriverDescription(first, printer);
    EXPECT_EQ(std::string(printer.CStr()),
              "<DriverDescription Name=\"Valtemo: Quenor ККТ\" "
              "Description=\"Поддерживает требования к разработке драйверов версии 4.1\n"
              "Работает по 54-ФЗ(от 1 марта 2020).\n\n"
              "Наш сайт : https://www.valtemo.example\n"
              "Тех. поддержка: support@valtemo.example\" "
              "EquipmentType=\"KKT\" IntegrationComponent=\"false\" MainDriverInstalled=\"true\" "
              "DriverVersion=\"1.2.14.228\" IntegrationComponentVersion=\"1.6.5.1146\" "
              "DownloadURL=\"https://www.valtemo.example\" LogIsEnabled=\"true\" LogPath=\"first-drv.log\"/>");
    // The description field keeps its newlines as they are, including the blank line.
    EXPECT_EQ(first.Description,
              "Поддерживает требования к разработке драйверов версии 4.1\n"
              "Работает по 54-ФЗ(от 1 марта 2020).\n"
              "\n"
              "Наш сайт : https://www.valtemo.example\n"
              "Тех. поддержка: support@valtemo.example");
}

} // namespace
