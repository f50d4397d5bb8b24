#pragma once

#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace ostrel {

// Hands every record to the registered log callbacks: the formatted line to the
// text callback, the raw level, logger name and message to the record callback.
class callback_sink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}
};

} // namespace ostrel
