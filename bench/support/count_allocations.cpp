/*
 * Replaces the program's global operator new and delete so that every allocation through them
 * increments a counter kept per thread, which threadAllocations reads back. The plain and nothrow
 * forms share allocate, and the aligned forms use aligned_alloc. Every delete releases with free,
 * which fits memory from both malloc and aligned_alloc. Because the counter is thread_local,
 * allocations made by other threads never appear in it.
 */
#include "bench/support/count_allocations.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local uint64_t allocations = 0;

// A request is counted even when it fails. A zero-size request gets 1 byte, so new still returns a
// usable, non-null pointer.
void* allocate(std::size_t size)
{
    ++allocations;
    if (size == 0) {
        size = 1;
    }
    if (void* p = std::malloc(size)) {
        return p;
    }
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment)
{
    ++allocations;
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants the size to be a multiple of the alignment: 10 bytes at alignment 16
    // become 16, and 0 becomes 0 and is then raised to one alignment.
    size = (size + align - 1) / align * align;
    if (size == 0) {
        size = align;
    }
    if (void* p = std::aligned_alloc(align, size)) {
        return p;
    }
    throw std::bad_alloc();
}

} // namespace

uint64_t quenor::bench::threadAllocations() { return allocations; }

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
// The nothrow forms turn the bad_alloc thrown by allocate into nullptr.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
