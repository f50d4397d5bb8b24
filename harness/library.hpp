#pragma once

// The add-in library loaded the way the platform loads it: by path, its
// exports looked up by name.

#include <string>

#include "addin/component/native_api.hpp"

namespace addinharness {

class AddinLibrary {
public:
    // Throws std::runtime_error when the library or one of its exports cannot be found.
    explicit AddinLibrary(const std::string& path);
    // The library stays loaded until the process ends, as in the platform: what
    // the add-in registered with libraries it shares with the process must not
    // outlive its code.
    ~AddinLibrary() = default;
    AddinLibrary(const AddinLibrary&) = delete;
    AddinLibrary& operator=(const AddinLibrary&) = delete;

    const WCHAR_T* getClassNames() const { return getClassNames_(); }
    long getClassObject(const WCHAR_T* name, IComponentBase** component) const
    {
        return getClassObject_(name, component);
    }
    long destroyObject(IComponentBase** component) const { return destroyObject_(component); }
    // Any other export, or null.
    void* symbol(const char* name) const;
    const std::string& path() const { return path_; }

    // QUENOR_ADDIN_LIBRARY when set, else the add-in library of the build that
    // built the harness.
    static std::string defaultPath();

private:
    std::string path_;
    void* handle_ = nullptr;
    GetClassNamesFunction getClassNames_ = nullptr;
    GetClassObjectFunction getClassObject_ = nullptr;
    DestroyObjectFunction destroyObject_ = nullptr;
};

} // namespace addinharness
