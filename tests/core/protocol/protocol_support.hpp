#pragma once

// Shared helpers of the protocol tests: a log capture and scripted devices
// that speak the wire protocols from the device's side, written independently
// of the driver's framing code.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/io/testing/scripted_io.hpp"
#include "tests/support/log_lines.hpp"
#include "toolkit/log/logging.hpp"

namespace prototest {

using ostrel::testing::Bytes;
using ostrel::testing::ScriptedIoLayer;

using LogCapture = testsupport::LogLines;

inline Bytes v1Frame(const Bytes& body)
{
    Bytes frame{0x02, static_cast<uint8_t>(body.size())};
    uint8_t lrc = static_cast<uint8_t>(body.size());
    for (uint8_t b : body) {
        frame.push_back(b);
        lrc ^= b;
    }
    frame.push_back(lrc);
    return frame;
}

inline Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Answer body for a request body: echoed code, result 0, operator 30.
inline Bytes okAnswer(const Bytes& request)
{
    Bytes answer;
    const std::size_t codeSize = !request.empty() && request[0] == 0xFF ? 2 : 1;
    answer.insert(answer.end(), request.begin(), request.begin() + static_cast<std::ptrdiff_t>(std::min(codeSize, request.size())));
    answer.push_back(0x00);
    answer.push_back(0x1E);
    return answer;
}

// A protocol V2 packet as the device builds it, written apart from the
// driver's code: CRC-16/CCITT-FALSE over the content, 0x8F and 0x9F escaped.
inline uint16_t v2Crc(const Bytes& data)
{
    uint16_t c = 0xFFFF;
    for (uint8_t b : data) {
        c ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) {
            c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
        }
    }
    return c;
}

inline Bytes v2Escape(const Bytes& raw)
{
    Bytes out;
    for (uint8_t b : raw) {
        if (b == 0x8F) {
            out.insert(out.end(), {0x9F, 0x81});
        } else if (b == 0x9F) {
            out.insert(out.end(), {0x9F, 0x83});
        } else {
            out.push_back(b);
        }
    }
    return out;
}

// `length` overrides LEN (a broken packet).
inline Bytes v2Packet(uint16_t number, const Bytes& body, std::optional<uint16_t> length = std::nullopt)
{
    const uint16_t len = length.value_or(static_cast<uint16_t>(body.size() + 2));
    Bytes content{static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(number),
                  static_cast<uint8_t>(number >> 8)};
    content.insert(content.end(), body.begin(), body.end());
    const uint16_t c = v2Crc(content);
    content.push_back(static_cast<uint8_t>(c));
    content.push_back(static_cast<uint8_t>(c >> 8));
    return concat(Bytes{0x8F}, v2Escape(content));
}

// One thing the host sent a protocol V1 device, taken from the front of
// `input`: a control byte, or a command with its body. None while what is
// there is incomplete; bytes that begin nothing are skipped.
struct V1HostItem {
    char kind; // E (ENQ), A (ACK), N (NAK), C (a command)
    Bytes body;
};

inline std::optional<V1HostItem> takeV1HostItem(Bytes& input, bool plain)
{
    for (;;) {
        if (input.empty()) {
            return std::nullopt;
        }
        if (plain) {
            if (input.size() < 1u + input[0]) {
                return std::nullopt;
            }
            Bytes body(input.begin() + 1, input.begin() + 1 + input[0]);
            input.erase(input.begin(), input.begin() + 1 + input[0]);
            return V1HostItem{'C', body};
        }
        const uint8_t first = input[0];
        if (first == 0x05 || first == 0x06 || first == 0x15) {
            input.erase(input.begin());
            return V1HostItem{first == 0x05 ? 'E' : first == 0x06 ? 'A' : 'N', {}};
        }
        if (first != 0x02) {
            input.erase(input.begin());
            continue;
        }
        if (input.size() < 2 || input.size() < 3u + input[1]) {
            return std::nullopt;
        }
        const auto length = static_cast<std::ptrdiff_t>(input[1]);
        Bytes body(input.begin() + 2, input.begin() + 2 + length);
        input.erase(input.begin(), input.begin() + 3 + length);
        return V1HostItem{'C', body};
    }
}

// A protocol V1 device on a scripted stream: NAK to ENQ when idle, ACK and the
// kept answer when it holds one, ACK + answer to every frame.
class V1Device {
public:
    using Reaction = std::function<void(ScriptedIoLayer& io, const Bytes& body)>;

    explicit V1Device(ScriptedIoLayer& io)
    {
        io.setResponder([this](ScriptedIoLayer& layer, const Bytes& chunk) { onWrite(layer, chunk); });
    }

    // Reactions for the next frames, in order; afterwards the default answer.
    void script(Reaction reaction)
    {
        std::lock_guard lock(mutex_);
        scripts_.push_back(std::move(reaction));
    }
    void setPlain(bool plain) { plain_ = plain; }
    // Switches to plain transfer once the host acknowledges the current answer.
    void plainAfterAck() { plainAfterAck_ = true; }
    void setSilent(bool silent) { silent_ = silent; }
    // The raw bytes the next ENQ is answered with, instead of NAK or the kept answer.
    void answerNextEnq(const Bytes& raw)
    {
        std::lock_guard lock(mutex_);
        enqAnswers_.push_back(raw);
    }
    void keepAnswer(const Bytes& body)
    {
        std::lock_guard lock(mutex_);
        pending_ = body;
    }
    std::function<Bytes(const Bytes&)> answer = okAnswer;

    std::vector<Bytes> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::string controls() const
    {
        std::lock_guard lock(mutex_);
        return controls_;
    }

private:
    void onWrite(ScriptedIoLayer& io, const Bytes& chunk)
    {
        std::unique_lock lock(mutex_);
        input_.insert(input_.end(), chunk.begin(), chunk.end());
        while (const auto item = takeV1HostItem(input_, plain_)) {
            if (plain_) {
                requests_.push_back(item->body);
                const Bytes a = answer(item->body);
                Bytes out{static_cast<uint8_t>(a.size())};
                io.feed(concat(out, a));
                continue;
            }
            if (item->kind != 'C') {
                controls_.push_back(item->kind);
                if (silent_) {
                    continue;
                }
                if (item->kind == 'E' && !enqAnswers_.empty()) {
                    io.feed(enqAnswers_.front());
                    enqAnswers_.pop_front();
                } else if (item->kind == 'E') {
                    io.feed(pending_.empty() ? Bytes{0x15} : concat(Bytes{0x06}, v1Frame(pending_)));
                } else if (item->kind == 'A') {
                    pending_.clear();
                    if (plainAfterAck_) {
                        plain_ = true;
                        plainAfterAck_ = false;
                    }
                } else if (!pending_.empty()) {
                    io.feed(concat(Bytes{0x06}, v1Frame(pending_)));
                }
                continue;
            }
            requests_.push_back(item->body);
            if (silent_) {
                continue;
            }
            if (!scripts_.empty()) {
                Reaction reaction = std::move(scripts_.front());
                scripts_.pop_front();
                lock.unlock();
                reaction(io, item->body);
                lock.lock();
                continue;
            }
            pending_ = answer(item->body);
            io.feed(concat(Bytes{0x06}, v1Frame(pending_)));
        }
    }

    mutable std::mutex mutex_;
    Bytes input_;
    Bytes pending_;
    std::deque<Reaction> scripts_;
    std::deque<Bytes> enqAnswers_;
    std::vector<Bytes> requests_;
    std::string controls_;
    bool plain_ = false;
    bool plainAfterAck_ = false;
    bool silent_ = false;
};

// A protocol V1 device that answers every ENQ and every command in the order
// they reached it, as one does that keeps what it receives while it is busy:
// an ENQ gets NAK, or the answer it still holds; a command gets its answer,
// held until the host acknowledges it; a NAK gets the held answer again. Each
// answer echoes the command's code and result 0, then the command's number
// in the order the device received the commands (1, 2, ...), so that a test
// sees whose answer a command took. Its outputs reach the host only as
// scripted: at each write of the host, the script says how many more of the
// outputs made so far arrive. Pair it with a stream that fails a read finding
// nothing (ScriptedIoLayer::setFailEmptyReads): the host then gives up on an
// answer exactly where the script leaves it nothing, without any waiting.
class InOrderV1Device {
public:
    explicit InOrderV1Device(ScriptedIoLayer& io, bool plain = false) : plain_(plain)
    {
        io.setResponder([this](ScriptedIoLayer& layer, const Bytes& chunk) { onWrite(layer, chunk); });
    }

    // How many outputs arrive at each of the host's next writes, in order;
    // after them everything arrives as soon as it is made.
    void scriptArrivals(std::vector<std::size_t> counts)
    {
        std::lock_guard lock(mutex_);
        arrivals_.assign(counts.begin(), counts.end());
    }
    std::size_t commands() const
    {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    // What the host sent, a letter each: E (ENQ), A (ACK), N (NAK), C (a command).
    std::string inputs() const
    {
        std::lock_guard lock(mutex_);
        return inputs_;
    }
    // Outputs made that have not arrived yet.
    std::size_t held() const
    {
        std::lock_guard lock(mutex_);
        return outbox_.size();
    }

private:
    static Bytes answerFor(const Bytes& request, std::size_t number)
    {
        Bytes answer(request.begin(), request.begin() + (!request.empty() && request[0] == 0xFF ? 2 : 1));
        answer.push_back(0x00);
        answer.push_back(static_cast<uint8_t>(number));
        return answer;
    }

    void onWrite(ScriptedIoLayer& io, const Bytes& chunk)
    {
        std::lock_guard lock(mutex_);
        input_.insert(input_.end(), chunk.begin(), chunk.end());
        while (const auto item = takeV1HostItem(input_, plain_)) {
            inputs_.push_back(item->kind);
            if (item->kind == 'C') {
                const Bytes a = answerFor(item->body, ++commands_);
                if (plain_) {
                    outbox_.push_back(concat(Bytes{static_cast<uint8_t>(a.size())}, a));
                } else {
                    held_ = concat(Bytes{0x06}, v1Frame(a));
                    outbox_.push_back(held_);
                }
            } else if (item->kind == 'E') {
                outbox_.push_back(held_.empty() ? Bytes{0x15} : held_);
            } else if (item->kind == 'A') {
                held_.clear();
            } else if (!held_.empty()) {
                outbox_.push_back(held_);
            }
        }
        std::size_t count = outbox_.size();
        if (!arrivals_.empty()) {
            count = std::min(count, arrivals_.front());
            arrivals_.pop_front();
        }
        Bytes arriving;
        for (std::size_t i = 0; i < count; ++i) {
            arriving.insert(arriving.end(), outbox_.front().begin(), outbox_.front().end());
            outbox_.pop_front();
        }
        if (!arriving.empty()) {
            io.feed(arriving);
        }
    }

    mutable std::mutex mutex_;
    const bool plain_;
    Bytes input_;
    Bytes held_;
    std::deque<Bytes> outbox_;
    std::deque<std::size_t> arrivals_;
    std::size_t commands_ = 0;
    std::string inputs_;
};

} // namespace prototest
