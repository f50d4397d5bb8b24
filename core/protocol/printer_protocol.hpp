#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/fwd.h>

#include "core/commands/command.hpp"
#include "core/errors/exception.hpp"
#include "core/protocol/byte_stream.hpp"
#include "core/protocol/helpers.hpp"
#include "toolkit/io/io_layer.hpp"

namespace quenor {

class DeviceContext;
class PrinterProtocol;

// The driver core's copy of the log flags, taken when the library is loaded.
uint64_t coreLogFlags();

using CommandTimeouts = std::unordered_map<uint16_t, int64_t>;

// The result of a command whose request is longer than the connection's wire
// protocol can carry: nothing is sent and the connection stays as it was. It
// is the code of a command of invalid length, the same the device answers.
inline constexpr int32_t requestTooLong = 126;

// Per-command budgets from QUENOR_CMD_TIMEOUTS ("0A:30000,FF45:333444"); empty
// when unset, empty, or not entirely well-formed.
CommandTimeouts getCommandsTimeoutsFromENV();

// Keeps a reply's reads out of the traffic dump while it is read, when it
// carries a secret: `release` then writes it once, masked. A reply never
// released (a failed or broken answer) leaves nothing in the dump.
class HeldReplyDump {
public:
    HeldReplyDump(ostrel::IoLayer& io, bool hold) : io_(io), holding_(hold)
    {
        if (holding_) {
            io_.holdReadDump();
        }
    }
    ~HeldReplyDump()
    {
        if (holding_) {
            io_.releaseReadDump(nullptr, 0, {});
        }
    }
    HeldReplyDump(const HeldReplyDump&) = delete;
    HeldReplyDump& operator=(const HeldReplyDump&) = delete;

    bool holding() const { return holding_; }
    // Holds the reads that follow a released reply (another reply comes).
    void hold()
    {
        if (!holding_) {
            io_.holdReadDump();
            holding_ = true;
        }
    }
    void release(const uint8_t* bytes, std::size_t size, const ostrel::SecretRanges& secrets)
    {
        io_.releaseReadDump(bytes, size, secrets);
        holding_ = false;
    }

private:
    ostrel::IoLayer& io_;
    bool holding_;
};

// A buffer kept from one command for the next, so that a command neither
// allocates nor clears its room afresh (131078 bytes for protocol V2). An
// execution that starts while the buffer is lent (one nested in another) gets
// a new one; the first buffer given back is kept.
class SpareBuffer {
public:
    // A buffer of `size` bytes whose values are unspecified.
    std::vector<uint8_t> take(std::size_t size)
    {
        if (!kept_) {
            return std::vector<uint8_t>(size);
        }
        kept_ = false;
        std::vector<uint8_t> buffer = std::move(spare_);
        buffer.resize(size);
        return buffer;
    }
    void giveBack(std::vector<uint8_t>&& buffer)
    {
        if (!kept_) {
            spare_ = std::move(buffer);
            kept_ = true;
        }
    }

private:
    std::vector<uint8_t> spare_;
    bool kept_ = false;
};

// A container whose room is kept from one command for the next, lent to the
// command running: one nested in another finds it lent and starts with an
// empty one. The lent container is handed over empty.
template <typename Container>
class KeptRoom {
public:
    explicit KeptRoom(Container& kept) : kept_(kept)
    {
        value_.swap(kept_);
        value_.clear();
    }
    ~KeptRoom() { kept_.swap(value_); }
    KeptRoom(const KeptRoom&) = delete;
    KeptRoom& operator=(const KeptRoom&) = delete;

    Container& operator*() { return value_; }

private:
    Container& kept_;
    Container value_;
};

// A stream on a buffer lent by `spare`, given back when the stream ends.
class LentStream {
public:
    LentStream(SpareBuffer& spare, std::size_t size) : spare_(spare), stream_(spare.take(size)) {}
    ~LentStream() { spare_.giveBack(stream_.releaseStorage()); }
    LentStream(const LentStream&) = delete;
    LentStream& operator=(const LentStream&) = delete;

    ByteStream& operator*() { return stream_; }
    ByteStream* operator->() { return &stream_; }
    ByteStream* get() { return &stream_; }

private:
    SpareBuffer& spare_;
    ByteStream stream_;
};

// One running command: what the concrete protocol needs to exchange it. Its
// end records the command's statistics, however the execution ends.
struct ExchangeContext {
    ExchangeContext(const BaseCommand& command, PrinterProtocol* protocol, BaseResponse& reply, Deadline deadline,
                    ByteStream* stream)
        : command(command), protocol(protocol), reply(reply), deadline(deadline), stream(stream)
    {
    }
    ~ExchangeContext();
    ExchangeContext(const ExchangeContext&) = delete;
    ExchangeContext& operator=(const ExchangeContext&) = delete;

    const BaseCommand& command;
    PrinterProtocol* protocol;
    BaseResponse& reply;
    Deadline deadline;
    ByteStream* stream;
};

struct ExecutionStatistics {
    double mean = 0;          // running mean of the executions that entered it, ms
    uint64_t last = 0;        // ms
    uint64_t total = 0;
    uint64_t succeeded = 0;
    uint64_t failed = 0;
    uint64_t average = 0;     // the mean rounded, ms
    uint64_t meanSamples = 0; // executions that entered the mean
};

// Base of the wire protocols and the single road of every device command.
class PrinterProtocol {
public:
    PrinterProtocol(const PrinterProtocol&) = delete;
    PrinterProtocol& operator=(const PrinterProtocol&) = delete;

protected:
    PrinterProtocol(std::unique_ptr<ostrel::IoLayer> io, std::shared_ptr<spdlog::logger> logger,
                    std::size_t bufferSize);

    // Opens the byte stream and synchronises with the device.
    virtual bool connectImpl() = 0;
    virtual void onConnected();
    virtual void disconnectImpl();

public:
    virtual ~PrinterProtocol();

protected:
    // Sends `command` and receives its answer body into the context's stream
    // before the context's deadline: 0 answer in the stream, 51 refused by the
    // command itself (nothing sent), requestTooLong (nothing sent), -1 failed.
    virtual int32_t exchange(const BaseCommand& command, ExchangeContext& context) = 0;
    // An answer came but was not taken as the command's own (it echoes another
    // code, or is too short for its record): the line is to be settled before
    // the next command.
    virtual void answerNotTaken() {}

public:
    bool connect();
    void disconnect();
    // The longest request body (command code, password and parameters) the
    // wire protocol can carry; a longer one is refused with requestTooLong.
    virtual std::size_t maxBodyLength() const = 0;
    bool isConnected() const { return connected_.load(); }
    void refreshState();
    std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock<std::recursive_mutex>(mutex_); }

    void setTimeout(int64_t milliseconds);
    // Safe on any thread, as is timeoutForCommand: a thread that runs
    // commands (the OFD sender's) sets the stored timeout while another asks
    // for a command's budget.
    int64_t timeout() const { return timeout_.load(std::memory_order_relaxed); }
    void setTimeoutForCommand(uint16_t code, int64_t milliseconds);
    int64_t timeoutForCommand(uint16_t code) const;

    // Until the limit is lifted, no command and no connect waits beyond
    // `until`: each gets its own budget or what is left until then, whichever
    // is less (nothing left: it fails at once). For a caller that must answer
    // by a time of its own whatever the device does. Without a value the
    // limit is lifted.
    void limitBudgetsUntil(std::optional<std::chrono::steady_clock::time_point> until);
    const CommandTimeouts& commandTimeouts() const { return commandTimeouts_; }

    void setDeviceContext(DeviceContext* context) { context_ = context; }
    DeviceContext* deviceContext() const { return context_; }

    // Runs one command and returns its reply record; failures come back as the
    // record's result code (see the class comment of BaseResponse).
    template <typename Command>
    typename Command::Response execute(const Command& command);

    void recordStatistics(uint16_t code, int32_t result, int64_t elapsed);
    ExecutionStatistics statistics() const;

    ostrel::IoLayer* ioLayer() const { return io_.get(); }
    const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }

protected:
    // timeoutForCommand for a caller that holds the device lock.
    int64_t lockedTimeoutForCommand(uint16_t code) const;
    // `milliseconds` cut to the limit of limitBudgetsUntil, if any. Called
    // under the device lock, which guards the limit.
    int64_t withinLimit(int64_t milliseconds) const
    {
        return budgetLimit_ ? cutToLimit(milliseconds) : milliseconds;
    }
    // One write attempt of frame[sent..size), with `secrets` (ranges of the
    // whole frame) masked in the traffic dump.
    int64_t writeFrom(const uint8_t* frame, std::size_t size, std::size_t sent, const ostrel::SecretRanges& secrets);
    std::size_t bufferSize() const { return bufferSize_; }
    // How long the line may stay quiet after a reply that was not the one
    // waited for before what the device still owes is taken as lost. A device
    // working through requests that queued up while it was busy sends each
    // reply within a fraction of a second of the one before; silence this
    // long means a request it never took, or a reply cut off on the way.
    int64_t settleGuard() const
    {
        constexpr int64_t longest = 1000;
        return std::min(timeout() / 2, longest);
    }
    // The buffer of the commands' streams (bufferSize() bytes each), lent
    // under the device lock.
    SpareBuffer& commandBuffer() { return commandBuffer_; }

    // Answers that may still arrive with a secret in them. A command whose
    // reply carries a secret (an operator's password read from table 2) can
    // fail before its answer comes; the device may send that answer later,
    // and whatever read takes it then (the next hand-shake, the next
    // command's receive) does not know the command it belongs to. Such reads
    // are held and dumped masked as these replies would have been.
    bool lateSecretsPending() const { return !lateReplies_.empty(); }
    // The ranges to mask in the answer `body`: `own` (the secrets of the
    // reply being waited for) and those of a late reply whose code it echoes.
    BodyRanges answerSecrets(const uint8_t* body, std::size_t size, const BodyRanges& own) const;
    // After an exchange: whether its request left (any byte of it), the
    // secrets of its reply, and the code its answer echoed (none when no
    // answer was taken). An answer to the command itself means the device
    // has answered everything before it.
    void settleLateReplies(uint16_t code, bool sent, const BodyRanges& secrets, std::optional<uint16_t> answered);
    // The device holds no answer any more (it answered a hand-shake with NAK).
    void forgetLateReplies() { lateReplies_.clear(); }

    std::unique_ptr<ostrel::IoLayer> io_;
    DeviceContext* context_ = nullptr;
    // Read without the lock by callers on other threads.
    std::atomic<bool> connected_{false};
    mutable std::recursive_mutex mutex_;

private:
    struct LateReply {
        uint16_t code = 0;
        BodyRanges secrets;
    };

    ExecutionStatistics stats_;
    // The code and name of the command the statistics named last.
    uint16_t namedCode_ = 0;
    const char* commandName_ = nullptr;
    // What writeFrom marks secret in each write attempt.
    ostrel::SecretRanges markedSecrets_;
    std::size_t bufferSize_;
    SpareBuffer commandBuffer_;
    std::vector<LateReply> lateReplies_;

protected:
    std::shared_ptr<spdlog::logger> logger_;

private:
    // Written under the device lock, read without it on other threads. It
    // publishes nothing else, so its accesses need no ordering.
    std::atomic<int64_t> timeout_{15000};
    CommandTimeouts commandTimeouts_;
    int64_t cutToLimit(int64_t milliseconds) const;

    // See limitBudgetsUntil; changed and read under the device lock.
    std::optional<std::chrono::steady_clock::time_point> budgetLimit_;
};

// Sets the stored timeout for one command and puts the previous one back
// when the command ends, however it ends.
class StoredTimeoutScope {
public:
    // Made and ended under the device lock: the stored value is read without taking it again.
    StoredTimeoutScope(PrinterProtocol& protocol, int64_t milliseconds)
        : protocol_(protocol), previous_(protocol.timeout())
    {
        if (milliseconds != previous_) {
            protocol_.setTimeout(milliseconds);
        }
    }
    ~StoredTimeoutScope()
    {
        if (protocol_.timeout() != previous_) {
            protocol_.setTimeout(previous_);
        }
    }
    StoredTimeoutScope(const StoredTimeoutScope&) = delete;
    StoredTimeoutScope& operator=(const StoredTimeoutScope&) = delete;

private:
    PrinterProtocol& protocol_;
    int64_t previous_;
};

template <typename Command>
typename Command::Response PrinterProtocol::execute(const Command& command)
{
    using Record = typename Command::Response;
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    Record preset;
    preset.result = -1;
    preset.code = command.code;
    Record reply = preset;
    LentStream lent(commandBuffer_, bufferSize_);
    ByteStream& stream = *lent;
    ExchangeContext context(command, this, reply, Deadline(withinLimit(lockedTimeoutForCommand(command.code))),
                            &stream);
    stream.reset(false);
    // The stored timeout becomes this command's whole budget while it runs:
    // the budget itself, not what is left of it a moment later, or a
    // pre-emption here would shave milliseconds off it. A budget of the
    // command's own (a shift opening's, an entry of QUENOR_CMD_TIMEOUTS) is
    // its alone: the configured timeout comes back when it ends, or every
    // later command would wait as long.
    const StoredTimeoutScope budget(*this, context.deadline.budget());
    if (connected_) {
        try {
            const int32_t rc = exchange(command, context);
            if (rc == 0) {
                reply = command.parseResponse(stream);
                // A negative result is the driver's verdict on the answer, never the device's.
                if (reply.result < 0) {
                    answerNotTaken();
                }
            } else if (rc == -1) {
                refreshState();
            } else {
                reply.result = rc;
            }
        } catch (const BadCommandResultException& e) {
            reply = preset;
            reply.result = e.code;
            refreshState();
            answerNotTaken();
        } catch (...) {
            answerNotTaken();
            throw;
        }
    }
    return reply;
}

} // namespace quenor
