// The replaced operator new and delete of the test program: malloc and free underneath,
// with the faults of alloc_fault.h on the enrolled threads.
#include "alloc_fault.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace qeltest {

namespace {

thread_local bool enrolled = false;
std::atomic<allocFaults> faultKind{allocFaults::none};
std::atomic<std::size_t> faultsLeft{0};
std::atomic<std::size_t> faultsMade{0};

bool failNow(bool nothrowForm) {
    if (!enrolled) return false;
    const allocFaults kind = faultKind.load(std::memory_order_relaxed);
    if (kind == allocFaults::none || (kind == allocFaults::nothrowOnly && !nothrowForm)) return false;
    std::size_t left = faultsLeft.load();
    do {
        if (left == 0) return false;
        if (left == unlimitedFaults) break;
    } while (!faultsLeft.compare_exchange_weak(left, left - 1));
    faultsMade.fetch_add(1);
    return true;
}

void* allocate(std::size_t size, std::size_t align, bool nothrowForm) {
    if (failNow(nothrowForm)) return nullptr;
    if (size == 0) size = 1;
    if (align <= alignof(std::max_align_t)) return std::malloc(size);
    void* p = nullptr;
    return ::posix_memalign(&p, align, size) == 0 ? p : nullptr;
}

void* allocateOrThrow(std::size_t size, std::size_t align) {
    void* p = allocate(size, align, false);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void enrolInAllocationFaults(bool enrol) { enrolled = enrol; }

void setAllocationFaults(allocFaults kind, std::size_t count) {
    faultKind.store(allocFaults::none);
    faultsLeft.store(count);
    faultKind.store(kind);
}

std::size_t injectedAllocationFaults() { return faultsMade.load(); }

}  // namespace qeltest

using qeltest::allocate;
using qeltest::allocateOrThrow;

void* operator new(std::size_t n) { return allocateOrThrow(n, 0); }
void* operator new[](std::size_t n) { return allocateOrThrow(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0, true); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0, true); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a), true);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
