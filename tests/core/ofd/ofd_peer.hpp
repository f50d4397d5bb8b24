#pragma once

// A fiscal data operator's server for the tests, on 127.0.0.1: it accepts one
// connection per cycle, reads exactly the fiscal storage's message (a 30-byte
// header whose bytes 24 and 25 hold the body length, then the body) and
// answers as the test scripted it. Every wait is bounded.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/toolkit/io_streams/local_peer.hpp"

namespace ofdtest {

using Bytes = std::vector<uint8_t>;

// An operator's reply with a body of `bodyLength` bytes, declaring `declared`.
inline Bytes reply(std::size_t bodyLength, std::size_t declared)
{
    Bytes out;
    for (int i = 0; i < 24; ++i) {
        out.push_back(static_cast<uint8_t>(0xA0 + i));
    }
    out.push_back(static_cast<uint8_t>(declared & 0xFF));
    out.push_back(static_cast<uint8_t>((declared >> 8) & 0xFF));
    out.insert(out.end(), {0x01, 0x02, 0x03, 0x04});
    for (std::size_t i = 0; i < bodyLength; ++i) {
        out.push_back(static_cast<uint8_t>(i * 7 + 1));
    }
    return out;
}

inline Bytes reply(std::size_t bodyLength) { return reply(bodyLength, bodyLength); }

struct Answer {
    enum class Kind {
        Send,        // the bytes, in the given segments, then close
        CloseAtOnce, // close without answering
        Silent,      // hold the connection open, answer nothing, until `holdMs`
    };
    Kind kind = Kind::Send;
    Bytes bytes;
    std::vector<std::size_t> segments; // sizes of the pieces sent apart; empty: all at once
    int holdMs = 0;

    static Answer send(Bytes bytes, std::vector<std::size_t> segments = {})
    {
        return {Kind::Send, std::move(bytes), std::move(segments), 0};
    }
    static Answer closeAtOnce() { return {Kind::CloseAtOnce, {}, {}, 0}; }
    static Answer silent(int holdMs) { return {Kind::Silent, {}, {}, holdMs}; }
};

class OfdPeer {
public:
    OfdPeer() : thread_([this] { serve(); }) {}
    ~OfdPeer()
    {
        stop_ = true;
        thread_.join();
    }
    OfdPeer(const OfdPeer&) = delete;
    OfdPeer& operator=(const OfdPeer&) = delete;

    uint16_t port() const { return listener_.port(); }

    // Answers for the next connections in turn; without one, a reply of 16 bytes.
    void script(Answer answer)
    {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    std::vector<Bytes> messages() const
    {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<Bytes> replies() const
    {
        std::lock_guard lock(mutex_);
        return replies_;
    }
    std::size_t connections() const { return connections_.load(); }

private:
    void serve()
    {
        while (!stop_) {
            const iotest::SocketHandle fd = listener_.accept(50);
            if (fd == iotest::noSocket) {
                continue;
            }
            ++connections_;
            handle(fd);
            iotest::closeSocket(fd);
        }
    }

    void handle(iotest::SocketHandle fd)
    {
        Bytes message = iotest::readFor(fd, 30, 3000);
        if (message.size() == 30) {
            const std::size_t body = message[24] | (std::size_t{message[25]} << 8);
            const Bytes rest = iotest::readFor(fd, body, 3000);
            message.insert(message.end(), rest.begin(), rest.end());
        }
        Answer answer = Answer::send(reply(16));
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(message);
            if (!answers_.empty()) {
                answer = std::move(answers_.front());
                answers_.pop_front();
            }
        }
        switch (answer.kind) {
        case Answer::Kind::CloseAtOnce:
            return;
        case Answer::Kind::Silent: {
            const auto until = iotest::Clock::now() + std::chrono::milliseconds(answer.holdMs);
            while (!stop_ && iotest::Clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return;
        }
        case Answer::Kind::Send: {
            std::size_t at = 0;
            for (std::size_t size : answer.segments) {
                const std::size_t n = std::min(size, answer.bytes.size() - at);
                iotest::sendAll(fd, Bytes(answer.bytes.begin() + at, answer.bytes.begin() + at + n));
                at += n;
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            iotest::sendAll(fd, Bytes(answer.bytes.begin() + at, answer.bytes.end()));
            std::lock_guard lock(mutex_);
            replies_.push_back(answer.bytes);
            return;
        }
        }
    }

    iotest::Listener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> connections_{0};
    mutable std::mutex mutex_;
    std::deque<Answer> answers_;
    std::vector<Bytes> messages_;
    std::vector<Bytes> replies_;
    std::thread thread_;
};

} // namespace ofdtest
