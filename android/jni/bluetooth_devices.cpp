/*
 * Turns the helper's device map into key-value pairs; values are moved, the map's const keys
 * copied.
 */
#include "android/jni/bluetooth_devices.hpp"

#include "android/jni/android_helper.hpp"

namespace ostrel {

std::vector<std::pair<std::string, std::string>> getBluetoothDevices()
{
    auto devices = AndroidHelper::instance().getDevicesMap();
    return {std::make_move_iterator(devices.begin()), std::make_move_iterator(devices.end())};
}

} // namespace ostrel
