#pragma once

// The host's memory manager as a test wants it: every block recorded and
// poison-filled, an allocation refused on cue, misuse noted, and whatever is
// left freed at the end.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "harness/platform_abi.hpp"

namespace addinharness {

class TrackingMemoryManager {
public:
    // Byte a new block is filled with before the add-in writes into it, and the
    // byte a freed block is overwritten with.
    static constexpr unsigned char freshByte = 0xCD;
    static constexpr unsigned char freedByte = 0xDD;

    TrackingMemoryManager();
    ~TrackingMemoryManager();
    TrackingMemoryManager(const TrackingMemoryManager&) = delete;
    TrackingMemoryManager& operator=(const TrackingMemoryManager&) = delete;

    // The object handed to the component's setMemManager.
    void* hostInterface() { return &face_; }

    // Refuses the n-th allocation from now (1: the next one), once.
    void refuseAllocation(std::size_t n = 1);
    // Refuses every allocation while on.
    void refuseAll(bool on);
    // Called inside every AllocMemory, before it answers, with the size asked for.
    void setAllocationHook(std::function<void(std::size_t bytes)> hook);

    // Whether `block` is a live block of this manager, and its size.
    bool owns(const void* block) const;
    std::size_t blockSize(const void* block) const;
    // Frees a block as the host does once it has read it.
    void release(void* block);

    std::size_t liveBlocks() const;
    std::size_t allocations() const;
    std::size_t refusals() const;
    // Misuse seen: a free of memory this manager never gave, a destructor called.
    std::vector<std::string> problems() const;
    // Frees every live block; answers how many there were.
    std::size_t freeAll();

private:
    struct Face {
        const void* const* table;
        TrackingMemoryManager* owner;
    };

    static bool allocThunk(void* self, void** memory, unsigned long bytes);
    static void freeThunk(void* self, void** memory);
    static void* destructorThunk(void* self);
    bool allocate(void** memory, unsigned long bytes);
    void free(void** memory);
    void note(std::string problem);

    Face face_;
    mutable std::mutex mutex_;
    std::map<const void*, std::size_t> blocks_;
    std::size_t allocations_ = 0;
    std::size_t refusals_ = 0;
    std::size_t refuseCountdown_ = 0;
    bool refuseAll_ = false;
    std::function<void(std::size_t)> hook_;
    std::vector<std::string> problems_;
};

} // namespace addinharness
