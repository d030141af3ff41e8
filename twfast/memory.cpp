#include "twfast/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace twfast {

namespace {
constexpr std::size_t hugePage = std::size_t{2} << 20;
}

MappedBuffer MappedBuffer::allocate(std::size_t bytes) noexcept {
    MappedBuffer b;
    if (bytes == 0) return b;
    const std::size_t size = (bytes + hugePage - 1) & ~(hugePage - 1);
#ifdef MAP_HUGETLB
    // Huge pages reserved by the administrator (vm.nr_hugepages) first: taken at mmap time
    // or refused there, never short later. Most systems reserve none, and the call fails.
    if (void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
        p != MAP_FAILED) {
        b.data_ = p;
        b.size_ = size;
        return b;
    }
#endif
    // Map one huge page more than needed and trim both ends to a 2 MiB boundary.
    const std::size_t span = size + hugePage;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return b;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + hugePage - 1) & ~(std::uintptr_t{hugePage} - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t end = start + span;
    if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // advisory; failure is harmless
#endif
    b.data_ = reinterpret_cast<void*>(aligned);
    b.size_ = size;
    return b;
}

void MappedBuffer::release() noexcept {
    if (data_) munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace twfast
