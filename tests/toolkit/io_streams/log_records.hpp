#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "tests/support/log_records.hpp"
#include "toolkit/log/logging.hpp"

namespace iotest {

using testsupport::LogRecords;
using testsupport::Record;
using testsupport::debug;
using testsupport::info;
using testsupport::warn;
using testsupport::error;

// No test of these streams may hang CI: the whole process ends after two
// minutes whatever it is waiting for.
inline const bool watchdogStarted = [] {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::minutes(2));
        std::fputs("io test watchdog: process ran for two minutes, ending it\n", stderr);
        std::_Exit(3);
    }).detach();
    return true;
}();

// Whether `record` came from the function logger of `qualifiedName`, named
// by this build's rule (qualified on Windows, cut to 32 columns).
inline bool fromFunction(const Record& record, std::string_view qualifiedName)
{
    const std::string name = ostrel::truncateName(
        ostrel::functionLoggerName(qualifiedName, ostrel::qualifiedFunctionNames), 32, ostrel::loggerNameEllipsis());
    return record.logger.starts_with(name);
}

inline bool fromFactory(const Record& record)
{
    return fromFunction(record, "ostrel::IoLayer::createFromURI") ||
           fromFunction(record, "`anonymous-namespace'::getUriHostPort");
}

} // namespace iotest
