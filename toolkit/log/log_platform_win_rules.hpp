#pragma once

// The banner texts of the Windows build, as pure functions so every flavour's
// tests can check them.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ostrel::detail {

// The processor architecture value the system reports for x64 (AMD64).
inline constexpr std::uint16_t windowsArchitectureAmd64 = 9;

// "x86_64" for AMD64; any other architecture is logged as "x86".
constexpr std::string_view windowsArchName(std::uint16_t processorArchitecture)
{
    return processorArchitecture == windowsArchitectureAmd64 ? "x86_64" : "x86";
}

inline std::string windowsVersionText(std::uint32_t major, std::uint32_t minor)
{
    return fmt::format("{}.{}", major, minor);
}

} // namespace ostrel::detail
