#include "support/counting_heap.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace heap {
std::size_t in_use = 0;
std::size_t peak = 0;
}  // namespace heap

void* operator new(std::size_t size) {
    // The size is kept in front of the block, so delete knows what it frees.
    void* block = std::malloc(size + 16);
    if (!block) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    heap::in_use += size;
    heap::peak = std::max(heap::peak, heap::in_use);
    return static_cast<char*>(block) + 16;
}

void operator delete(void* p) noexcept {
    if (!p) return;
    void* block = static_cast<char*>(p) - 16;
    heap::in_use -= *static_cast<std::size_t*>(block);
    std::free(block);
}

void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
