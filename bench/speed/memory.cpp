/*
 * Counts allocations by defining malloc, calloc and realloc in the program; they bump a
 * thread-local counter while counting is on and forward to the C library's own functions. Beside
 * this, it reads /proc text files for resident size and per-mapping huge pages, and prints the
 * set-up and memory sections. reportSetUp leaves the dataset built that the later height-300
 * figures use.
 */
#include "memory.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "twfast/dataset.h"
#include "twfast/jit.h"
#include "twfast/testing.h"

// ---- allocation counting: a hash must allocate nothing ----------------------------------

namespace {
// Thread-local, so allocations made by other threads never reach this thread's count.
thread_local bool countAllocs = false;
thread_local std::uint64_t allocs = 0;
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
// The C library's own allocator, under the names it exports beside malloc.
void* __libc_malloc(std::size_t);               // NOLINT(bugprone-reserved-identifier,readability-identifier-naming)
void* __libc_calloc(std::size_t, std::size_t);  // NOLINT(bugprone-reserved-identifier,readability-identifier-naming)
void* __libc_realloc(void*, std::size_t);       // NOLINT(bugprone-reserved-identifier,readability-identifier-naming)
// Forwarding to __libc_malloc, not malloc, keeps the override from calling itself; free is not
// replaced, so frees are not counted.
void* malloc(std::size_t n) {
    if (countAllocs) ++allocs;
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    if (countAllocs) ++allocs;
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    if (countAllocs) ++allocs;
    return __libc_realloc(p, n);
}
}
#endif

namespace speed {

using namespace twfast;

// Zeroed before counting is switched on, so the count starts from nothing.
void startCountingAllocs() {
    allocs = 0;
    countAllocs = true;
}

std::uint64_t stopCountingAllocs() {
    countAllocs = false;
    return allocs;
}

std::string firstLineWith(const char* file, const char* key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return line;
    return "";
}

std::string readFile(const char* file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

long rssKiB() {
    const std::string l = firstLineWith("/proc/self/status", "VmRSS:");
    // Skips the six characters of "VmRSS:"; atol passes the blanks and stops at " kB".
    return l.empty() ? -1 : std::atol(l.c_str() + 6);
}

// AnonHugePages of the mapping that holds `p`, in KiB (-1 when not found).
long hugePagesAt(const void* p) {
    std::ifstream in("/proc/self/smaps");
    std::string line;
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    bool inside = false;
    while (std::getline(in, line)) {
        unsigned long lo = 0, hi = 0;
        // Only mapping header lines, whose start address is at most 16 hex digits before the dash,
        // parse as two numbers; they decide whether the lines that follow describe the mapping
        // holding `p`.
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find('-') < 16) {
            inside = addr >= lo && addr < hi;
            continue;
        }
        // The first AnonHugePages line inside the matching mapping wins; 14 is the length of its
        // label.
        if (inside && line.rfind("AnonHugePages:", 0) == 0) return std::atol(line.c_str() + 14);
    }
    return -1;
}

bool reportSetUp(const Setup& best) {
    std::printf("set-up\n");
    select(best);
    std::vector<double> ds;
    std::array<std::uint8_t, 16> key{};
    for (int r = 0; r < std::min(rounds, 5); ++r) {
        // Gives each of the at most five builds a different key.
        key[0] = static_cast<std::uint8_t>(0xA0 + r);
        const double t0 = nowNs();
        auto d = makeDataset(key);
        ds.push_back(nowNs() - t0);
        // Checked after the timing, so a failed build returns false before any line of the section
        // is printed.
        if (!d) {
            std::printf("  dataset: out of memory\n");
            return false;
        }
    }
    std::sort(ds.begin(), ds.end());
    std::vector<double> nv;
    for (int r = 0; r < 50; ++r) {
        std::vector<std::uint8_t> seed = benchSeed;
        seed[0] = static_cast<std::uint8_t>(r);
        const double t0 = nowNs();
        auto vm = NewVM(DeriveParams(seed), chosen);
        nv.push_back(nowNs() - t0);
    }
    std::sort(nv.begin(), nv.end());
    // The dataset's pages as a VM that stores it holds them, whatever mode `best` has.
    select({best.Aes, best.Exec, DatasetMode::Stored, best.Scratch});
    auto vm = NewVM(DeriveParams(benchSeed), chosen);
    select(best);
    // Hashing at height 300 makes the VM use its dataset before the huge pages of its mapping are
    // read.
    vm->Hash(headerFor(0), 300);
    const long huge = core(*vm).dataset ? hugePagesAt(core(*vm).dataset->words()) : -1;
    std::printf("  dataset build: %.0f ms (median %.0f)   %s (target < 1000 ms)\n", ds.front() / 1e6,
                ds[ds.size() / 2] / 1e6, verdict(ds.front() < 1e9));
    std::printf("  dataset huge pages: %ld KiB of 65536 KiB\n", huge);
    std::printf("  NewVM for a new seed: %.2f ms (median %.2f)   %s (target < 5 ms)\n", nv.front() / 1e6,
                nv[nv.size() / 2] / 1e6, verdict(nv[nv.size() / 2] < 5e6));
    std::printf("\n");
    return true;
}

void reportMemory(const Setup& best) {
    std::printf("memory and allocation per worker (%s)\n", setupName(best).c_str());
    select(best);
    const long before = rssKiB();
    auto vm = NewVM(DeriveParams(benchSeed), chosen);
    auto header = headerFor(0);
    vm->Hash(header, 300);  // stored, the dataset is shared and already built above
    const long afterOne = rssKiB();
    startCountingAllocs();
    for (std::uint64_t k = 0; k < 200; ++k) {
        // Writes k into the nonce bytes in host byte order so that every hash has a different
        // header; odd k hash at height 100, even k at 300.
        std::memcpy(&header[116], &k, 8);
        vm->Hash(header, k % 2 ? 100 : 300);
    }
    const std::uint64_t made = stopCountingAllocs();
    const long afterMany = rssKiB();
    std::printf("  scratchpad %zu KiB, compiled code %zu KiB a program (round a ring of 192 KiB), program %zu B +"
                " counters %zu B; templates shared by all VMs %zu KiB\n",
                ScratchBytes / 1024, (jitCodeBytes(core(*vm).jit).size() + 1023) / 1024, core(*vm).prog().size_bytes(),
                core(*vm).taken().size(), (jitSharedBytes() + 1023) / 1024);
    std::printf("  resident growth: %ld KiB for a new VM and its first hash, %ld KiB over 200 more hashes\n",
                afterOne - before, afterMany - afterOne);
    std::printf("  allocations in 200 hashes: %llu\n", static_cast<unsigned long long>(made));
    std::printf("\n");
}

}  // namespace speed
