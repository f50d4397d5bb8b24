/*
 * Holds the shared part of the wire protocols: connecting and disconnecting under the device lock,
 * the stored timeout and the per-command ones (read from QUENOR_CMD_TIMEOUTS at construction), the
 * optional limit that cuts budgets, execution statistics, the list of late replies that may carry
 * secrets, and a write helper that masks secrets in the traffic dump. Each ExchangeContext feeds
 * recordStatistics when it is destroyed, and both need the executor's log flags. Concrete
 * protocols supply connectImpl and call writeFrom, answerSecrets and settleLateReplies around
 * their exchanges.
 */
#include "core/protocol/printer_protocol.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/compile.h>

#include "core/errors/messages.hpp"
#include "toolkit/log/logging.hpp"

namespace quenor {

uint64_t coreLogFlags()
{
    // A function-local static, read once on the first call; later changes to the flags are not
    // seen.
    static const uint64_t flags = ostrel::getLogFlags();
    return flags;
}

namespace {

// Taken while the library is loaded, like every other process-wide setting.
[[maybe_unused]] const uint64_t coreLogFlagsAtLoad = coreLogFlags();

// All the given bits must be set: flag(a | b) is false when only one of them is on.
bool flag(uint64_t bits) { return (coreLogFlags() & bits) == bits; }

// The standard conversions' rules: leading white space and a sign accepted,
// trailing characters ignored; false when no digit was read or out of range.
bool parseUnsigned(const std::string& text, int base, uint64_t limit, uint64_t& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    // A negative text wraps in strtoull: "-1" gives 2^64-1, which the limit check below then
    // rejects.
    const unsigned long long parsed = std::strtoull(begin, &end, base);
    if (end == begin || errno == ERANGE) {
        return false;
    }
    if (parsed > limit) {
        return false;
    }
    value = parsed;
    return true;
}

} // namespace

CommandTimeouts getCommandsTimeoutsFromENV()
{
    auto& log = OSTREL_FUNCTION_LOGGER("quenor::getCommandsTimeoutsFromENV");
    CommandTimeouts timeouts;
    const char* env = std::getenv("QUENOR_CMD_TIMEOUTS");
    if (env == nullptr) {
        return timeouts;
    }
    std::string value = env;
    trim(value);
    if (value.empty()) {
        return timeouts;
    }
    // The value is a comma-separated list of code:milliseconds pairs, for example
    // "0A:30000,FF45:333444".
    std::istringstream pieces(value);
    std::string piece;
    while (std::getline(pieces, piece, ',')) {
        std::istringstream parts(piece);
        std::string codeText;
        std::string msText;
        uint64_t code = 0;
        uint64_t ms = 0;
        // Only two ':' fields are read, so "0A:30000:9" is taken as 0A→30000. An empty piece, as
        // between two commas, fails the first getline and is an error.
        if (!std::getline(parts, codeText, ':') || !std::getline(parts, msText, ':') ||
            !parseUnsigned(codeText, 16, 0xFFFFFFFFu, code) || !parseUnsigned(msText, 10, 0xFFFFFFFFu, ms)) {
            log->error("invalid QUENOR_CMD_TIMEOUTS format (0A:30000,0B:15000,FF45:333444), using protocol "
                       "timeout for all commands");
            // One bad piece discards every pair, including those parsed before it.
            return {};
        }
        // The code may have up to 32 bits, but only its low 16 are kept: "1FF45" sets FF45. A
        // repeated code keeps its last value.
        timeouts[static_cast<uint16_t>(code & 0xFFFF)] = static_cast<int64_t>(ms);
    }
    return timeouts;
}

ExchangeContext::~ExchangeContext()
{
    // Without the executor's diagnostics nothing is recorded: the clock is not read.
    if (protocol != nullptr && flag(ostrel::log_flag::executorDebug)) {
        protocol->recordStatistics(command.code, reply.result, deadline.elapsed());
    }
}

PrinterProtocol::PrinterProtocol(std::unique_ptr<ostrel::IoLayer> io, std::shared_ptr<spdlog::logger> logger,
                                 std::size_t bufferSize)
    : io_(std::move(io)), bufferSize_(bufferSize), logger_(std::move(logger))
{
    logger_->set_level(flag(ostrel::log_flag::executorDebug) ? spdlog::level::debug : spdlog::level::info);
    // Replaces any per-command timeouts set before construction ended with the environment's.
    commandTimeouts_ = getCommandsTimeoutsFromENV();
}

PrinterProtocol::~PrinterProtocol() = default;

void PrinterProtocol::onConnected() {}

void PrinterProtocol::disconnectImpl()
{
    if (io_) {
        io_->close();
    }
}

bool PrinterProtocol::connect()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Brings connected_ in line with the io layer first, so a stream closed from below is
    // reconnected rather than reported as connected.
    refreshState();
    if (connected_) {
        return true;
    }
    logger_->info("timeout: {}", timeout());
    for (const auto& [code, ms] : commandTimeouts_) {
        logger_->info("command {:02X} specific timeout: {}ms", code, ms);
    }
    const bool result = connectImpl();
    if (!result) {
        // A byte stream left open by a failed hand-shake would make the next
        // connect report success at once, with no hand-shake at all.
        disconnectImpl();
    }
    connected_ = result;
    logger_->log(result ? spdlog::level::info : spdlog::level::warn, "connect() {}", result);
    if (result) {
        // Runs only after a successful hand-shake, with connected_ already true.
        onConnected();
    }
    return result;
}

void PrinterProtocol::disconnect()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    refreshState();
    if (connected_) {
        logger_->info("disconnect()");
        disconnectImpl();
        connected_ = false;
    }
}

void PrinterProtocol::refreshState()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // A missing io layer counts as disconnected.
    connected_ = io_ && io_->isOpen();
}

void PrinterProtocol::setTimeout(int64_t milliseconds)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Compared with the stored value, so setting the same timeout again logs nothing.
    if (milliseconds != timeout()) {
        logger_->info("setTimeout({}ms)", milliseconds);
        timeout_.store(milliseconds, std::memory_order_relaxed);
    }
}

void PrinterProtocol::setTimeoutForCommand(uint16_t code, int64_t milliseconds)
{
    // Under the device lock: another thread's command may be looking its
    // own entry up meanwhile.
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    logger_->info("setTimeoutForCommand: code {:02X}, timeout: {}ms", code, milliseconds);
    commandTimeouts_[code] = milliseconds;
}

void PrinterProtocol::limitBudgetsUntil(std::optional<std::chrono::steady_clock::time_point> until)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    budgetLimit_ = until;
}

int64_t PrinterProtocol::cutToLimit(int64_t milliseconds) const
{
    // Precondition: budgetLimit_ holds a value, which withinLimit checks. With the limit 800 ms
    // away, a 15000 ms budget becomes 800; with the limit passed, 0; a negative budget also
    // becomes 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*budgetLimit_ -
                                                                           std::chrono::steady_clock::now())
                          .count();
    return std::clamp<int64_t>(left, 0, std::max<int64_t>(milliseconds, 0));
}

int64_t PrinterProtocol::timeoutForCommand(uint16_t code) const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return lockedTimeoutForCommand(code);
}

int64_t PrinterProtocol::lockedTimeoutForCommand(uint16_t code) const
{
    const auto found = commandTimeouts_.find(code);
    // A code with no entry of its own falls back to the stored timeout, read at the moment of the
    // call.
    return found != commandTimeouts_.end() ? found->second : timeout();
}

void PrinterProtocol::recordStatistics(uint16_t code, int32_t result, int64_t elapsed)
{
    // Without the executor's debug flag nothing is logged or counted, including the error text of
    // a failed command.
    if (!flag(ostrel::log_flag::executorDebug)) {
        return;
    }
    if (logger_->should_log(spdlog::level::debug)) {
        // Commands come in runs of the same few: the name of the last one is kept.
        if (namedCode_ != code || commandName_ == nullptr) {
            commandName_ = getCommandName(code, getMessagesLanguage());
            namedCode_ = code;
        }
        // A line after every command: its format is read at compile time.
        fmt::memory_buffer line;
        fmt::format_to(std::back_inserter(line), FMT_COMPILE("command {:X} ({}) return code: {} execution took {}ms"),
                       code, commandName_, result, elapsed);
        logger_->debug(spdlog::string_view_t(line.data(), line.size()));
    }
    if (result != 0) {
        logger_->error("{}", getErrorText(result, getMessagesLanguage()));
    }
    // The counters need both flags; with only executorDebug the lines above are still written but
    // stats_ stays as it was.
    if (!flag(ostrel::log_flag::executorDebug | ostrel::log_flag::executorStatistics)) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // A negative elapsed time is counted as 0 ms.
    const uint64_t e = elapsed < 0 ? 0 : static_cast<uint64_t>(elapsed);
    stats_.last = e;
    stats_.total += 1;
    // Negative results are failures that stay out of the mean; a positive result reaches the
    // device, enters the mean, and still counts as failed.
    if (result < 0) {
        stats_.failed += 1;
    } else {
        // Only the executions that reach the device enter the mean; dividing by
        // the total would let every failure drag it towards the newest sample.
        stats_.meanSamples += 1;
        // Incremental mean: with a mean of 100 over 2 samples, a new 130 ms sample gives 100 + 30
        // / 3 = 110.
        stats_.mean += (static_cast<double>(e) - stats_.mean) / static_cast<double>(stats_.meanSamples);
        // Rounds half up: a mean of 110.5 gives 111.
        stats_.average = static_cast<uint64_t>(stats_.mean + 0.5);
        if (result == 0) {
            stats_.succeeded += 1;
        } else {
            stats_.failed += 1;
        }
    }
    if (logger_->should_log(spdlog::level::debug)) {
        fmt::memory_buffer line;
        fmt::format_to(std::back_inserter(line),
                       FMT_COMPILE("commands total: {}, succeed: {}, failed: {}, avg. exec time: {}ms"), stats_.total,
                       stats_.succeeded, stats_.failed, stats_.average);
        logger_->debug(spdlog::string_view_t(line.data(), line.size()));
    }
}

ExecutionStatistics PrinterProtocol::statistics() const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return stats_;
}

BodyRanges PrinterProtocol::answerSecrets(const uint8_t* body, std::size_t size, const BodyRanges& own) const
{
    BodyRanges ranges = own;
    // With no code echoed, the comparison below fails for every late reply, so only `own` is
    // returned.
    const std::optional<uint16_t> echoed = echoedCode(body, size);
    for (const LateReply& late : lateReplies_) {
        if (echoed == late.code) {
            ranges.insert(ranges.end(), late.secrets.begin(), late.secrets.end());
        }
    }
    return ranges;
}

void PrinterProtocol::settleLateReplies(uint16_t code, bool sent, const BodyRanges& secrets,
                                        std::optional<uint16_t> answered)
{
    // The current command's own secrets are not listed here: its answer was taken.
    if (answered == code) {
        // The device answers in order: what it owed before this command has
        // come or will never come. Unless this command has the late one's
        // code, when the answer taken may have been the late one.
        std::erase_if(lateReplies_, [code](const LateReply& late) { return late.code != code; });
        return;
    }
    // A request that left nothing on the line cannot be answered, and a reply without secrets
    // needs no masking later.
    if (!sent || secrets.empty()) {
        return;
    }
    // At most one entry per code: the new ranges are merged into it, skipping any already there.
    for (LateReply& late : lateReplies_) {
        if (late.code == code) {
            for (const auto& range : secrets) {
                if (std::find(late.secrets.begin(), late.secrets.end(), range) == late.secrets.end()) {
                    late.secrets.push_back(range);
                }
            }
            return;
        }
    }
    lateReplies_.push_back({code, secrets});
}

int64_t PrinterProtocol::writeFrom(const uint8_t* frame, std::size_t size, std::size_t sent,
                                   const ostrel::SecretRanges& secrets)
{
    if (!secrets.empty()) {
        // markedSecrets_ is a member, so each attempt refills the same container instead of
        // allocating a new one.
        ostrel::secretsFrom(secrets, sent, markedSecrets_);
        io_->markSecret(markedSecrets_);
    }
    // The write starts at `sent`; its return value comes straight from the io layer, so the caller
    // advances `sent` by it on a partial write.
    return io_->write(frame + sent, size - sent);
}

} // namespace quenor
