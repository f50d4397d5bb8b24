/*
 * Implements the test stream: feed queues bytes into a deque that read_some drains, write_some
 * records each chunk and then calls the responder so it can feed an answer, and fault maps keyed
 * by operation number make chosen reads or writes misbehave. Each read and write first takes the
 * lock once to count itself and pick up its scheduled fault. It then applies that fault with the
 * lock released, since a Delay sleeps and a Close calls close(). A fault scheduled on the any-kind
 * counter wins over one on the per-kind counter for the same call.
 */
#include "toolkit/io/testing/scripted_io.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "toolkit/log/logging.hpp"

namespace ostrel::testing {

ScriptedIoLayer::ScriptedIoLayer()
    : ScriptedIoLayer((logFlags() & log_flag::noDumpMerge) == 0, (logFlags() & log_flag::trafficDump) != 0)
{
}

ScriptedIoLayer::ScriptedIoLayer(bool merge, bool dumpEnabled)
    : IoLayer(getLogger(fmt::format("ScriptedIoLayer_{}", static_cast<const void*>(this))), merge, dumpEnabled)
{
}

ScriptedIoLayer::~ScriptedIoLayer() { close(); }

void ScriptedIoLayer::feed(const Bytes& bytes)
{
    {
        std::lock_guard lock(mutex_);
        input_.insert(input_.end(), bytes.begin(), bytes.end());
    }
    // Notified after the lock is released, so a woken reader can take the mutex at once; every
    // waiting read is woken.
    arrived_.notify_all();
}

void ScriptedIoLayer::setResponder(std::function<void(ScriptedIoLayer&, const Bytes&)> responder)
{
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void ScriptedIoLayer::faultAt(Op op, std::size_t n, Fault fault)
{
    std::lock_guard lock(mutex_);
    // n counts on from the operations already done: with 3 reads done, faultAt(Read, 1, f) keys f
    // at 4, which the very next read takes. An n of 0 keys a number already passed, so it never
    // fires.
    if (op == Op::Read)
        readFaults_[reads_ + n] = fault;
    else
        writeFaults_[writesCount_ + n] = fault;
}

void ScriptedIoLayer::faultAtOperation(std::size_t n, Fault fault)
{
    std::lock_guard lock(mutex_);
    // Same numbering as faultAt, but on the counter shared by reads and writes.
    anyFaults_[ops_ + n] = fault;
}

Bytes ScriptedIoLayer::written() const
{
    std::lock_guard lock(mutex_);
    Bytes all;
    for (const auto& w : writes_)
        all.insert(all.end(), w.begin(), w.end());
    return all;
}

std::vector<Bytes> ScriptedIoLayer::writes() const
{
    std::lock_guard lock(mutex_);
    return writes_;
}

std::size_t ScriptedIoLayer::pendingInput() const
{
    std::lock_guard lock(mutex_);
    return input_.size();
}

std::size_t ScriptedIoLayer::operations() const
{
    std::lock_guard lock(mutex_);
    return ops_;
}

bool ScriptedIoLayer::takeFault(Op op, Fault& fault)
{
    // Both counters advance for every operation, faulted or not, so scheduled numbers stay lined
    // up with the calls actually made.
    ++ops_;
    auto& perKind = op == Op::Read ? readFaults_ : writeFaults_;
    const std::size_t index = op == Op::Read ? ++reads_ : ++writesCount_;
    // An any-kind fault wins; a per-kind fault keyed to the same call stays in its map unused,
    // since that index never comes round again.
    if (auto it = anyFaults_.find(ops_); it != anyFaults_.end()) {
        fault = it->second;
        anyFaults_.erase(it);
        return true;
    }
    if (auto it = perKind.find(index); it != perKind.end()) {
        fault = it->second;
        perKind.erase(it);
        return true;
    }
    return false;
}

// True when the fault decides the result outright (Fail, Nothing, Close); Short and Delay return
// false so the operation goes on. Short(2) on an 8-byte write records and reports 2 bytes.
bool ScriptedIoLayer::applyFault(const Fault& fault, std::size_t& size, int64_t& result)
{
    switch (fault.kind) {
    case Fault::Kind::Fail:
        result = -1;
        return true;
    case Fault::Kind::Nothing:
        result = 0;
        return true;
    case Fault::Kind::Short:
        size = std::min(size, fault.count);
        return false;
    case Fault::Kind::Delay:
        std::this_thread::sleep_for(std::chrono::milliseconds(fault.milliseconds));
        return false;
    case Fault::Kind::Close:
        // mutex_ is no longer held here, because the callers release it before applying the fault.
        close();
        result = -1;
        return true;
    }
    return false;
}

int64_t ScriptedIoLayer::write_some(const void* data, std::size_t size)
{
    Fault fault;
    bool faulted;
    {
        std::lock_guard lock(mutex_);
        faulted = takeFault(Op::Write, fault);
    }
    int64_t result = 0;
    if (faulted && applyFault(fault, size, result))
        return result;
    const auto* bytes = static_cast<const uint8_t*>(data);
    Bytes chunk(bytes, bytes + size);
    std::function<void(ScriptedIoLayer&, const Bytes&)> responder;
    {
        std::lock_guard lock(mutex_);
        writes_.push_back(chunk);
        // The responder is copied under the lock and called after the lock is released, so it can
        // call feed, which takes the same mutex, without deadlocking.
        responder = responder_;
    }
    if (responder)
        responder(*this, chunk);
    return static_cast<int64_t>(size);
}

int64_t ScriptedIoLayer::read_some(void* data, std::size_t size)
{
    Fault fault;
    bool faulted;
    {
        std::lock_guard lock(mutex_);
        faulted = takeFault(Op::Read, fault);
    }
    int64_t result = 0;
    if (faulted && applyFault(fault, size, result))
        return result;
    std::unique_lock lock(mutex_);
    // With failEmptyReads set, an empty queue answers -1 at once and the wait below is skipped.
    if (failEmptyReads_ && input_.empty()) {
        return -1;
    }
    // Like a real stream: wait up to the timeout for the first byte.
    arrived_.wait_for(lock, std::chrono::milliseconds(boundedWait(timeout())), [this] { return !input_.empty(); });
    // A wait that times out leaves the queue empty, so count is 0 and the read returns 0.
    // Otherwise it takes up to size bytes: 5 queued with size 3 returns 3 and leaves 2.
    const std::size_t count = std::min(size, input_.size());
    auto* bytes = static_cast<uint8_t*>(data);
    std::copy_n(input_.begin(), count, bytes);
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(count));
    return static_cast<int64_t>(count);
}

void ScriptedIoLayer::setFailEmptyReads(bool fail)
{
    std::lock_guard lock(mutex_);
    failEmptyReads_ = fail;
}

bool ScriptedIoLayer::open_impl()
{
    // Counts every open attempt, whether it succeeds or not; the answer is whatever setOpenResult
    // last set.
    ++opens_;
    return openResult_;
}

void ScriptedIoLayer::close_impl() { ++closes_; }

bool ScriptedIoLayer::clear_impl()
{
    std::lock_guard lock(mutex_);
    // Only queued input is dropped; recorded writes, counters and scheduled faults are kept.
    input_.clear();
    return true;
}

} // namespace ostrel::testing
