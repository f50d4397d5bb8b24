// The start banner of the Windows build as it lands in the log file. The sinks are
// built once per process, so this program has its own environment (CMakeLists.txt).
#include "toolkit/log/log_platform.hpp"
#include "toolkit/log/logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> readLines(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The message part of a line "[time] [thread] [name] [L] message".
std::string message(const std::string& line)
{
    const auto level = line.find("] [I] ");
    return level == std::string::npos ? std::string() : line.substr(level + 6);
}

TEST(WindowsLogBanner, FirstLoggerWritesTheWindowsBanner)
{
    const char* path = std::getenv("QUENOR_LOG_PATH");
    ASSERT_NE(path, nullptr);
    std::remove(path);

    auto log = ostrel::getLogger("banner_test");
    log->error("after the banner");
    log->flush();

    const auto lines = readLines(path);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(message(lines[0]), std::string(100, '-'));
    EXPECT_EQ(message(lines[1]), "quenor log start!");
    const auto os = ostrel::detail::osBanner();
    EXPECT_EQ(message(lines[2]), "OS: Windows " + os.version);
    EXPECT_EQ(message(lines[3]), "ARCH: " + ostrel::detail::archBanner());
    EXPECT_NE(lines[0].find("] [quenor                          ] [I] "), std::string::npos) << lines[0];
    EXPECT_NE(lines[4].find("[banner_test                     ] [E] after the banner"), std::string::npos)
        << lines[4];
}

} // namespace
