// The core language is decided once per process, so each environment is tried in
// a child process of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/program_command.hpp"

namespace {

// Outcome of one child run: `finished` and `exitCode` are set only when waitpid reports a normal
// exit before the time limit, so a failed pipe or spawn, a kill, or a death by signal all leave
// `finished` false and `exitCode` at -1.
struct ChildResult {
    bool finished = false; // false: killed after the time limit
    int exitCode = -1;
    std::string output;
    std::string errors;
};

// Runs `argv` with exactly the environment `env`, collecting its standard output
// and standard error; the child is killed once `limit` has passed.
ChildResult runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     std::chrono::milliseconds limit)
{
    ChildResult result;
    int outFds[2], errFds[2];
    // Close-on-exec keeps the child from inheriting stray pipe ends. Only the dup2'd standard
    // output and error stay open in it, so the parent's reads reach end of file once the child
    // exits.
    if (pipe2(outFds, O_CLOEXEC) != 0)
        return result;
    if (pipe2(errFds, O_CLOEXEC) != 0) {
        close(outFds[0]);
        close(outFds[1]);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errFds[1], STDERR_FILENO);

    // Both arrays must end in a null pointer. The pointers refer to the caller's strings, which
    // outlive the spawn.
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp searches PATH for args[0], and envp replaces the environment entirely, so the
    // child sees nothing but `env`.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copies of the write ends right away; otherwise read would never return
    // 0 and the loop would only end at the deadline.
    close(outFds[1]);
    close(errFds[1]);
    if (spawned != 0) {
        close(outFds[0]);
        close(errFds[0]);
        return result;
    }

    // One deadline covers the whole loop, and each poll waits only for what is left. For example,
    // with a 20 s limit and 19.3 s spent, poll waits at most 700 ms.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timedOut = false;
    pollfd fds[2] = {{outFds[0], POLLIN, 0}, {errFds[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.output, &result.errors};
    char buffer[512];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        // An interrupted poll is retried with the time left. A return of 0 is the timeout, and any
        // other error stops reading without marking a timeout.
        const int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        // Both pipes are drained in the same loop, so a child that fills one pipe's buffer while
        // writing to the other cannot stall.
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            // A read of 0 (end of file) or an error closes that stream and sets its fd to -1,
            // which poll ignores. The loop ends once both are closed.
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    // The child is killed only after a timeout; waitpid then reaps it in every case, so no zombie
    // is left behind.
    if (timedOut)
        kill(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && !timedOut && WIFEXITED(status)) {
        result.finished = true;
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

// Runs the probe program with exactly `env` and returns its standard output. The child's standard
// error is attached to any failure.
std::string probe(const std::vector<std::string>& env)
{
    const auto result = runChild(testsupport::programCommand(QUENOR_LANGUAGE_PROBE), env, std::chrono::seconds(20));
    EXPECT_TRUE(result.finished) << result.errors;
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    return result.output;
}

struct Case {
    std::vector<std::string> env;
    const char* expected;
};

// Each case's variables are appended after the shared ones. The trace lists them so that a failing
// case can be identified.
void runCases(const std::vector<Case>& cases, const std::vector<std::string>& common)
{
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& e : c.env)
            trace += e + " ";
        SCOPED_TRACE(trace.empty() ? "(empty environment)" : trace);
        auto env = common;
        env.insert(env.end(), c.env.begin(), c.env.end());
        // Both answers must agree: a later QUENOR_LANG change has no effect.
        EXPECT_EQ(probe(env), std::string(c.expected) + " " + c.expected + "\n");
    }
}

// No shared variables are passed, so the child has no PATH or locale settings except those the
// case itself gives.
TEST(MessagesLanguageChild, SettingDecidesBeforeTheLocale)
{
    runCases(
        {
            {{"QUENOR_LANG=en_US", "LC_ALL=C"}, "en"},
            {{"QUENOR_LANG=en_US", "LANG=zz_ZZ.UTF-8"}, "en"},
            {{"QUENOR_LANG=ru", "LC_ALL=C"}, "ru"},
            {{"QUENOR_LANG=ru_RU", "LC_ALL=C"}, "ru"},
            {{"QUENOR_LANG=xru", "LC_ALL=C"}, "ru"},
            {{"QUENOR_LANG=en_ru", "LC_ALL=C"}, "ru"},
            // Neither "ru" nor "en" (case-sensitive): the locale ("C") decides.
            {{"QUENOR_LANG=RU", "LC_ALL=C"}, "en"},
            {{"QUENOR_LANG=", "LC_ALL=C"}, "en"},
            {{"LC_ALL=C"}, "en"},
            {{}, "en"},
            // A locale that cannot be constructed gives Russian.
            {{"LANG=zz_ZZ.UTF-8"}, "ru"},
            {{"QUENOR_LANG=EN", "LC_ALL=zz_ZZ.UTF-8"}, "ru"},
        },
        {});
}

// Builds ru_RU.UTF-8 and en_US.UTF-8 in a fresh temporary directory, for children that find them
// through LOCPATH. `ready` is set only if both builds produced locale data.
class TemporaryLocales {
public:
    TemporaryLocales()
    {
        // mkdtemp rewrites the XXXXXX in place, so afterwards `pattern` holds the created
        // directory's name.
        char pattern[] = "/tmp/quenor-locales-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        dir_ = pattern;
        for (const char* name : {"ru_RU", "en_US"}) {
            const std::string target = dir_ + "/" + name + ".UTF-8";
            const auto result = runChild({"localedef", "-i", name, "-f", "UTF-8", target},
                                         {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}, std::chrono::seconds(60));
            // localedef may warn and still write a usable locale; what counts is the data.
            if (!result.finished || !std::filesystem::exists(target + "/LC_CTYPE"))
                return;
        }
        ready_ = true;
    }
    // The directory is removed even when not ready. The error_code overload keeps the destructor
    // from throwing.
    ~TemporaryLocales()
    {
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    bool ready() const { return ready_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    bool ready_ = false;
};

// The child finds the built locales through LOCPATH and gets a leak-suppressions file whose path
// is fixed at compile time.
TEST(MessagesLanguageChild, UserLocaleDecidesWithoutASetting)
{
    TemporaryLocales locales;
    if (!locales.ready())
        GTEST_SKIP() << "localedef could not build ru_RU and en_US here; the locale-name rule is covered by the tables test";
    runCases(
        {
            {{"LANG=ru_RU.UTF-8"}, "ru"},
            {{"LC_ALL=ru_RU.UTF-8"}, "ru"},
            {{"LANG=en_US.UTF-8"}, "en"},
            {{"LANG=en_US.UTF-8", "LC_ALL=ru_RU.UTF-8"}, "ru"},
            {{"LANG=C.UTF-8"}, "en"},
            {{"LC_ALL=C"}, "en"},
            // Categories that differ give a composite locale name: not "ru...".
            {{"LANG=ru_RU.UTF-8", "LC_NUMERIC=en_US.UTF-8"}, "en"},
            // Settings that do not decide leave it to the locale; a deciding one wins.
            {{"QUENOR_LANG=EN", "LANG=ru_RU.UTF-8"}, "ru"},
            {{"QUENOR_LANG=de_DE", "LANG=ru_RU.UTF-8"}, "ru"},
            {{"QUENOR_LANG=en", "LANG=ru_RU.UTF-8"}, "en"},
            {{"QUENOR_LANG=ru", "LANG=en_US.UTF-8"}, "ru"},
        },
        {"LOCPATH=" + locales.dir(), "LSAN_OPTIONS=suppressions=" QUENOR_LOCPATH_LEAK_SUPPRESSIONS});
}

} // namespace
