// Log set-up cases that depend on the environment; each runs the probe in a
// child process of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/program_command.hpp"

namespace fs = std::filesystem;

namespace {

// status is the raw waitpid status, so 0 means the probe exited normally with code 0. out and err
// are the probe's redirected stdout and stderr.
struct ProbeResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, which the
// tests rely on for files they expect to be absent.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class LogEnvironment : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The directory is named after the pid and the test, so separate test processes and
        // successive tests never share log files. Leftovers from an earlier run are removed first.
        dir = fs::temp_directory_path() /
              ("quenor-log-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs the probe in `dir` with exactly the QUENOR_ variables given.
    ProbeResult run(const std::map<std::string, std::string>& env, const std::vector<std::string>& args)
    {
        const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
        const pid_t pid = ::fork();
        // Child branch. chdir makes relative log paths such as the default quenor.log and "nul"
        // land in dir. The five QUENOR_ variables are cleared so inherited values cannot leak into
        // a case, and then only the given ones are set.
        if (pid == 0) {
            ::chdir(dir.c_str());
            for (const char* name : {"QUENOR_LOG_PATH", "QUENOR_DEBUG_CONSOLE", "QUENOR_LOG_FILE_COUNT",
                                     "QUENOR_LOG_PART_SIZE", "QUENOR_LOG_FLAGS"})
                ::unsetenv(name);
            for (const auto& [name, value] : env)
                ::setenv(name.c_str(), value.c_str(), 1);
            // What the Android build's banner reads from the system properties.
            ::setenv("QUENOR_STANDIN_PROP_ro_product_model", "Pixel 7", 1);
            ::setenv("QUENOR_STANDIN_PROP_ro_build_version_release", "14", 1);
            ::setenv("QUENOR_STANDIN_PROP_ro_product_cpu_abi", "x86", 1);
            // The streams are redirected before exec, so the probe's stdout and stderr end up in
            // the two files the parent reads once the child ends.
            std::freopen(out.c_str(), "w", stdout);
            std::freopen(err.c_str(), "w", stderr);
            auto command = testsupport::programCommand(QUENOR_LOG_PROBE);
            command.insert(command.end(), args.begin(), args.end());
            // execv needs a null-terminated array of mutable char pointers. These point into
            // command's strings, which stay alive until the exec. If execv returns at all, the
            // child exits with 127.
            std::vector<char*> argv;
            for (auto& a : command)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // The parent waits for the child before reading the files, so both hold the complete
        // output.
        ProbeResult result;
        ::waitpid(pid, &result.status, 0);
        result.out = readFile(out);
        result.err = readFile(err);
        return result;
    }

    fs::path dir;
};

TEST_F(LogEnvironment, FileHasBannerAndPattern)
{
    const auto path = (dir / "x.log").string();
    const auto result = run({{"QUENOR_LOG_PATH", path}}, {"log", "Component_1", "1", "line"});
    ASSERT_EQ(result.status, 0);
    const std::string log = readFile(path);
    // Each line starts with a bracketed timestamp with milliseconds and a bracketed number. The
    // logger name is padded to 32 columns: "quenor" plus 26 spaces, "Component_1" plus 21.
    const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\d+\] )";
    EXPECT_TRUE(std::regex_search(log, std::regex(stamp + R"(\[quenor {26}\] \[I\] -{100}\n)"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(stamp + R"(\[quenor {26}\] \[I\] quenor log start!\n)")));
#if defined(QUENOR_ANDROID)
    // The OS and ARCH lines are built from the model, release and ABI values that run sets in the
    // child.
    EXPECT_NE(log.find("[I] OS: Pixel 7 Android 14\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[I] ARCH: x86\n"), std::string::npos) << log;
#else
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[I\] OS: Linux \S+\n)"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[I\] ARCH: \S+\n)")));
#endif
    EXPECT_TRUE(std::regex_search(log, std::regex(stamp + R"(\[Component_1 {21}\] \[I\] line 0\n)")));
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[Component_1 {21}\] \[E\] last line\n)")));
    // The absence of "fallback" shows that the file sink opened and no console fallback was used.
    EXPECT_EQ(log.find("fallback"), std::string::npos);
    EXPECT_TRUE(result.err.empty()) << result.err;
}

TEST_F(LogEnvironment, RotatesIntoNumberedFiles)
{
    const auto path = (dir / "x.log").string();
    // 400 lines of roughly 100 bytes each exceed 4000 bytes many times over. With a file count of
    // 2, only x.1.log and x.2.log are kept besides the current x.log, which holds the newest
    // lines, including "last line".
    const auto result = run({{"QUENOR_LOG_PATH", path}, {"QUENOR_LOG_PART_SIZE", "4000"}, {"QUENOR_LOG_FILE_COUNT", "2"}},
                            {"log", "Rotor", "400", "some text to fill the files with"});
    ASSERT_EQ(result.status, 0);
    EXPECT_TRUE(fs::exists(dir / "x.log"));
    EXPECT_TRUE(fs::exists(dir / "x.1.log"));
    EXPECT_TRUE(fs::exists(dir / "x.2.log"));
    EXPECT_FALSE(fs::exists(dir / "x.3.log"));
    EXPECT_LE(fs::file_size(dir / "x.1.log"), 4000u);
    EXPECT_NE(readFile(dir / "x.log").find("last line"), std::string::npos);
}

// Lines written from many threads at once, across rotations, each arrive
// whole and once: the writes into the file are serialised.
TEST_F(LogEnvironment, LinesFromManyThreadsArriveWholeAcrossRotations)
{
    // 3200 lines of over 250 bytes each come to more than 800000 bytes. That is enough for several
    // 100000-byte parts, hence t.3.log.
    constexpr int threads = 8;
    constexpr int lines = 400;
    const auto path = (dir / "t.log").string();
    const auto result = run({{"QUENOR_LOG_PATH", path}, {"QUENOR_LOG_PART_SIZE", "100000"},
                             {"QUENOR_LOG_FILE_COUNT", "100"}},
                            {"threads", "Crowd", std::to_string(threads), std::to_string(lines)});
    ASSERT_EQ(result.status, 0);
    EXPECT_TRUE(result.err.empty()) << result.err;
    EXPECT_TRUE(fs::exists(dir / "t.3.log"));
    const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\d+\] )";
    // regex_match must cover the whole line, so a torn or merged line never matches. One digit
    // suffices for the thread because there are 8 threads.
    const std::regex line(stamp + R"(\[Crowd {27}\] \[I\] thread (\d) line (\d+) x{200})");
    std::vector<int> seen(threads * lines, 0);
    std::size_t others = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".log")
            continue;
        std::istringstream in(readFile(entry.path()));
        for (std::string text; std::getline(in, text);) {
            std::smatch match;
            if (std::regex_match(text, match, line)) {
                const int t = std::stoi(match[1]);
                const int i = std::stoi(match[2]);
                ASSERT_LT(i, lines) << text;
                ++seen[static_cast<std::size_t>(t * lines + i)];
            } else if (text.find("[Crowd") != std::string::npos && text.find("] [E] last line") == std::string::npos) {
                ++others;
                ADD_FAILURE() << "broken line: " << text.substr(0, 300);
            }
        }
    }
    EXPECT_EQ(others, 0u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), threads * lines);
}

// The file's buffer holds far more than the C library's 4 KiB, also in each
// file a rotation opens; an error line writes all of it out.
TEST_F(LogEnvironment, FileLinesWaitInTheBufferUntilAnErrorLine)
{
    struct Case {
        std::map<std::string, std::string> env;
        int lines;
        bool rotates;
    };
    const auto path = (dir / "b.log").string();
    // The cases are one plain file, one growing file (count 1, part size 0), and rotation at 20000
    // bytes. In the last case, 120 lines of over 250 bytes exceed 30000 bytes, forcing exactly one
    // rotation.
    const std::vector<Case> cases = {
        {{{"QUENOR_LOG_PATH", path}}, 60, false},
        {{{"QUENOR_LOG_PATH", path}, {"QUENOR_LOG_FILE_COUNT", "1"}, {"QUENOR_LOG_PART_SIZE", "0"}}, 60, false},
        {{{"QUENOR_LOG_PATH", path}, {"QUENOR_LOG_PART_SIZE", "20000"}, {"QUENOR_LOG_FILE_COUNT", "3"}}, 120, true},
    };
    for (const auto& c : cases) {
        // Files from the previous case are removed; remove_all on a missing path does nothing.
        fs::remove_all(dir / "b.log");
        fs::remove_all(dir / "b.1.log");
        const auto result = run(c.env, {"buffered", "Buffered", std::to_string(c.lines)});
        ASSERT_EQ(result.status, 0) << result.err;
        unsigned long long before = 0, after = 0;
        // The probe prints "before N" and "after M" on two lines. The space in the format also
        // matches the newline between them.
        ASSERT_EQ(std::sscanf(result.out.c_str(), "before %llu after %llu", &before, &after), 2) << result.out;
        const std::string log = readFile(path);
        // The banner is written out at once; of the probe's lines (over 250
        // bytes each, 60 of them well over 4 KiB) none is before the error line.
        const auto first = log.find("[Buffered");
        ASSERT_NE(first, std::string::npos) << log.substr(0, 1000);
        // The file size before the error line must not reach the offset of the first probe line.
        // This means only banner text can have been written out by then.
        EXPECT_LE(before, first) << "lines reached the file before the error line";
        // The size right after the error line equals the final file, so that line wrote out
        // everything buffered.
        EXPECT_EQ(after, log.size());
        EXPECT_NE(log.find("[E] last line\n"), std::string::npos);
        EXPECT_NE(log.find("line " + std::to_string(c.lines - 1) + " x"), std::string::npos);
        EXPECT_EQ(fs::exists(dir / "b.1.log"), c.rotates);
        if (c.rotates) {
            // What was written before the rotation went out when its file was closed.
            EXPECT_NE(readFile(dir / "b.1.log").find("line 0 x"), std::string::npos);
        }
    }
}

TEST_F(LogEnvironment, ConsoleFallbackWhenTheFileCannotBeMade)
{
    struct Case {
        std::map<std::string, std::string> env;
        std::string path;
    };
    // The cases are an empty path, an existing directory, and part size 0 without a file count of
    // 1. Each must warn on stderr with the path in parentheses and still print the logged line
    // there.
    const std::vector<Case> cases = {
        {{{"QUENOR_LOG_PATH", ""}}, ""},
        // A folder in the way of the file.
        {{{"QUENOR_LOG_PATH", dir.string()}}, dir.string()},
        // A part size of 0 is only valid for one growing file.
        {{{"QUENOR_LOG_PATH", (dir / "y.log").string()}, {"QUENOR_LOG_PART_SIZE", "0"}}, (dir / "y.log").string()},
    };
    for (const auto& c : cases) {
        const auto result = run(c.env, {"log", "Fallback", "1", "to console"});
        ASSERT_EQ(result.status, 0);
        EXPECT_NE(result.err.find("[W] driver was unable to open log file path (" + c.path +
                                  "). fallback to console sink"),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("to console 0"), std::string::npos);
    }
    // The invalid size combination is rejected before y.log is created.
    EXPECT_FALSE(fs::exists(dir / "y.log"));
}

TEST_F(LogEnvironment, OneGrowingFileWithPartSizeZeroAndOneFile)
{
    const auto path = (dir / "one.log").string();
    // Two runs with part size 0 and one file must share a single file that keeps growing.
    for (int round = 0; round < 2; ++round) {
        const auto result = run({{"QUENOR_LOG_PATH", path}, {"QUENOR_LOG_PART_SIZE", "0"}, {"QUENOR_LOG_FILE_COUNT", "1"}},
                                {"log", "Grow", "50", "round"});
        ASSERT_EQ(result.status, 0);
        EXPECT_TRUE(result.err.empty()) << result.err;
    }
    const std::string log = readFile(path);
    // Appended, not truncated: both runs' banners are there.
    std::size_t banners = 0;
    // Counts every occurrence by searching again from one past each hit.
    for (auto pos = log.find("quenor log start!"); pos != std::string::npos; pos = log.find("quenor log start!", pos + 1))
        ++banners;
    EXPECT_EQ(banners, 2u);
    EXPECT_FALSE(fs::exists(dir / "one.1.log"));
}

TEST_F(LogEnvironment, NullSinkNamesAreExact)
{
    // Only these exact spellings select the null sink: stderr stays empty, and no file called NUL
    // appears in dir, the child's working directory.
    for (const std::string name : {"/dev/null", "NUL"}) {
        const auto result = run({{"QUENOR_LOG_PATH", name}}, {"log", "Quiet", "3", "nothing"});
        ASSERT_EQ(result.status, 0);
        EXPECT_TRUE(result.err.empty()) << name << ": " << result.err;
    }
    EXPECT_FALSE(fs::exists(dir / "NUL"));
    // Any other spelling is an ordinary file.
    const auto result = run({{"QUENOR_LOG_PATH", "nul"}}, {"log", "Loud", "1", "something"});
    ASSERT_EQ(result.status, 0);
    EXPECT_NE(readFile(dir / "nul").find("something 0"), std::string::npos);
}

TEST_F(LogEnvironment, DebugConsoleWithAnEmptyValueSelectsTheConsole)
{
    // An empty value still counts as set. The banner and the line go to stderr, and z.log is never
    // made.
    const auto result = run({{"QUENOR_DEBUG_CONSOLE", ""}, {"QUENOR_LOG_PATH", (dir / "z.log").string()}},
                            {"log", "Console", "1", "on the console"});
    ASSERT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("quenor log start!"), std::string::npos);
    EXPECT_NE(result.err.find("on the console 0"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "z.log"));
#if defined(QUENOR_ANDROID)
    // Logcat, as liblog writes it off a device: the tag "quenor", the line's
    // priority, and the whole line formatted with the log pattern.
    const std::string logcat = R"(quenor ([IE]) \d\d-\d\d \d\d:\d\d:\d\d +\d+ +\d+ )";
    const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\d+\] )";
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.err, match,
                                  std::regex(logcat + stamp + R"(\[quenor {26}\] \[I\] quenor log start!\n)")))
        << result.err;
    EXPECT_EQ(match[1], "I");
    ASSERT_TRUE(std::regex_search(result.err, match, std::regex(logcat + stamp + R"(\[Console {25}\] \[E\] last line\n)")))
        << result.err;
    EXPECT_EQ(match[1], "E");
#endif
}

TEST_F(LogEnvironment, DefaultPathIsQuenorLogAndCanBeReplacedBeforeTheFirstLogger)
{
    // With no QUENOR_LOG_PATH, the log goes to quenor.log in the child's working directory.
    // Setting a default path before the first logger redirects it.
    auto result = run({}, {"log", "Default", "1", "default"});
    ASSERT_EQ(result.status, 0);
    EXPECT_NE(readFile(dir / "quenor.log").find("default 0"), std::string::npos);
    result = run({}, {"default-path", (dir / "android.log").string()});
    ASSERT_EQ(result.status, 0);
    EXPECT_NE(readFile(dir / "android.log").find("to the default path"), std::string::npos);
}

TEST_F(LogEnvironment, LogFlags)
{
    struct Case {
        const char* value; // nullptr: variable absent
        std::string expected;
        bool errorLine;
    };
    // An absent or non-numeric value gives all 64 bits set, 18446744073709551615. Only the
    // non-numeric value logs an error. Leading digits are taken, so "7x" gives 7 silently. An
    // overflowing number falls back to all bits, with the error line.
    const std::vector<Case> cases = {
        {nullptr, "18446744073709551615", false}, {"abc", "18446744073709551615", true},
        {"0", "0", false},                        {"18", "18", false},
        {"7x", "7", false},                       {"99999999999999999999999", "18446744073709551615", true},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> env{{"QUENOR_LOG_PATH", (dir / "flags.log").string()}};
        if (c.value != nullptr)
            env["QUENOR_LOG_FLAGS"] = c.value;
        // Each case starts from a fresh log file, so an error line left by an earlier case cannot
        // count.
        fs::remove(dir / "flags.log");
        const auto result = run(env, {"flags"});
        ASSERT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.expected + "\n") << (c.value ? c.value : "(absent)");
        // The error is logged under the name getLogFlags, padded to 32 columns like every logger
        // name.
        const bool hasError = readFile(dir / "flags.log").find("[getLogFlags                     ] [E] invalid "
                                                                 "QUENOR_LOG_FLAGS value, only numbers allowed") !=
                              std::string::npos;
        EXPECT_EQ(hasError, c.errorLine) << (c.value ? c.value : "(absent)");
    }
}

TEST_F(LogEnvironment, FunctionLoggersFollowFlag0x10)
{
    const auto path = (dir / "f.log").string();
    // Flag value 16 has bit 0x10 set. The function logger is named without its qualifiers and gets
    // debug level (1), so its debug line reaches the file. With 15 that bit is clear and the level
    // is 6, which is spdlog's off.
    auto result = run({{"QUENOR_LOG_PATH", path}, {"QUENOR_LOG_FLAGS", "16"}}, {"function"});
    ASSERT_EQ(result.status, 0);
    // Unqualified name outside Windows, padded to 32 columns, level debug (1).
    EXPECT_EQ(result.out, "functionLog                     |1\n");
    EXPECT_NE(readFile(path).find("[functionLog                     ] [D] function line"), std::string::npos);
    result = run({{"QUENOR_LOG_PATH", path}, {"QUENOR_LOG_FLAGS", "15"}}, {"function"});
    EXPECT_EQ(result.out, "functionLog                     |6\n");
}

TEST_F(LogEnvironment, CallbacksReceiveTheLines)
{
    // Registering a callback sends each fully formatted line to it, prefixed "CB:" by the probe,
    // instead of to the file, so cb.log is never created. The later null registration did not
    // remove the callback.
    auto result = run({{"QUENOR_LOG_PATH", (dir / "cb.log").string()}}, {"callback"});
    ASSERT_EQ(result.status, 0);
    EXPECT_TRUE(std::regex_search(result.out, std::regex(R"(CB:\[[^\]]+\] \[\d+\] \[quenor {26}\] \[I\] quenor log start!\n)")))
        << result.out;
    EXPECT_TRUE(std::regex_search(result.out, std::regex(R"(CB:.*\[probe {27}\] \[W\] hello 42\n)")));
    EXPECT_FALSE(fs::exists(dir / "cb.log"));

    result = run({{"QUENOR_LOG_PATH", (dir / "cb.log").string()}}, {"record"});
    ASSERT_EQ(result.status, 0);
    // The record callback receives the numeric level (3, warn in spdlog), the padded logger name
    // and the formatted message without the pattern. No line reaches the plain callback.
    EXPECT_NE(result.out.find("REC:3|probe                           |hello 42\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("CB:"), std::string::npos);
}

} // namespace
