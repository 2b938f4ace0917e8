// Heap accounting for the benchmarks, through the global allocation
// functions that linking counting_heap.cpp puts in place: the bytes in use
// now and the most ever in use since the last reset. The benchmarks allocate
// from one thread at a time, so plain counters do.
#pragma once

#include <cstddef>

namespace heap {

extern std::size_t in_use;
extern std::size_t peak;

inline void reset_peak() {
    peak = in_use;
}

}  // namespace heap
