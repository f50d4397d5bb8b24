/*
 * Holds the shared logic of the byte stream and its hexadecimal traffic dump. IoLayer's open,
 * close, read and write check and track the open state, call the subclass's _impl and _some
 * primitives, and hand every read and write to its TrafficDump, which writes lines through the
 * layer's own logger as a friend. The _all transfers repeat a primitive against one deadline, and
 * the buffer-sequence forms go through one contiguous block. Ranges set by markSecret reach the
 * dump on the next write, which prints those bytes as masks.
 */
#include "toolkit/io/io_layer.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "toolkit/log/logging.hpp"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed nanoseconds against the bounded wait; capping the wait at a year keeps its product with
// a million well inside int64_t.
bool timedOut(Clock::time_point start, int64_t timeoutMs)
{
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return elapsed >= boundedWait(timeoutMs) * 1000000;
}

// Removes the blanks that end `text`, but none of its first `keep` characters.
void rtrimInPlace(std::string& text, std::size_t keep = 0)
{
    // With `keep` at the arrow's size, "-> " followed only by blanks shrinks to "-> " and no
    // further.
    while (text.size() > keep &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
}

// Both arrows, "<- " and "-> ", are three characters, the blank included.
constexpr std::size_t arrowSize = 3;

std::size_t totalSize(const auto& buffers)
{
    std::size_t total = 0;
    for (const auto& buffer : buffers)
        total += buffer.size();
    return total;
}

} // namespace

// ---------------------------------------------------------------------------
// TrafficDump

TrafficDump::TrafficDump(IoLayer* owner, bool merge, bool enabled) : owner_(owner), merge_(merge), enabled_(enabled) {}

// Example: a range {2, 4, 4} with sent 1 becomes {1, 4, 4}; with sent 4 it becomes {0, 2, 0}, so
// the last two bytes are hidden with no further mask; with sent 6 it is dropped.
void secretsFrom(const SecretRanges& secrets, std::size_t sent, SecretRanges& rest)
{
    rest.clear();
    for (const auto& range : secrets) {
        const std::size_t end = range.offset + range.length;
        if (end <= sent)
            continue;
        if (range.offset >= sent)
            rest.emplace_back(range.offset - sent, range.length, range.shown);
        else
            rest.emplace_back(0, end - sent, 0);
    }
}

void TrafficDump::takeSecretRanges(SecretRanges& ranges)
{
    // The dump takes the caller's ranges, and the caller gets back the dump's old list, emptied
    // but with its room.
    secrets_.swap(ranges);
    ranges.clear();
}

bool TrafficDump::active() const
{
    // Both must hold: the enabled flag and a logger level that lets debug lines through.
    return enabled_ && owner_->logger_->should_log(spdlog::level::debug);
}

void TrafficDump::chunkText(std::string& text, int64_t result, const uint8_t* bytes, const SecretRanges& secrets)
{
    const std::size_t start = text.size();
    // A failed transfer shows only "FAIL "; its trailing blank is trimmed when the line is
    // written.
    if (result < 0) {
        text += "FAIL ";
        return;
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    const auto count = static_cast<std::size_t>(result);
    if (secrets.empty()) {
        // Each byte as two digits, a blank between two bytes.
        if (count == 0)
            return;
        // n bytes need 3n-1 characters: two bytes give "0A FF", five characters.
        text.resize(start + count * 3 - 1);
        char* out = text.data() + start;
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0)
                *out++ = ' ';
            *out++ = digits[bytes[i] >> 4];
            *out++ = digits[bytes[i] & 0x0F];
        }
        return;
    }
    // Room for the longest text the marks allow (every byte, and every range's
    // stars), written in place and cut to what was written.
    std::size_t room = count * 3;
    // Each byte takes at most three characters and each mask three, so this bound is never
    // exceeded.
    for (const auto& range : secrets)
        room += range.shown * 3;
    text.resize(start + room);
    char* const first = text.data() + start;
    char* out = first;
    // Every token but the first of this chunk is preceded by one blank.
    auto token = [&out, first](char high, char low) {
        if (out != first)
            *out++ = ' ';
        *out++ = high;
        *out++ = low;
    };
    for (std::size_t i = 0; i < count; ++i) {
        // The first range covering byte i is searched for each byte, so the cost grows with bytes
        // times ranges.
        const auto secret = std::find_if(secrets.begin(), secrets.end(), [i](const SecretRange& range) {
            return i >= range.offset && i - range.offset < range.length;
        });
        if (secret == secrets.end()) {
            token(digits[bytes[i] >> 4], digits[bytes[i] & 0x0F]);
        } else if (i == secret->offset) {
            for (std::size_t n = 0; n < secret->shown; ++n)
                token('*', '*');
        }
    }
    // The text is cut back from the estimated room to what was actually written.
    text.resize(start + static_cast<std::size_t>(out - first));
}

void TrafficDump::writeLine(const char* arrow, std::string& pending)
{
    rtrimInPlace(pending);
    // The text is trimmed before the arrow goes in front of it.
    pending.insert(0, arrow, arrowSize);
    writeLine(pending);
}

void TrafficDump::writeLine(std::string& line)
{
    // The arrow keeps its blank even before an empty text.
    rtrimInPlace(line, arrowSize);
    // The line needs no format string read and no buffer of its own (the
    // room is reused line after line).
    owner_->logger_->debug(spdlog::string_view_t(line.data(), line.size()));
    // Clearing keeps the string's room for the next line.
    line.clear();
}

namespace {

// Partial chunks join with one blank, so a run of short reads reads as one byte sequence; an empty
// chunk adds nothing.
void appendChunk(std::string& pending, const std::string& chunk)
{
    if (chunk.empty())
        return;
    if (!pending.empty() && pending.back() != ' ')
        pending += ' ';
    pending += chunk;
}

} // namespace

void TrafficDump::dumpRead(int64_t result, std::size_t requested, const uint8_t* bytes)
{
    // A held read is dropped but still counts as the latest direction, so the next write first
    // flushes any reads pending from before the hold.
    if (held_) {
        lastDirection_ = 0;
        return;
    }
    readChunk(result, requested, bytes, {});
}

void TrafficDump::release(const uint8_t* bytes, std::size_t size, const SecretRanges& secrets)
{
    // The released bytes are passed with `requested` equal to their size, so they count as a
    // complete read and get a line of their own at once.
    held_ = false;
    if (size > 0)
        readChunk(static_cast<int64_t>(size), size, bytes, secrets);
}

void TrafficDump::readChunk(int64_t result, std::size_t requested, const uint8_t* bytes, const SecretRanges& secrets)
{
    const int previous = lastDirection_;
    lastDirection_ = 0;
    if (!active())
        return;
    std::string& chunk = chunk_;
    // Without merging, every transfer is one line of its own.
    if (!merge_) {
        // The text is written after the arrow, where the line has it.
        chunk.assign("<- ", arrowSize);
        chunkText(chunk, result, bytes, secrets);
        writeLine(chunk);
        return;
    }
    chunk.clear();
    chunkText(chunk, result, bytes, secrets);
    // On a change of direction, pending sent bytes are written first, keeping the lines in the
    // order the transfers happened.
    if (previous == 1 && !pendingSent_.empty())
        writeLine("-> ", pendingSent_);
    // A read that filled the whole request closes the run: requesting 4 and getting 2, then
    // requesting 2 and getting 2, writes "<- 01 02" and then "<- 03 04".
    if (result > 0 && static_cast<std::size_t>(result) == requested) {
        if (!pendingReceived_.empty())
            writeLine("<- ", pendingReceived_);
        writeLine("<- ", chunk);
    } else {
        // Short, empty and failed reads wait in the pending text for the next complete read, a
        // change of direction or a flush.
        appendChunk(pendingReceived_, chunk);
    }
}

void TrafficDump::dumpWrite(int64_t result, std::size_t requested, const uint8_t* bytes)
{
    const int previous = lastDirection_;
    lastDirection_ = 1;
    if (!active()) {
        // The marks are dropped even when nothing is dumped, so they cannot apply to a later
        // write.
        secrets_.clear();
        return;
    }
    std::string& chunk = chunk_;
    if (!merge_) {
        chunk.assign("-> ", arrowSize);
        chunkText(chunk, result, bytes, secrets_);
        secrets_.clear();
        writeLine(chunk);
        return;
    }
    chunk.clear();
    chunkText(chunk, result, bytes, secrets_);
    secrets_.clear();
    // Mirrors the read side: pending received bytes are written first when the direction changes.
    if (previous == 0 && !pendingReceived_.empty())
        writeLine("<- ", pendingReceived_);
    if (result > 0 && static_cast<std::size_t>(result) == requested) {
        if (!pendingSent_.empty())
            writeLine("-> ", pendingSent_);
        writeLine("-> ", chunk);
    } else {
        appendChunk(pendingSent_, chunk);
    }
}

void TrafficDump::flush()
{
    // With the dump inactive, pending text is discarded rather than written.
    if (!active()) {
        pendingReceived_.clear();
        pendingSent_.clear();
        return;
    }
    // The direction written last is the newer one.
    if (lastDirection_ == 1) {
        if (!pendingReceived_.empty())
            writeLine("<- ", pendingReceived_);
        if (!pendingSent_.empty())
            writeLine("-> ", pendingSent_);
    } else {
        if (!pendingSent_.empty())
            writeLine("-> ", pendingSent_);
        if (!pendingReceived_.empty())
            writeLine("<- ", pendingReceived_);
    }
}

// ---------------------------------------------------------------------------
// IoLayer

IoLayer::IoLayer(std::shared_ptr<spdlog::logger> logger, bool merge, bool enabled)
    : logger_(std::move(logger)), dump_(this, merge, enabled)
{
    // The logger is set to take debug lines, the level that active() checks, so the dump writes
    // unless the level is raised later.
    logger_->set_level(spdlog::level::debug);
}

IoLayer::~IoLayer()
{
    // Lines still pending are written when the layer goes away.
    dump_.flush();
}

int64_t IoLayer::timeout() const { return timeout_; }

// A negative timeout is stored as 0.
void IoLayer::setTimeout(int64_t milliseconds) { timeout_ = std::max<int64_t>(milliseconds, 0); }

bool IoLayer::isOpen() const { return open_; }

// The base layer has no options, no plain transfer, and a clear that always fails; subclasses
// override these.
bool IoLayer::hasOption(const std::string&) const { return false; }

int64_t IoLayer::getOption(const std::string&) const { return 0; }

void IoLayer::setOption(const std::string&, int64_t) {}

bool IoLayer::isPlainTransferSupported() const { return false; }

bool IoLayer::clear_impl() { return false; }

// Goes straight to write_some, so nothing is dumped and the open state is not checked. A result of
// 0 counts as no progress: the loop tries again until the deadline, and `written` tells how much
// went out before a failure or time-out.
bool IoLayer::write_all(const void* data, std::size_t size, std::size_t& written)
{
    const auto start = Clock::now();
    const auto* bytes = static_cast<const uint8_t*>(data);
    written = 0;
    while (written < size) {
        const int64_t result = write_some(bytes + written, size - written);
        if (result < 0)
            return false;
        written += static_cast<std::size_t>(result);
        if (written >= size)
            break;
        // The deadline is checked only after a transfer that left bytes to send; a timeout of 0
        // fails after the first short write.
        if (timedOut(start, timeout()))
            return false;
    }
    return true;
}

// The read counterpart of write_all: no dump, no open check, and `received` holds the count even
// on failure.
bool IoLayer::read_all(void* data, std::size_t size, std::size_t& received)
{
    const auto start = Clock::now();
    auto* bytes = static_cast<uint8_t*>(data);
    received = 0;
    while (received < size) {
        const int64_t result = read_some(bytes + received, size - received);
        if (result < 0)
            return false;
        received += static_cast<std::size_t>(result);
        if (received >= size)
            break;
        if (timedOut(start, timeout()))
            return false;
    }
    return true;
}

int64_t IoLayer::read_some(const MutableBuffers& buffers)
{
    // Reads into one temporary block, then scatters only the bytes that arrived over the buffers
    // in their order.
    std::vector<uint8_t> block(totalSize(buffers));
    const int64_t result = read_some(block.data(), block.size());
    if (result > 0)
        boost::asio::buffer_copy(buffers, boost::asio::buffer(block.data(), static_cast<std::size_t>(result)));
    return result;
}

int64_t IoLayer::write_some(const ConstBuffers& buffers)
{
    // Gathers every buffer into one block, sent with a single write_some.
    std::vector<uint8_t> block(totalSize(buffers));
    boost::asio::buffer_copy(boost::asio::buffer(block), buffers);
    return write_some(block.data(), block.size());
}

bool IoLayer::read_all(const MutableBuffers& buffers, std::size_t& received)
{
    std::vector<uint8_t> block(totalSize(buffers));
    const bool complete = read_all(block.data(), block.size(), received);
    // The bytes that arrived before a failure or time-out are handed over too:
    // the count already tells the caller they were taken off the stream.
    boost::asio::buffer_copy(buffers, boost::asio::buffer(block.data(), received));
    return complete;
}

bool IoLayer::write_all(const ConstBuffers& buffers, std::size_t& written)
{
    std::vector<uint8_t> block(totalSize(buffers));
    boost::asio::buffer_copy(boost::asio::buffer(block), buffers);
    // A copy of the marks is kept because secretsFrom rewrites pendingSecrets_ before each round,
    // and each write hands that list to the dump.
    const auto secrets = pendingSecrets_;
    const auto start = Clock::now();
    written = 0;
    while (written < block.size()) {
        // Secret ranges follow the bytes still to be sent.
        secretsFrom(secrets, written, pendingSecrets_);
        // Unlike the pointer form, this goes through write, so every partial write is checked for
        // the open state and dumped with its re-based marks.
        const int64_t result = write(block.data() + written, block.size() - written);
        if (result < 0)
            return false;
        written += static_cast<std::size_t>(result);
        if (written >= block.size())
            break;
        if (timedOut(start, timeout()))
            return false;
    }
    // When the block is empty no write ran, and this keeps the marks from reaching a later write.
    pendingSecrets_.clear();
    return true;
}

bool IoLayer::open()
{
    // An open layer answers true without calling open_impl again.
    if (isOpen())
        return true;
    // Logs the base's own field, not the virtual timeout().
    logger_->trace("IO timeout = {}ms", timeout_);
    const bool result = open_impl();
    if (result)
        logger_->info("open() {}", result);
    else
        logger_->warn("open() {}", result);
    open_ = result;
    return result;
}

void IoLayer::close()
{
    // Closing a closed layer does nothing; the flush comes after close_impl, so pending dump lines
    // are written at close.
    if (!isOpen())
        return;
    logger_->info("close()");
    close_impl();
    open_ = false;
    dump_.flush();
}

int64_t IoLayer::read(void* data, std::size_t size)
{
    // A closed layer answers -1 and nothing is dumped.
    if (!isOpen()) {
        logger_->warn("read() called, but IO closed");
        return -1;
    }
    const int64_t result = read_some(data, size);
    // The dump receives both the result and the requested size; the size decides whether a merged
    // read is complete.
    dump_.dumpRead(result, size, static_cast<const uint8_t*>(data));
    return result;
}

int64_t IoLayer::write(const void* data, std::size_t size)
{
    // The marks are used up by this write, whatever becomes of it. The two
    // lists trade places, so that neither needs new room the next time.
    if (!isOpen()) {
        pendingSecrets_.clear();
        logger_->warn("write() called, but IO closed");
        return -1;
    }
    const int64_t result = write_some(data, size);
    // The marks go to the dump after the transfer and before it is dumped, so they apply to
    // exactly this write.
    dump_.takeSecretRanges(pendingSecrets_);
    dump_.dumpWrite(result, size, static_cast<const uint8_t*>(data));
    return result;
}

bool IoLayer::clear() { return clear_impl(); }

void IoLayer::markSecret(const SecretRanges& ranges)
{
    // The new ranges replace any marks not yet used; they are not added to them.
    pendingSecrets_ = ranges;
}

void IoLayer::holdReadDump() { dump_.hold(); }

void IoLayer::releaseReadDump(const uint8_t* bytes, std::size_t size, const SecretRanges& secrets)
{
    dump_.release(bytes, size, secrets);
}

// ---------------------------------------------------------------------------
// StubIoLayer

StubIoLayer::StubIoLayer()
    : IoLayer(getLogger(fmt::format("StubIoLayer_{}", static_cast<const void*>(this))),
              (logFlags() & log_flag::trafficDump) == 0, (logFlags() & log_flag::trafficDump) != 0)
{
}

// The stub never opens, so this close does nothing.
StubIoLayer::~StubIoLayer() { close(); }

// Failing here keeps the layer closed, so read and write answer -1 before reaching the primitives.
bool StubIoLayer::open_impl()
{
    logger()->warn("Connection not established");
    return false;
}

void StubIoLayer::close_impl() {}

// Both primitives fail, which ends any _all transfer at its first call.
int64_t StubIoLayer::write_some(const void*, std::size_t) { return -1; }

int64_t StubIoLayer::read_some(void*, std::size_t) { return -1; }

} // namespace ostrel
