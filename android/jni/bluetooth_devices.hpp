#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ostrel {

// The Bluetooth devices the Java side offers (BtHelper.getDevicesMap through the
// JNI bridge): one pair per entry, key first, in no particular order.
std::vector<std::pair<std::string, std::string>> getBluetoothDevices();

} // namespace ostrel
