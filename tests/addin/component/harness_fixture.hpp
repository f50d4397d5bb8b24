#pragma once

// The add-in library as the platform meets it, through the host harness: a
// component with its own host memory manager and connection, and at the end of
// every test the checks the host would want to hold: no text outside host
// memory or unterminated, no block left behind, the connection never called.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "harness/component.hpp"
#include "harness/library.hpp"
#include "harness/memory_manager.hpp"

namespace componenttest {

using addinharness::CallOutcome;
using addinharness::Component;
using addinharness::ComponentOptions;
using addinharness::LastError;
using addinharness::Value;
namespace abi = addinharness::abi;

inline ComponentOptions options(bool setMemoryManager, bool init, std::optional<std::string> locale = {})
{
    ComponentOptions chosen;
    chosen.setMemoryManager = setMemoryManager;
    chosen.init = init;
    chosen.locale = std::move(locale);
    return chosen;
}

inline ComponentOptions withLocale(const char* locale) { return options(true, true, locale); }

inline int processId()
{
#if defined(_WIN32)
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

// This process logs into a file of its own (set before the library loads),
// which the tests read back.
inline const std::string& logPath()
{
    static const std::string path = [] {
        std::string chosen = "addin_component_" + std::to_string(processId()) + ".log";
        setenv("QUENOR_LOG_PATH", chosen.c_str(), 1);
        return chosen;
    }();
    return path;
}
inline const std::string& logPathAtLoad = logPath();

// The file goes when the tests are done (where an open file can be removed).
class LogFileRemoval : public ::testing::Environment {
public:
    void TearDown() override { std::remove(logPath().c_str()); }
};
inline ::testing::Environment* const logFileRemoval = ::testing::AddGlobalTestEnvironment(new LogFileRemoval);

inline std::string logText()
{
    std::ifstream file(logPath(), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline bool logHas(const std::string& part) { return logText().find(part) != std::string::npos; }

inline addinharness::AddinLibrary& library()
{
    static addinharness::AddinLibrary loaded(addinharness::AddinLibrary::defaultPath());
    return loaded;
}

class ComponentTest : public ::testing::Test {
protected:
    Component& make(const ComponentOptions& options = {})
    {
        component = std::make_unique<Component>(library(), memory, connection, options);
        return *component;
    }

    void TearDown() override
    {
        if (component) {
            for (const auto& problem : component->problems()) {
                ADD_FAILURE() << problem;
            }
            EXPECT_EQ(component->destroy(), 0);
            component.reset();
        }
        for (const auto& problem : memory.problems()) {
            ADD_FAILURE() << problem;
        }
        EXPECT_EQ(memory.liveBlocks(), 0u) << "host memory left behind";
        EXPECT_EQ(connection.calls(), 0u) << "the add-in called the host's connection";
    }

    // Sets the last error to "invalid device id" (4), a value no refused call produces.
    void failWithBadDeviceId()
    {
        const CallOutcome closed = component->call("Close", {Value::string("99")});
        ASSERT_TRUE(closed.performed);
        ASSERT_TRUE(closed.result.isFalse());
    }

    addinharness::TrackingMemoryManager memory;
    addinharness::HostConnection connection;
    std::unique_ptr<Component> component;
};

} // namespace componenttest
