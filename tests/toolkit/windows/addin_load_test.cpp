// The add-in DLL as a 1C host meets it: loaded by path, its three exports looked
// up by name, the class names asked for.
#include <string>

#include <windows.h>

#include <gtest/gtest.h>

namespace {

// The build passes the DLL's path as the build machine sees it; Wine maps that
// file system to drive Z:.
std::string windowsPath(std::string path)
{
    if (!path.empty() && path[0] == '/')
        path = "Z:" + path;
    for (auto& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

TEST(AddinDll, LoadsAndNamesItsClass)
{
    HMODULE dll = LoadLibraryA(windowsPath(QUENOR_ADDIN_DLL).c_str());
    ASSERT_NE(dll, nullptr) << "LoadLibrary failed with " << GetLastError();
    for (const char* name : {"GetClassNames", "GetClassObject", "DestroyObject"})
        EXPECT_NE(reinterpret_cast<void*>(GetProcAddress(dll, name)), nullptr) << name;

    using GetClassNamesFn = const wchar_t* (*)();
    auto getClassNames =
        reinterpret_cast<GetClassNamesFn>(reinterpret_cast<void*>(GetProcAddress(dll, "GetClassNames")));
    ASSERT_NE(getClassNames, nullptr);
    const wchar_t* names = getClassNames();
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(std::wstring(names), L"vtm_quenor_V1");
    EXPECT_TRUE(FreeLibrary(dll));
}

} // namespace
