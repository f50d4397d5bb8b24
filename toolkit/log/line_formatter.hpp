#pragma once

#include <memory>

#include <spdlog/formatter.h>

namespace ostrel {

// The pattern of every log line (spdlog's syntax), and the formatter the
// sinks write it with: the same bytes as spdlog's pattern formatter, in a
// fraction of its time.
extern const char* const logLinePattern;
std::unique_ptr<spdlog::formatter> makeLineFormatter();

} // namespace ostrel
