// The Android build's part of Init. The application's Java classes are reachable
// only through the host's class lookup (a thread the platform runs natively gets
// the system class loader from JNIEnv::FindClass), so the JNI bridge takes its
// class finder from the host's Android component helper; the Java side gets the
// activity it needs for an application context. The settings page gets the
// Android build's step too.
#include "addin/component/platform_hooks.hpp"

#include <string>
#include <vector>

#include "addin/component/android_host.hpp"
#include "android/jni/android_helper.hpp"
#include "android/jni/bluetooth_devices.hpp"
#include "toolkit/text/encodings.hpp"

namespace tarvelon {
namespace {

IAndroidComponentHelper* androidComponentHelper(void* connection)
{
    auto* host = static_cast<IAddInDefBaseEx*>(static_cast<IAddInDefBase*>(connection));
    return static_cast<IAndroidComponentHelper*>(host->GetInterface(eIAndroidComponentHelper));
}

// Names go to the host as UTF-16. Nothing thrown may reach the bridge, whose
// callers treat a missing class as the only failure.
ostrel::AndroidHelper::ClassFinder hostClassFinder(IAndroidComponentHelper* helper)
{
    return [helper](const char* name) -> jclass {
        if (name == nullptr)
            return nullptr;
        try {
            const std::u16string wide = ostrel::utf8ToUtf16(std::string(name));
            return helper->FindClass(wide.c_str());
        } catch (...) {
            return nullptr;
        }
    };
}

// The settings page asks the Java side for its Bluetooth devices while it is
// built, and offers none of them: the address is typed in.
void readBluetoothDevices(std::vector<SettingsPage>&) { ostrel::getBluetoothDevices(); }

} // namespace

void platformInit(CallContext&, void* connection, spdlog::logger& log)
{
    setSettingsPageHook(&readBluetoothDevices);

    // Without a connection there is nobody to ask for the activity or for classes.
    if (connection == nullptr)
        return;
    IAndroidComponentHelper* helper = androidComponentHelper(connection);
    log.trace("IAndroidComponentHelper={})", static_cast<const void*>(helper));
    if (helper == nullptr)
        return;

    auto& bridge = ostrel::AndroidHelper::instance();
    bridge.setFindClass(hostClassFinder(helper));

    jobject activity = helper->GetActivity();
    log.trace("AndroidActivity from IAndroidComponentHelper ={})", static_cast<const void*>(activity));
    // A failed hand-over is the bridge's to log; the component works on without
    // an application context on the Java side.
    bridge.initStaticContextFromActivity(activity);
    log.trace("Initialized application context from activity {}", static_cast<const void*>(activity));
}

} // namespace tarvelon
