#pragma once

// A program linked with quenor_bench_allocations counts every operator new of
// each thread. The simulator runs in a thread of its own in the benchmarks, so
// the count of the benchmark's thread is the driver's alone.

#include <cstdint>

namespace quenor::bench {

// Allocations made by the calling thread so far.
uint64_t threadAllocations();

} // namespace quenor::bench
