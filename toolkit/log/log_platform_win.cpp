// Windows: colour console on standard error, the system version and processor
// architecture for the banner.
#include "toolkit/log/log_platform.hpp"
#include "toolkit/log/log_platform_win_rules.hpp"

#include <windows.h>

#include <spdlog/sinks/wincolor_sink.h>

namespace ostrel::detail {

namespace {

// GetVersionEx answers the version the process is manifested for (6.2 for every
// release since Windows 8 without a manifest, and the host's manifest is not ours),
// which makes the banner useless for support. RtlGetVersion reports the real one.
bool realWindowsVersion(DWORD& major, DWORD& minor)
{
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr)
        return false;
    auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (rtlGetVersion == nullptr)
        return false;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (rtlGetVersion(&info) != 0)
        return false;
    major = info.dwMajorVersion;
    minor = info.dwMinorVersion;
    return true;
}

} // namespace

spdlog::sink_ptr createConsoleSink()
{
    return std::make_shared<spdlog::sinks::wincolor_stderr_sink_mt>(spdlog::color_mode::automatic);
}

OsBanner osBanner()
{
    DWORD major = 0;
    DWORD minor = 0;
    if (!realWindowsVersion(major, minor)) {
        OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof(info);
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
        if (GetVersionExW(&info)) {
            major = info.dwMajorVersion;
            minor = info.dwMinorVersion;
        }
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    }
    return {"Windows", windowsVersionText(major, minor)};
}

std::string archBanner()
{
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return std::string(windowsArchName(info.wProcessorArchitecture));
}

} // namespace ostrel::detail
