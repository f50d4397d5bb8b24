// The Windows pieces of the logging set-up, run under Windows (or Wine).
#include "toolkit/log/log_platform.hpp"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <windows.h>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/wincolor_sink.h>

namespace {

// The kernel's own copy of the version in the shared user page: unaffected by the
// compatibility version that GetVersionEx reports to programs without a manifest.
struct KernelVersion {
    std::uint32_t major;
    std::uint32_t minor;
};
KernelVersion kernelVersion()
{
    const auto* page = reinterpret_cast<const volatile std::uint8_t*>(0x7FFE0000);
    KernelVersion v{};
    v.major = *reinterpret_cast<const volatile std::uint32_t*>(page + 0x26C);
    v.minor = *reinterpret_cast<const volatile std::uint32_t*>(page + 0x270);
    return v;
}

TEST(WindowsLogPlatform, BannerNamesWindowsAndTheRealVersion)
{
    const auto banner = ostrel::detail::osBanner();
    EXPECT_EQ(banner.name, "Windows");
    const auto kernel = kernelVersion();
    ASSERT_GT(kernel.major, 0u);
    EXPECT_EQ(banner.version, std::to_string(kernel.major) + "." + std::to_string(kernel.minor));
}

TEST(WindowsLogPlatform, ArchOfAnX64Process)
{
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    if (info.wProcessorArchitecture != PROCESSOR_ARCHITECTURE_AMD64)
        GTEST_SKIP() << "not an x64 machine";
    EXPECT_EQ(ostrel::detail::archBanner(), "x86_64");
}

// Replaces the process's standard error handle with a file for the scope.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path) : path_(path), saved_(GetStdHandle(STD_ERROR_HANDLE))
    {
        file_ = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        SetStdHandle(STD_ERROR_HANDLE, file_);
    }
    ~StderrToFile()
    {
        SetStdHandle(STD_ERROR_HANDLE, saved_);
        if (file_ != INVALID_HANDLE_VALUE)
            CloseHandle(file_);
        DeleteFileA(path_.c_str());
    }
    bool ok() const { return file_ != INVALID_HANDLE_VALUE; }
    std::string text() const
    {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::string path_;
    HANDLE saved_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
};

TEST(WindowsLogPlatform, ConsoleSinkWritesPlainTextToStandardErrorWhenNotAConsole)
{
    StderrToFile redirect("windows_console_sink_test.txt");
    ASSERT_TRUE(redirect.ok());
    auto sink = ostrel::detail::createConsoleSink();
    ASSERT_NE(std::dynamic_pointer_cast<spdlog::sinks::wincolor_stderr_sink_mt>(sink), nullptr);
    {
        spdlog::logger logger("console", sink);
        logger.set_pattern("%^[%L] %v%$");
        logger.error("console line {}", 42);
        logger.flush();
    }
    const std::string text = redirect.text();
    // Automatic colour mode: a file gets no colour, the text exactly as formatted.
    EXPECT_EQ(text, "[E] console line 42\r\n");
}

} // namespace
