/*
 * Reads the Android SDK level from a system property and, through the JNI helper, asks for the
 * first listed runtime permission that applies to that level and is not yet granted.
 */
#include "android/streams/runtime_permissions.hpp"

#include <charconv>

#include "android/jni/android_helper.hpp"
#include "toolkit/platform/system_properties.hpp"

namespace ostrel {

int androidSdkLevel()
{
    char value[PROP_VALUE_MAX] = {};
    // The call answers the property's length, so 0 covers both a missing and an empty property.
    const int length = __system_property_get("ro.build.version.sdk", value);
    if (length <= 0)
        return -1;
    int level = 0;
    const auto [end, error] = std::from_chars(value, value + length, level);
    if (error != std::errc() || end == value || level <= 0)
        return -1;
    return level;
}

bool haveRuntimePermissions(std::span<const RuntimePermission> permissions, spdlog::logger& log)
{
    auto& helper = AndroidHelper::instance();
    for (const auto& permission : permissions) {
        // An unknown level (-1) is below every fromSdk, so all permissions are skipped and the
        // answer is true.
        if (androidSdkLevel() < permission.fromSdk || helper.checkPermission(permission.name))
            continue;
        log.warn("android permission {} required asking now, please repeat", permission.name);
        helper.requestPermission(nullptr, permission.name);
        return false;
    }
    return true;
}

} // namespace ostrel
