#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace tarvelon::testing {

// Makes a capturing logger the process's default logger for the lifetime of the
// object; each line is "<level>|<text>".
class DefaultLogCapture {
public:
    DefaultLogCapture()
        : previous(spdlog::default_logger()),
          logger(std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_st>(stream)))
    {
        // "\n" on every platform, so that expected texts need no line-end variants.
        logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l|%v", spdlog::pattern_time_type::local, "\n"));
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~DefaultLogCapture() { spdlog::set_default_logger(previous); }
    DefaultLogCapture(const DefaultLogCapture&) = delete;
    DefaultLogCapture& operator=(const DefaultLogCapture&) = delete;

    std::string text() const { return stream.str(); }
    void clear() { stream.str({}); }

private:
    std::ostringstream stream;
    std::shared_ptr<spdlog::logger> previous;
    std::shared_ptr<spdlog::logger> logger;
};

} // namespace tarvelon::testing
