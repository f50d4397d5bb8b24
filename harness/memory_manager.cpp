/*
 * Gives the add-in an object shaped like the platform's memory manager: a pointer to a static
 * table of plain functions, followed by a pointer back to the TrackingMemoryManager. Each slot
 * function casts the object it receives to Face, follows owner, and forwards to allocate, free or
 * note, which do their work under mutex_. Every block handed out is recorded in blocks_ with its
 * size and filled with freshByte; on free it is overwritten with freedByte before release. Misuse
 * is appended to problems_ rather than acted on, and freeAll, also run by the destructor, releases
 * whatever the add-in left.
 */
#include "harness/memory_manager.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

namespace addinharness {

namespace {

using Slot = const void*;

// The table the add-in finds behind the host's manager, laid out as the platform
// lays out IMemoryManager: destructor slot(s), AllocMemory, FreeMemory.
template <class Alloc, class Free, class Destroy>
std::array<Slot, abi::memory_manager::slotCount> makeTable(Alloc alloc, Free free, Destroy destroy)
{
    std::array<Slot, abi::memory_manager::slotCount> table{};
    // Every destructor slot points at the same thunk, so a call through either of the two Itanium
    // slots lands in destructorThunk.
    for (std::size_t i = 0; i < abi::destructorSlots; ++i) {
        table[i] = reinterpret_cast<Slot>(destroy);
    }
    table[abi::memory_manager::AllocMemory] = reinterpret_cast<Slot>(alloc);
    table[abi::memory_manager::FreeMemory] = reinterpret_cast<Slot>(free);
    return table;
}

} // namespace

TrackingMemoryManager::TrackingMemoryManager()
{
    // Function-local static: one table is built on first construction and shared by every manager,
    // since it holds only plain functions and each instance is told apart by face_.owner.
    static const auto table = makeTable(&allocThunk, &freeThunk, &destructorThunk);
    // face_ starts with the table pointer, so the address hostInterface returns looks to the
    // add-in like an object whose first word is its table; owner lets the thunks find this
    // instance.
    face_ = {table.data(), this};
}

TrackingMemoryManager::~TrackingMemoryManager() { freeAll(); }

bool TrackingMemoryManager::allocThunk(void* self, void** memory, unsigned long bytes)
{
    // self is &face_ because the table's functions receive the object first; the cast is only
    // valid for pointers obtained from hostInterface.
    return static_cast<Face*>(self)->owner->allocate(memory, bytes);
}

void TrackingMemoryManager::freeThunk(void* self, void** memory) { static_cast<Face*>(self)->owner->free(memory); }

void* TrackingMemoryManager::destructorThunk(void* self)
{
    static_cast<Face*>(self)->owner->note("the add-in called the destructor of the host's memory manager");
    // Returns self without destroying anything, so the manager stays usable and the call is only
    // recorded.
    return self;
}

bool TrackingMemoryManager::allocate(void** memory, unsigned long bytes)
{
    // The hook is copied under the lock and called outside it, so a hook that calls back into this
    // manager (liveBlocks, refuseAll) does not block on mutex_.
    std::function<void(std::size_t)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = hook_;
    }
    if (hook) {
        hook(bytes);
    }
    std::lock_guard lock(mutex_);
    // Every call counts as an allocation, including refused ones and those with a null target.
    ++allocations_;
    if (memory == nullptr) {
        problems_.emplace_back("AllocMemory with a null target");
        return false;
    }
    // The countdown fires once: after refuseAllocation(2) the first call takes it from 2 to 1 and
    // succeeds, the second from 1 to 0 and is refused, and later calls see 0 and skip the
    // decrement. While refuseAll_ is on, the || short-circuits and the countdown does not advance.
    const bool refuse = refuseAll_ || (refuseCountdown_ > 0 && --refuseCountdown_ == 0);
    // A zero-byte request is refused and counted as a refusal rather than given a block.
    if (refuse || bytes == 0) {
        ++refusals_;
        return false;
    }
    void* block = std::malloc(bytes);
    if (block == nullptr) {
        ++refusals_;
        return false;
    }
    std::memset(block, freshByte, bytes);
    blocks_[block] = bytes;
    *memory = block;
    return true;
}

void TrackingMemoryManager::free(void** memory)
{
    std::lock_guard lock(mutex_);
    // Neither case touches blocks_; the problem is recorded and nothing is freed.
    if (memory == nullptr || *memory == nullptr) {
        problems_.emplace_back("FreeMemory of nothing");
        return;
    }
    const auto found = blocks_.find(*memory);
    if (found == blocks_.end()) {
        problems_.emplace_back("FreeMemory of a block this manager did not give");
        return;
    }
    // The size recorded at allocation bounds the overwrite.
    std::memset(*memory, freedByte, found->second);
    std::free(*memory);
    blocks_.erase(found);
    *memory = nullptr;
}

void TrackingMemoryManager::note(std::string problem)
{
    std::lock_guard lock(mutex_);
    problems_.push_back(std::move(problem));
}

void TrackingMemoryManager::refuseAllocation(std::size_t n)
{
    std::lock_guard lock(mutex_);
    refuseCountdown_ = n;
}

void TrackingMemoryManager::refuseAll(bool on)
{
    std::lock_guard lock(mutex_);
    refuseAll_ = on;
}

void TrackingMemoryManager::setAllocationHook(std::function<void(std::size_t)> hook)
{
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

bool TrackingMemoryManager::owns(const void* block) const
{
    std::lock_guard lock(mutex_);
    return blocks_.count(block) != 0;
}

std::size_t TrackingMemoryManager::blockSize(const void* block) const
{
    std::lock_guard lock(mutex_);
    const auto found = blocks_.find(block);
    return found == blocks_.end() ? 0 : found->second;
}

void TrackingMemoryManager::release(void* block)
{
    void* pointer = block;
    // A local copy is passed so free's nulling of the pointer does not reach the caller; an
    // unknown block is noted as a problem just as for the add-in.
    free(&pointer);
}

std::size_t TrackingMemoryManager::liveBlocks() const
{
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

std::size_t TrackingMemoryManager::allocations() const
{
    std::lock_guard lock(mutex_);
    return allocations_;
}

std::size_t TrackingMemoryManager::refusals() const
{
    std::lock_guard lock(mutex_);
    return refusals_;
}

std::vector<std::string> TrackingMemoryManager::problems() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller reads it without holding the lock.
    return problems_;
}

std::size_t TrackingMemoryManager::freeAll()
{
    std::lock_guard lock(mutex_);
    const std::size_t count = blocks_.size();
    // Each remaining block is poisoned as free does before it is released; map keys are const,
    // hence the const_cast.
    for (auto& [block, size] : blocks_) {
        std::memset(const_cast<void*>(block), freedByte, size);
        std::free(const_cast<void*>(block));
    }
    blocks_.clear();
    // A second call answers 0, since blocks_ was cleared.
    return count;
}

} // namespace addinharness
