#pragma once

#include "addin/component/native_api.hpp"

#if defined(_WIN32)
#define QUENOR_ADDIN_EXPORT __declspec(dllexport)
#else
#define QUENOR_ADDIN_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
QUENOR_ADDIN_EXPORT const WCHAR_T* GetClassNames();
QUENOR_ADDIN_EXPORT long GetClassObject(const WCHAR_T* className, IComponentBase** component);
QUENOR_ADDIN_EXPORT long DestroyObject(IComponentBase** component);
#if defined(QUENOR_ANDROID)
// The mobile platform's one export more: it names its capabilities, the add-in
// answers the level it works at.
QUENOR_ADDIN_EXPORT AppCapabilities SetPlatformCapabilities(const AppCapabilities capabilities);
#endif
}
