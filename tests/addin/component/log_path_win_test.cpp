// The Windows default of the log file: before it creates a component, the
// library points QUENOR_LOG_PATH at drv_1c.log under the user's local
// application data, unless the variable names a file already.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <windows.h>

#include <shlobj.h>

#include "harness/component.hpp"
#include "harness/library.hpp"

namespace {

std::wstring localAppData()
{
    PWSTR folder = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder))) {
        return {};
    }
    std::wstring path(folder);
    CoTaskMemFree(folder);
    return path;
}

std::wstring logPathVariable()
{
    const wchar_t* value = _wgetenv(L"QUENOR_LOG_PATH");
    return value == nullptr ? std::wstring() : std::wstring(value);
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

addinharness::AddinLibrary& library()
{
    static addinharness::AddinLibrary loaded(addinharness::AddinLibrary::defaultPath());
    return loaded;
}

// Runs first: the process has no logger yet.
TEST(LogPath, DefaultsToTheUsersLocalApplicationData)
{
    _wputenv(L"QUENOR_LOG_PATH=");
    ASSERT_EQ(logPathVariable(), L"");
    const std::wstring base = localAppData();
    ASSERT_FALSE(base.empty());
    const std::wstring folder = base + L"\\Valtemo";
    const std::wstring file = folder + L"\\drv_1c.log";

    // Nothing is created into an occupied pointer, but the step has run.
    auto* occupied = reinterpret_cast<IComponentBase*>(&library());
    EXPECT_EQ(library().getClassObject(u"vtm_quenor_V1", &occupied), 0);
    EXPECT_EQ(logPathVariable(), file);
    EXPECT_TRUE(exists(folder));

    // The first component's logger opens the file there.
    addinharness::TrackingMemoryManager memory;
    addinharness::HostConnection connection;
    {
        addinharness::Component component(library(), memory, connection);
        EXPECT_EQ(component.getInfo(), 2000);
    }
    EXPECT_TRUE(exists(file));
    EXPECT_EQ(memory.liveBlocks(), 0u);
}

TEST(LogPath, ANamedFileIsKept)
{
    _wputenv(L"QUENOR_LOG_PATH=addin_log_path_test.log");
    IComponentBase* component = nullptr;
    ASSERT_NE(library().getClassObject(u"vtm_quenor_V1", &component), 0);
    EXPECT_EQ(logPathVariable(), L"addin_log_path_test.log");
    EXPECT_EQ(library().destroyObject(&component), 0);
}

} // namespace
