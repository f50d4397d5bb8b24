// The Windows default of the log file: drv_1c.log in the folder Valtemo under
// the user's local application data.
#include "addin/component/log_path.hpp"

#include <cstdlib>
#include <string>

#include <windows.h>

#include <shlobj.h>

namespace tarvelon {

void prepareLogPath()
{
    const wchar_t* current = _wgetenv(L"QUENOR_LOG_PATH");
    if (current != nullptr && current[0] != L'\0') {
        return;
    }
    wchar_t folder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) {
        return;
    }
    const std::wstring directory = std::wstring(folder) + L"\\Valtemo";
    // An existing folder is fine, and a folder that cannot be made shows later,
    // when the log file cannot be opened: the outcome is not examined.
    SHCreateDirectoryExW(nullptr, directory.c_str(), nullptr);
    const std::wstring assignment = L"QUENOR_LOG_PATH=" + directory + L"\\drv_1c.log";
    _wputenv(assignment.c_str());
}

} // namespace tarvelon
