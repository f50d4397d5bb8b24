#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/fwd.h>

// Declared only: the gather/scatter transfers take Asio's buffers, which
// <boost/asio/buffer.hpp> defines for the units that build or use them. Every
// protocol, command and device unit sees this header, most without any need of
// Asio.
namespace boost::asio {
class const_buffer;
class mutable_buffer;
} // namespace boost::asio

namespace ostrel {

class IoLayer;

// Bytes of a transfer that the dump shows masked: `length` bytes from
// `offset`, written as `shown` masks ("**") whatever their number, so the dump
// tells nothing of them, not even how many bytes an escaping made of them.
struct SecretRange {
    SecretRange(std::size_t offset, std::size_t length) : offset(offset), length(length), shown(length) {}
    SecretRange(std::size_t offset, std::size_t length, std::size_t shown) : offset(offset), length(length), shown(shown)
    {
    }
    bool operator==(const SecretRange&) const = default;

    std::size_t offset;
    std::size_t length;
    std::size_t shown;
};
using SecretRanges = std::vector<SecretRange>;

// What is left of `secrets` for the bytes from `sent` on, re-based to `sent`.
// A range already begun counts as shown: the rest of it adds no mask. Into
// `rest`: its ranges are replaced, its room kept.
void secretsFrom(const SecretRanges& secrets, std::size_t sent, SecretRanges& rest);

// Writes the bytes that pass through a layer as hexadecimal lines into its log.
class TrafficDump {
public:
    TrafficDump(IoLayer* owner, bool merge, bool enabled);

    void dumpRead(int64_t result, std::size_t requested, const uint8_t* bytes);
    void dumpWrite(int64_t result, std::size_t requested, const uint8_t* bytes);
    // Writes whatever is still pending (at close and destruction).
    void flush();

    // Ranges of the next dumped write that are written masked; cleared by that
    // write. Taken from `ranges`, which is left empty with the room of the
    // ranges replaced.
    void takeSecretRanges(SecretRanges& ranges);
    // While held, reads are left out; `release` writes the bytes given, masked,
    // as one complete read.
    void hold() { held_ = true; }
    void release(const uint8_t* bytes, std::size_t size, const SecretRanges& secrets);

    bool merge() const { return merge_; }
    bool enabled() const { return enabled_; }
    // Whether dumped bytes are written at all (enabled, and the logger takes debug lines).
    bool active() const;

private:
    // The text of one transfer's bytes, appended to `text` (whose room is reused).
    static void chunkText(std::string& text, int64_t result, const uint8_t* bytes, const SecretRanges& secrets);
    void readChunk(int64_t result, std::size_t requested, const uint8_t* bytes, const SecretRanges& secrets);
    void writeLine(const char* arrow, std::string& pending);
    // Logs `line` (an arrow and a text) without the text's trailing blanks, and empties it.
    void writeLine(std::string& line);

    std::string chunk_;
    std::string pendingReceived_;
    std::string pendingSent_;
    IoLayer* owner_;
    bool merge_;
    bool enabled_;
    int lastDirection_ = 0;
    bool held_ = false;
    SecretRanges secrets_;
};

// The longest wait a timeout stands for: far beyond any real deadline, and
// still clear of the steady clock's nanosecond range.
inline constexpr int64_t longestWaitMilliseconds = int64_t{1000} * 60 * 60 * 24 * 365;

// A timeout in milliseconds as a wait: never negative, never beyond the
// longest, so turning it into a deadline cannot overflow the clock.
constexpr int64_t boundedWait(int64_t milliseconds)
{
    return milliseconds < 0 ? 0 : milliseconds > longestWaitMilliseconds ? longestWaitMilliseconds : milliseconds;
}

using ConstBuffers = std::vector<boost::asio::const_buffer>;
using MutableBuffers = std::vector<boost::asio::mutable_buffer>;

// The abstract byte stream. Transfers answer the count moved, 0 for nothing
// within the timeout, -1 for a failure.
class IoLayer {
public:
    virtual ~IoLayer();

    virtual int64_t timeout() const;
    virtual void setTimeout(int64_t milliseconds);
    virtual bool isOpen() const;
    virtual bool hasOption(const std::string& name) const;
    virtual int64_t getOption(const std::string& name) const;
    virtual void setOption(const std::string& name, int64_t value);
    virtual bool isPlainTransferSupported() const;

protected:
    virtual bool open_impl() = 0;
    virtual void close_impl() = 0;

public:
    virtual int64_t write_some(const void* data, std::size_t size) = 0;
    virtual int64_t read_some(void* data, std::size_t size) = 0;
    virtual bool write_all(const void* data, std::size_t size, std::size_t& written);
    virtual bool read_all(void* data, std::size_t size, std::size_t& received);
    virtual int64_t read_some(const MutableBuffers& buffers);
    virtual int64_t write_some(const ConstBuffers& buffers);
    virtual bool read_all(const MutableBuffers& buffers, std::size_t& received);
    virtual bool write_all(const ConstBuffers& buffers, std::size_t& written);

protected:
    virtual bool clear_impl();

public:
    bool open();
    void close();
    int64_t read(void* data, std::size_t size);
    int64_t write(const void* data, std::size_t size);
    bool clear();

    // Marks byte ranges of the next `write` as secret: the traffic dump shows
    // them masked. The bytes on the wire are unchanged.
    void markSecret(const SecretRanges& ranges);
    // For a reply that carries a secret: its reads stay out of the dump until
    // `releaseReadDump` writes the reply once, whole and masked (nothing when
    // `size` is 0, e.g. after a failed exchange).
    void holdReadDump();
    void releaseReadDump(const uint8_t* bytes, std::size_t size, const SecretRanges& secrets);
    // Whether transfers are written to the traffic dump now: when not, callers
    // need not work out what the dump would mask.
    bool dumpsTraffic() const { return dump_.active(); }

    const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }

    // Builds a layer from a connection URI; a stub layer when it cannot.
    static std::unique_ptr<IoLayer> createFromURI(const std::string& uri);

protected:
    IoLayer(std::shared_ptr<spdlog::logger> logger, bool merge, bool enabled);

    // The base's own timeout field (what `open` logs).
    int64_t baseTimeout() const { return timeout_; }

private:
    friend class TrafficDump;

    std::shared_ptr<spdlog::logger> logger_;
    int64_t timeout_ = 10000;
    bool open_ = false;
    TrafficDump dump_;
    SecretRanges pendingSecrets_;
};

// The layer the factory answers when it cannot build a real one: never opens.
class StubIoLayer : public IoLayer {
public:
    StubIoLayer();
    ~StubIoLayer() override;

protected:
    bool open_impl() override;
    void close_impl() override;

public:
    int64_t write_some(const void* data, std::size_t size) override;
    int64_t read_some(void* data, std::size_t size) override;
    using IoLayer::read_some;
    using IoLayer::write_some;
};

} // namespace ostrel
