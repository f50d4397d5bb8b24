// The executor's log lines under fixed log flags; each flag value runs as its
// own process (the flags are read once per process).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "core/commands/command.hpp"
#include "core/errors/exception.hpp"
#include "core/errors/messages.hpp"
#include "core/protocol/protocol_v1.hpp"
#include "tests/core/protocol/protocol_support.hpp"

namespace {

using namespace prototest;
using Status = quenor::TemplatePasswordCommand<0x10, quenor::BaseOperatorNumberResponse>;

const bool installed = (LogCapture::install(), true);

uint64_t flags() { return std::strtoull(std::getenv("QUENOR_LOG_FLAGS"), nullptr, 10); }

// How many captured lines are `pattern` from end to end.
std::size_t wholeLines(const std::string& pattern)
{
    const std::regex whole(pattern);
    std::size_t count = 0;
    for (const auto& line : LogCapture::all())
        count += std::regex_match(line, whole) ? 1 : 0;
    return count;
}

TEST(ExecutorLogFlags, LinesFollowTheFlags)
{
    const bool perCommand = (flags() & 0x4) != 0;
    const bool statistics = (flags() & 0xC) == 0xC;
    auto owned = std::make_unique<ScriptedIoLayer>(false, false);
    auto* io = owned.get();
    V1Device device(*io);
    quenor::ProtocolV1 protocol(std::move(owned));
    EXPECT_EQ(protocol.logger()->level(), perCommand ? spdlog::level::debug : spdlog::level::info);
    LogCapture::clear();
    // Not connected: -1 and nothing sent.
    EXPECT_EQ(protocol.execute(Status(30)).result, -1);
    EXPECT_TRUE(io->written().empty());
    EXPECT_EQ(LogCapture::containsPart("command 10 ("), perCommand);
    EXPECT_EQ(LogCapture::containsPart(") return code: -1 execution took "), perCommand);
    EXPECT_EQ(LogCapture::count(quenor::getErrorText(-1, quenor::getMessagesLanguage())), perCommand ? 1u : 0u);
    ASSERT_TRUE(protocol.connect());
    EXPECT_EQ(protocol.execute(Status(30)).result, 0);
    EXPECT_EQ(LogCapture::containsPart("commands total: 2, succeed: 1, failed: 1, avg. exec time: "), statistics);
    // The two lines whole: nothing before or after, the code in upper-case hex,
    // the command's name in brackets, the times as plain numbers.
    const std::string name = quenor::getCommandName(0x10, quenor::getMessagesLanguage());
    EXPECT_EQ(wholeLines("command 10 \\(" + name + "\\) return code: -1 execution took \\d+ms"), perCommand ? 1u : 0u);
    EXPECT_EQ(wholeLines("command 10 \\(" + name + "\\) return code: 0 execution took \\d+ms"), perCommand ? 1u : 0u);
    EXPECT_EQ(wholeLines("commands total: 2, succeed: 1, failed: 1, avg. exec time: \\d+ms"), statistics ? 1u : 0u);
    const auto s = protocol.statistics();
    EXPECT_EQ(s.total, statistics ? 2u : 0u);
}

} // namespace
