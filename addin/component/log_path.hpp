#pragma once

namespace tarvelon {

// Before the first component is created: where the platform has a per-user
// default for the log file and the environment names none, sets
// QUENOR_LOG_PATH to it. It takes effect only if no logger exists yet.
void prepareLogPath();

} // namespace tarvelon
