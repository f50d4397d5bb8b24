// The registry COM-port list, against the registry itself: the test seeds the key
// with the system's reg tool (and with the registry API for data the tool cannot
// write), then reads it back through getWindowsComPorts.
#include "toolkit/io/serial_io.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

namespace {

constexpr const char* serialCommKey = "Hardware\\DeviceMap\\SerialComm";

// Runs "reg.exe <arguments>" and answers its exit code (-1 when it could not run
// or did not finish in time).
int runReg(const std::string& arguments)
{
    std::string commandLine = "reg.exe " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process))
        return -1;
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &code);
    else
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

struct Seed {
    std::string name;
    std::string type;
    std::string data;
};

// Value names sort in the order they are added, so the enumeration order is the
// same whether the registry lists values by insertion or by name.
const std::vector<Seed> toolSeeds = {
    // Longer than the 256-byte data buffer: left out, and the listing goes on.
    {"\\Device\\QuenorTestA", "REG_SZ", "COM36" + std::string(300, 'x')},
    {"\\Device\\QuenorTestB", "REG_SZ", "COM37"},
    {"\\Device\\QuenorTestC", "REG_DWORD", "31"},
    {"\\Device\\QuenorTestD", "REG_SZ", "COM9"},
    {"\\Device\\QuenorTestE", "REG_EXPAND_SZ", "COM33"},
    {"\\Device\\QuenorTestF", "REG_SZ", "COM12"},
    {"\\Device\\QuenorTestG", "REG_MULTI_SZ", "COM34"},
    {"\\Device\\QuenorTestH", "REG_BINARY", "434F4D3335"}, // the bytes of "COM35"
    {"\\Device\\QuenorTestI", "REG_SZ", "COM9"},            // duplicates stay
};

class WindowsComPorts : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const auto& seed : toolSeeds) {
            ASSERT_EQ(runReg("add \"HKLM\\" + std::string(serialCommKey) + "\" /v \"" + seed.name + "\" /t " +
                             seed.type + " /d \"" + seed.data + "\" /f"),
                      0)
                << seed.name;
            names_.push_back(seed.name);
        }
        // Data the tool cannot write: text with an embedded NUL, text without a
        // terminating NUL.
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, serialCommKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        const char embedded[] = "COM38\0junk";
        ASSERT_EQ(RegSetValueExA(key, "\\Device\\QuenorTestJ", 0, REG_SZ, reinterpret_cast<const BYTE*>(embedded),
                                 sizeof(embedded)),
                  ERROR_SUCCESS);
        names_.push_back("\\Device\\QuenorTestJ");
        ASSERT_EQ(RegSetValueExA(key, "\\Device\\QuenorTestK", 0, REG_SZ, reinterpret_cast<const BYTE*>("COM39"), 5),
                  ERROR_SUCCESS);
        names_.push_back("\\Device\\QuenorTestK");
        RegCloseKey(key);
    }

    void TearDown() override
    {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, serialCommKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
            return;
        for (const auto& name : names_)
            RegDeleteValueA(key, name.c_str());
        RegCloseKey(key);
    }

    std::vector<std::string> names_;
};

bool isSeeded(const std::string& port)
{
    static const std::vector<std::string> seeded = {"COM9", "COM12", "COM37", "COM38", "COM39"};
    return std::find(seeded.begin(), seeded.end(), port) != seeded.end();
}

TEST_F(WindowsComPorts, ListsTheStringValuesInRegistryOrder)
{
    const auto ports = ostrel::getWindowsComPorts();
    std::vector<std::string> ours;
    std::copy_if(ports.begin(), ports.end(), std::back_inserter(ours), isSeeded);
    const std::vector<std::string> expected = {"COM37", "COM9", "COM12", "COM9", "COM38", "COM39"};
    EXPECT_EQ(ours, expected);
    for (const auto& port : ports) {
        EXPECT_EQ(port.rfind("COM36", 0), std::string::npos) << "too long a value was listed";
        EXPECT_NE(port, "COM33") << "REG_EXPAND_SZ listed";
        EXPECT_NE(port, "COM34") << "REG_MULTI_SZ listed";
        EXPECT_NE(port, "COM35") << "REG_BINARY listed";
        EXPECT_NE(port, "31") << "REG_DWORD listed";
        EXPECT_EQ(port.find('\0'), std::string::npos);
    }
}

TEST_F(WindowsComPorts, ComPortsIsTheRegistryList)
{
    EXPECT_EQ(ostrel::getComPorts(), ostrel::getWindowsComPorts());
}

} // namespace
