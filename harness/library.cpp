/*
 * Loads the add-in library by path, with LoadLibraryA on Windows and dlopen elsewhere, and
 * resolves GetClassNames, GetClassObject and DestroyObject by name. The constructor throws when
 * loading or any lookup fails, and symbol serves any further export. No code here unloads the
 * library.
 */
#include "harness/library.hpp"

#include <cstdlib>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace addinharness {

namespace {

#if defined(_WIN32)
// "/tmp/a.so" becomes "Z:\tmp\a.so"; a relative path only has its slashes turned into backslashes.
std::string windowsPath(std::string path)
{
    // A build path as the build machine sees it; Wine maps that file system to Z:.
    if (!path.empty() && path[0] == '/') {
        path = "Z:" + path;
    }
    for (auto& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return path;
}
#endif

} // namespace

AddinLibrary::AddinLibrary(const std::string& path) : path_(path)
{
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(windowsPath(path).c_str());
    if (module == nullptr) {
        throw std::runtime_error("cannot load " + path + ": error " + std::to_string(GetLastError()));
    }
    handle_ = module;
#else
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here; RTLD_LOCAL keeps
    // the library's symbols out of later lookups.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* error = dlerror();
        throw std::runtime_error("cannot load " + path + ": " + (error != nullptr ? error : "unknown error"));
    }
#endif
    getClassNames_ = reinterpret_cast<GetClassNamesFunction>(symbol("GetClassNames"));
    getClassObject_ = reinterpret_cast<GetClassObjectFunction>(symbol("GetClassObject"));
    destroyObject_ = reinterpret_cast<DestroyObjectFunction>(symbol("DestroyObject"));
    if (getClassNames_ == nullptr || getClassObject_ == nullptr || destroyObject_ == nullptr) {
        throw std::runtime_error(path + " lacks one of GetClassNames, GetClassObject, DestroyObject");
    }
}

void* AddinLibrary::symbol(const char* name) const
{
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
}

std::string AddinLibrary::defaultPath()
{
    // An empty variable counts as unset; without a build default the answer is empty, which main
    // refuses.
    if (const char* configured = std::getenv("QUENOR_ADDIN_LIBRARY"); configured != nullptr && *configured != 0) {
        return configured;
    }
#if defined(QUENOR_HARNESS_DEFAULT_LIBRARY)
    return QUENOR_HARNESS_DEFAULT_LIBRARY;
#else
    return {};
#endif
}

} // namespace addinharness
