// The library's exports: the only names the add-in library makes visible.
#include <cstdint>

#include "addin/component/add_in_native.hpp"
#include "addin/component/exports.hpp"
#include "addin/component/log_path.hpp"

extern "C" {

QUENOR_ADDIN_EXPORT const WCHAR_T* GetClassNames()
{
    static const WCHAR_T classNames[] = u"vtm_quenor_V1";
    return classNames;
}

QUENOR_ADDIN_EXPORT long GetClassObject(const WCHAR_T* /*className*/, IComponentBase** component)
{
    try {
        tarvelon::prepareLogPath();
        if (component == nullptr || *component != nullptr) {
            return 0;
        }
        auto* created = new tarvelon::CAddInNative();
        *component = created;
        return tarvelon::classObjectAnswer(created);
    } catch (...) {
        return 0;
    }
}

QUENOR_ADDIN_EXPORT long DestroyObject(IComponentBase** component)
{
    try {
        if (component == nullptr || *component == nullptr) {
            return -1;
        }
        // Every component handed out is a CAddInNative; deleting it by its own
        // type needs no virtual destructor in the host's interfaces.
        delete static_cast<tarvelon::CAddInNative*>(*component);
        *component = nullptr;
        return 0;
    } catch (...) {
        return -1;
    }
}

} // extern "C"
