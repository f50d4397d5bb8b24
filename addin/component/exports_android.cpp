// The export only the mobile platform calls. The JNI entry points of the same
// library come with the Android platform layer, linked in whole.
#include "addin/component/exports.hpp"

extern "C" {

QUENOR_ADDIN_EXPORT AppCapabilities SetPlatformCapabilities(const AppCapabilities /*capabilities*/)
{
    return eAppCapabilities1;
}

} // extern "C"
