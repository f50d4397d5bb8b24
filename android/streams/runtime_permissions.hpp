#pragma once

// The runtime permissions a Bluetooth stream needs before it may open, by the
// Android version (SDK level) they are needed from.

#include <span>

#include <spdlog/logger.h>

namespace ostrel {

struct RuntimePermission {
    const char* name;
    int fromSdk; // checked on this SDK level and later ones
};

// The system property "ro.build.version.sdk" as a number; -1 when it is missing,
// empty or not above 0.
int androidSdkLevel();

// Checks the permissions in order, each against the SDK level read anew. The
// first one that is needed and not granted is asked for (the Java side asks the
// user; the open is to be repeated once granted) and the answer is false.
bool haveRuntimePermissions(std::span<const RuntimePermission> permissions, spdlog::logger& log);

} // namespace ostrel
