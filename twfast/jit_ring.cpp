/*
 * Maps the code ring either as one memfd mapped twice (a writable view and an executable view of
 * the same pages) or as one anonymous mapping, and flips that single mapping between writable and
 * executable around each write. mapCodeRing tries two views only when asked and falls back to one
 * mapping. ringBeginWrite and ringEndWrite must bracket every write; with two views they do
 * nothing. Every protection change goes through a replaceable function.
 */
#include "twfast/jit_ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace twfast {

namespace {

// The test's replacement for mprotect; nullptr means mprotect itself.
std::atomic<ProtectFn> protectFn{nullptr};

int protect(void* p, std::size_t n, int prot) {
    const ProtectFn fn = protectFn.load(std::memory_order_relaxed);
    return fn ? fn(p, n, prot) : mprotect(p, n, prot);
}

std::unique_ptr<CodeRing> mapDual(std::size_t size) {
#if defined(MFD_CLOEXEC)
    const int fd = memfd_create("tidewarp-code", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    std::unique_ptr<CodeRing> m(new (std::nothrow) CodeRing);
    if (m && ftruncate(fd, static_cast<off_t>(size)) == 0) {
        void* w = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // The executable view is tried only once the writable one exists; if either fails, the
        // writable view is unmapped and the result is empty, so mapCodeRing falls back to one
        // mapping.
        void* x = w == MAP_FAILED ? MAP_FAILED : mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
        if (x == MAP_FAILED) {
            if (w != MAP_FAILED) munmap(w, size);
            m.reset();
        } else {
            m->write = static_cast<std::uint8_t*>(w);
            m->exec = static_cast<std::uint8_t*>(x);
            m->size = size;
            m->dual = true;
        }
    } else {
        m.reset();
    }
    // Closed on every path; the mappings keep the pages alive without the descriptor.
    close(fd);
    return m;
#else
    (void)size;
    return nullptr;
#endif
}

std::unique_ptr<CodeRing> mapSingle(std::size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    std::unique_ptr<CodeRing> m(new (std::nothrow) CodeRing);
    if (!m) {
        munmap(p, size);
        return nullptr;
    }
    // Both pointers name the one mapping, and `writable` starts true to match PROT_READ |
    // PROT_WRITE, so the first ringBeginWrite makes no call.
    m->write = m->exec = static_cast<std::uint8_t*>(p);
    m->size = size;
    return m;
}

}  // namespace

CodeRing::~CodeRing() {
    if (write) munmap(write, size);
    // With one mapping, exec equals write and is already unmapped.
    if (dual && exec) munmap(exec, size);
}

std::unique_ptr<CodeRing> mapCodeRing(std::size_t size, JitMapping mapping) noexcept {
    std::unique_ptr<CodeRing> m = mapping == JitMapping::DualView ? mapDual(size) : nullptr;
    return m ? std::move(m) : mapSingle(size);
}

bool ringBeginWrite(CodeRing& ring) noexcept {
    if (ring.dual || ring.writable) return true;
    if (protect(ring.write, ring.size, PROT_READ | PROT_WRITE) != 0) return false;
    ring.writable = true;
    return true;
}

bool ringEndWrite(CodeRing& ring) noexcept {
    if (ring.dual) return true;
    // On refusal, `writable` stays true and `refused` is set, which jitRefused reports.
    if (protect(ring.write, ring.size, PROT_READ | PROT_EXEC) != 0) {
        ring.refused = true;
        return false;
    }
    ring.writable = false;
    return true;
}

std::size_t codePageSize() noexcept {
    static const std::size_t page = [] {
        const long n = sysconf(_SC_PAGESIZE);
        // sysconf returns -1 on failure, and 4096 is used then.
        return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
    }();
    return page;
}

void setCodeProtect(ProtectFn fn) noexcept { protectFn.store(fn, std::memory_order_relaxed); }

}  // namespace twfast
