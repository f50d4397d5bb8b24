#pragma once

// A byte stream for tests: reads take bytes that the test (or a responder)
// queued, writes are recorded, and any operation can be made to fail, come up
// short, move nothing or be delayed. Linked by tests only.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "toolkit/io/io_layer.hpp"

namespace ostrel::testing {

using Bytes = std::vector<uint8_t>;

struct Fault {
    enum class Kind {
        Fail,    // the operation answers -1
        Nothing, // the operation answers 0 at once
        Short,   // at most `count` bytes move
        Delay,   // sleep `milliseconds`, then run normally
        Close,   // the stream closes itself and answers -1
    };
    Kind kind = Kind::Fail;
    std::size_t count = 0;
    int64_t milliseconds = 0;

    static Fault fail() { return {Kind::Fail}; }
    static Fault nothing() { return {Kind::Nothing}; }
    static Fault shortTransfer(std::size_t count) { return {Kind::Short, count}; }
    static Fault delay(int64_t milliseconds) { return {Kind::Delay, 0, milliseconds}; }
    static Fault close() { return {Kind::Close}; }
};

class ScriptedIoLayer : public IoLayer {
public:
    enum class Op { Read, Write };

    // merge/dump follow the log flags unless given.
    ScriptedIoLayer();
    ScriptedIoLayer(bool merge, bool dumpEnabled);
    ~ScriptedIoLayer() override;

    // Bytes the next reads return (thread-safe; wakes a waiting read).
    void feed(const Bytes& bytes);
    // Called after every successful write with the bytes written, under no lock:
    // typically feeds the device's answer.
    void setResponder(std::function<void(ScriptedIoLayer&, const Bytes&)> responder);

    // Fault for the n-th (1-based) operation of that kind from now on.
    void faultAt(Op op, std::size_t n, Fault fault);
    // Fault for the n-th (1-based) operation of any kind from now on.
    void faultAtOperation(std::size_t n, Fault fault);

    void setOpenResult(bool result) { openResult_ = result; }
    // A read that finds nothing to take fails at once (-1) instead of waiting
    // for its timeout: it stands in for a wait that ran out, so that a test
    // decides where an exchange gives up without waiting on the clock.
    void setFailEmptyReads(bool fail);
    void setPlainTransferSupported(bool supported) { plainTransfer_ = supported; }

    // Everything written so far, as one byte string and per write call.
    Bytes written() const;
    std::vector<Bytes> writes() const;
    std::size_t pendingInput() const;
    int opens() const { return opens_; }
    int closes() const { return closes_; }
    std::size_t operations() const;

    bool isPlainTransferSupported() const override { return plainTransfer_; }
    int64_t write_some(const void* data, std::size_t size) override;
    int64_t read_some(void* data, std::size_t size) override;
    using IoLayer::read_some;
    using IoLayer::write_some;

protected:
    bool open_impl() override;
    void close_impl() override;
    bool clear_impl() override;

private:
    // The fault for the operation about to run, if any (lock held).
    bool takeFault(Op op, Fault& fault);
    bool applyFault(const Fault& fault, std::size_t& size, int64_t& result);

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<uint8_t> input_;
    std::vector<Bytes> writes_;
    std::function<void(ScriptedIoLayer&, const Bytes&)> responder_;
    std::map<std::size_t, Fault> readFaults_, writeFaults_, anyFaults_;
    std::size_t reads_ = 0, writesCount_ = 0, ops_ = 0;
    bool openResult_ = true;
    bool failEmptyReads_ = false;
    bool plainTransfer_ = false;
    int opens_ = 0, closes_ = 0;
};

} // namespace ostrel::testing
