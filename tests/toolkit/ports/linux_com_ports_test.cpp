// The Linux port list over a sysfs-like tree made in a temporary folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "toolkit/io/serial_io.hpp"

namespace fs = std::filesystem;

namespace {

class LinuxComPorts : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() / ("quenor-tty-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "class");
        fs::create_directories(root / "dev");
        fs::create_directories(root / "devices");
    }
    void TearDown() override { fs::remove_all(root); }

    // A tty class entry whose device is bound to `driver` (empty: no device link).
    void addTty(const std::string& name, const std::string& driver)
    {
        const fs::path device = root / "devices" / name;
        fs::create_directories(device);
        fs::create_directories(root / "class" / name);
        if (driver.empty())
            return;
        fs::create_symlink(device, root / "class" / name / "device");
        fs::create_symlink("../../bus/drivers/" + driver, device / "driver");
        std::ofstream(root / "dev" / name) << "";
    }

    std::vector<std::string> list(bool (*uartProbe)(const std::string&) = ostrel::reportsUart)
    {
        return ostrel::listLinuxComPorts((root / "class").string() + "/", (root / "dev").string() + "/", uartProbe);
    }

    std::string dev(const std::string& name) const { return (root / "dev" / name).string(); }

    fs::path root;
};

TEST_F(LinuxComPorts, PortsWithADriverOnlyIn8250OrderLast)
{
    addTty("tty0", "");
    addTty("console", "");
    addTty("ptmx", "");
    addTty("ttyUSB0", "ftdi_sio");
    addTty("ttyACM0", "cdc_acm");
    // Plain files answer no serial information, like 8250 slots without a UART.
    addTty("ttyS0", "serial8250");
    addTty("ttyS1", "serial8250");
    const auto ports = list();
    ASSERT_EQ(ports.size(), 2u);
    const std::string dev = (root / "dev").string() + "/";
    for (const auto& port : ports)
        EXPECT_TRUE(port == dev + "ttyUSB0" || port == dev + "ttyACM0") << port;
}

TEST_F(LinuxComPorts, WalkRunsFromTheLastEntryToTheFirst)
{
    addTty("ttyUSB0", "ftdi_sio");
    addTty("ttyUSB1", "ftdi_sio");
    addTty("ttyUSB2", "ftdi_sio");
    // The same listing, unsorted, as the walk sees it.
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(root / "class"))
        listed.push_back((root / "dev" / entry.path().filename()).string());
    const auto ports = list();
    ASSERT_EQ(ports.size(), 3u);
    // The walk runs from last to first of the folder's own order, which
    // directory_iterator and scandir share on the same folder.
    EXPECT_EQ(ports, std::vector<std::string>(listed.rbegin(), listed.rend()));
}

// The ports whose probe reports a UART; plain files and pseudo-terminals cannot.
bool uartAtOddPorts(const std::string& path) { return path.back() == '1' || path.back() == '3'; }

TEST_F(LinuxComPorts, OnlyLegacyPortsThatReportAUartAreListed)
{
    addTty("ttyS0", "serial8250");
    addTty("ttyS1", "serial8250");
    addTty("ttyUSB0", "ftdi_sio");
    EXPECT_EQ(list(uartAtOddPorts), (std::vector<std::string>{dev("ttyUSB0"), dev("ttyS1")}));
}

// Kernels from 6.5 on bind the legacy ports to the serial core's "port" driver:
// they are probed like serial8250 ones instead of all being listed.
TEST_F(LinuxComPorts, PortDriverPortsAreProbedLike8250Ones)
{
    addTty("ttyS2", "port");
    addTty("ttyS3", "port");
    addTty("ttyACM0", "cdc_acm");
    EXPECT_EQ(list(uartAtOddPorts), (std::vector<std::string>{dev("ttyACM0"), dev("ttyS3")}));
}

TEST_F(LinuxComPorts, MissingFolderGivesAnEmptyList)
{
    EXPECT_TRUE(ostrel::listLinuxComPorts((root / "nothing").string() + "/", "/dev/").empty());
}

} // namespace
