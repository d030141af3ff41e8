/*
 * Holds the process-wide settings every figure reads (rounds, seconds, the sink and the chosen VM
 * options) and the timing routines built on them. measure times any call in rounds and keeps the
 * fastest and the middle round. measureFloor and measureFloorAll time F with a hand-written AES
 * loop for each x86 path, or with a VM's fill where no loop exists. select must run before NewVM
 * for a VM to get a setup's options, and ShortRounds caps rounds and seconds for as long as it
 * lives.
 */
#include "measure.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "twfast/aes.h"
#include "twfast/hash.h"
#include "twfast/testing.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace speed {

using namespace twfast;

// Every VM here derives its parameters from this seed; only reportSetUp varies its first byte, to
// time NewVM on new seeds.
const std::vector<std::uint8_t> benchSeed = {0x3f, 0x1c, 0x0a, 0x9d, 0x5e, 0x7b, 0x28, 0x46, 0xc0, 0xff, 0xee,
                                             0x11, 0xd0, 0x0d, 0xfe, 0xed, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                                             0xcd, 0xef, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

int rounds = 7;
double seconds = 0.6;
// Each measured result is added in here, and because the variable is volatile the compiler cannot
// drop the work that produced it.
volatile std::uint64_t sink = 0;
// Holds default options until select writes its four fields; floorCopy's fallback and every NewVM
// read it.
VMOptions chosen;

// Only differences of this value mean anything, since the steady clock's epoch is unspecified.
double nowNs() { return std::chrono::duration<double, std::nano>(Clock::now().time_since_epoch()).count(); }

// Counts the CPU time of every thread in the process, so with N threads busy it grows by about N
// seconds per wall second.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Each round calls fn in groups of four until `secs` have passed, so the clock is read once per
// four calls; the per-call time is the elapsed time over the calls made. The rounds are sorted:
// front is the best and index size/2 the median, e.g. the 4th fastest of 7.
Figure measure(const std::function<void()>& fn, double secs) {
    std::vector<double> per;
    for (int r = 0; r < rounds; ++r) {
        std::uint64_t n = 0;
        const double t0 = nowNs();
        double t1 = t0;
        do {
            // A round always makes at least four calls, even when one call alone outlasts `secs`.
            for (int k = 0; k < 4; ++k) fn();
            n += 4;
            t1 = nowNs();
        } while (t1 - t0 < secs * 1e9);
        per.push_back((t1 - t0) / static_cast<double>(n));
    }
    std::sort(per.begin(), per.end());
    return {per.front(), per[per.size() / 2]};
}

namespace {

// ---- F: the fill's AES work alone ------------------------------------------------------

constexpr std::size_t fillBlocks = scratchWords / 2;  // 131,072

#if defined(__x86_64__)
// Encrypts 8 independent blocks per iteration so the AES unit's latency overlaps, 16,384
// iterations for 131,072 blocks; block counters run 0, 2, 4, ... in the low qword with 7 above.
// The aligned load needs the schedule 16-byte aligned.
__attribute__((target("aes,sse2"))) std::uint64_t aesFloorAesNi(const Aes128& c) {
    __m128i k[11];
    for (int i = 0; i < 11; ++i) k[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(c.schedule.data() + 16 * i));
    __m128i acc = _mm_setzero_si128();
    for (std::size_t i = 0; i < fillBlocks; i += 8) {
        __m128i b[8];
        for (int j = 0; j < 8; ++j)
            b[j] = _mm_xor_si128(_mm_set_epi64x(7, static_cast<long long>(2 * i) + 2 * j), k[0]);
        for (int r = 1; r < 10; ++r)
            for (int j = 0; j < 8; ++j) b[j] = _mm_aesenc_si128(b[j], k[r]);
        for (int j = 0; j < 8; ++j) acc = _mm_xor_si128(acc, _mm_aesenclast_si128(b[j], k[10]));
    }
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc));
}

// Two blocks per register with the round key broadcast to both lanes, so 8 registers cover 16
// blocks: lane 0 takes counters 0, 4, 8, ... and lane 1 takes 2, 6, 10, .... That is the same set
// of blocks as the AES-NI loop, and XORing the two low qwords gives the same fold.
__attribute__((target("aes,vaes,avx2"))) std::uint64_t aesFloorVaes256(const Aes128& c) {
    __m256i k[11];
    for (int i = 0; i < 11; ++i)
        k[i] =
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.schedule.data() + 16 * i)));
    __m256i acc = _mm256_setzero_si256();
    const __m256i step = _mm256_set_epi64x(0, 4, 0, 4);
    __m256i ctr = _mm256_set_epi64x(7, 2, 7, 0);
    for (std::size_t i = 0; i < fillBlocks; i += 16) {
        __m256i b[8];
        for (int j = 0; j < 8; ++j) {
            b[j] = _mm256_xor_si256(ctr, k[0]);
            ctr = _mm256_add_epi64(ctr, step);
        }
        for (int r = 1; r < 10; ++r)
            for (int j = 0; j < 8; ++j) b[j] = _mm256_aesenc_epi128(b[j], k[r]);
        for (int j = 0; j < 8; ++j) acc = _mm256_xor_si256(acc, _mm256_aesenclast_epi128(b[j], k[10]));
    }
    return static_cast<std::uint64_t>(_mm256_extract_epi64(acc, 0) ^ _mm256_extract_epi64(acc, 2));
}

// Four blocks per register, counters starting 0, 2, 4, 6 and each stepping by 8, 32 blocks per
// iteration; a full mask broadcasts the round key to all four lanes.
__attribute__((target("aes,vaes,avx512f"))) std::uint64_t aesFloorVaes512(const Aes128& c) {
    __m512i k[11];
    for (int i = 0; i < 11; ++i)
        k[i] = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_load_si128(
                                                        reinterpret_cast<const __m128i*>(c.schedule.data() + 16 * i)));
    __m512i acc = _mm512_setzero_si512();
    const __m512i step = _mm512_set_epi64(0, 8, 0, 8, 0, 8, 0, 8);
    __m512i ctr = _mm512_set_epi64(7, 6, 7, 4, 7, 2, 7, 0);
    for (std::size_t i = 0; i < fillBlocks; i += 32) {
        __m512i b[8];
        for (int j = 0; j < 8; ++j) {
            b[j] = _mm512_xor_si512(ctr, k[0]);
            ctr = _mm512_add_epi64(ctr, step);
        }
        for (int r = 1; r < 10; ++r)
            for (int j = 0; j < 8; ++j) b[j] = _mm512_aesenc_epi128(b[j], k[r]);
        for (int j = 0; j < 8; ++j) acc = _mm512_xor_si512(acc, _mm512_aesenclast_epi128(b[j], k[10]));
    }
    alignas(64) std::uint64_t lanes[8];
    _mm512_store_si512(lanes, acc);
    return lanes[0] ^ lanes[3] ^ lanes[7];
}
#endif

using FloorLoop = std::uint64_t (*)(const Aes128&);

// The AES loop of F on `path`; none on a path without one of its own here.
FloorLoop floorLoop(AesPath path) {
#if defined(__x86_64__)
    if (path == AesPath::AesNi) return aesFloorAesNi;
    if (path == AesPath::Vaes256) return aesFloorVaes256;
    if (path == AesPath::Vaes512) return aesFloorVaes512;
#endif
    (void)path;
    // Portable and any non-x86 build land here, and measureFloor skips those paths.
    return nullptr;
}

// One copy of F's work with a state of its own, each call returning what it folded: the
// AES loop of `path` on a cipher of its own, or, where `path` has none, the fill of a VM
// of its own made with the options chosen.
std::function<std::uint64_t()> floorCopy(AesPath path) {
    static constexpr std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Each floorCopy gets its own cipher, so the threads of measureFloorAll share no state; the
    // shared_ptr keeps it alive inside the copyable std::function.
    auto c = std::make_shared<Aes128>();
    if (const FloorLoop loop = floorLoop(path); loop && aesSetKey(*c, key, path)) return [c, loop] { return loop(*c); };
    // Reached when the path has no loop or aesSetKey fails; this VM uses `chosen`, not `path`.
    std::shared_ptr<VM> vm = NewVM(DeriveParams(benchSeed), chosen);
    return [vm] {
        // Every call refills from the same default digest and so repeats the same work; returning
        // a word of the scratchpad keeps the fill from being discarded.
        core(*vm).fillScratch(Digest{});
        return core(*vm).scratch()[0];
    };
}

}  // namespace

Floor measureFloor() {
    // 1e300 is a sentinel that any measured path replaces.
    Floor best{1e300, AesPath::Portable};
    for (AesPath p : AvailableAesPaths()) {
        if (!floorLoop(p)) continue;
        const auto copy = floorCopy(p);
        const Figure f = measure([&] { sink = sink + copy(); });
        std::printf("  %-8s %8.1f us  (median %.1f)\n", std::string(AesPathName(p)).c_str(), f.Best / 1e3,
                    f.Median / 1e3);
        if (f.Best < best.Ns) best = {f.Best, p};
    }
    if (best.Ns == 1e300) {  // no x86 hardware path: the fill of the chosen path (armv8, portable) stands in
        const auto copy = floorCopy(chosen.Aes);
        best = {measure([&] { sink = sink + copy(); }).Best, chosen.Aes};
    }
    return best;
}

FloorAll measureFloorAll(const Floor& floor, unsigned cpus) {
    std::vector<std::function<std::uint64_t()>> copies;
    // All copies are built before any thread starts, so set-up stays out of the timed window.
    for (unsigned t = 0; t < cpus; ++t) copies.push_back(floorCopy(floor.Path));
    std::vector<std::pair<double, double>> per;  // ns per copy, CPUs used
    for (int r = 0; r < rounds; ++r) {
        std::atomic<bool> go{false}, stop{false};
        std::vector<std::uint64_t> calls(cpus, 0), folds(cpus, 0);
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < cpus; ++t)
            pool.emplace_back([&, t] {
                std::uint64_t n = 0, acc = 0;
                // Spinning until `go` lets every thread begin hashing together instead of as each
                // is spawned.
                while (!go.load()) {
                }
                while (!stop.load(std::memory_order_relaxed)) {
                    acc += copies[t]();
                    ++n;
                }
                calls[t] = n;
                folds[t] = acc;
            });
        const double t0 = nowNs(), c0 = cpuSeconds();
        go = true;
        // A fixed quarter second, independent of `seconds`.
        std::this_thread::sleep_for(std::chrono::duration<double>(0.25));
        stop = true;
        for (auto& th : pool) th.join();
        // Taken after the joins, so each thread's last call, which ends after `stop`, counts in
        // both the calls and the time.
        const double t1 = nowNs(), c1 = cpuSeconds();
        std::uint64_t total = 0;
        for (unsigned t = 0; t < cpus; ++t) {
            total += calls[t];
            sink = sink + folds[t];
        }
        // Time per copy is wall time times threads over calls, e.g. 0.25 s, 4 CPUs, 10,000 calls
        // gives 100,000 ns; the second value is CPU seconds per wall second, near 4 when every
        // copy ran. max keeps a zero count from dividing by zero.
        per.emplace_back((t1 - t0) * cpus / static_cast<double>(std::max<std::uint64_t>(total, 1)),
                         (c1 - c0) / ((t1 - t0) / 1e9));
    }
    std::sort(per.begin(), per.end());
    // Cpus comes from the fastest round, not the median one.
    return {per.front().first, per[per.size() / 2].first, per.front().second};
}

// Only these four fields change; any other field of `chosen` keeps its value.
void select(const Setup& s) {
    chosen.Aes = s.Aes;
    chosen.Executor = s.Exec;
    chosen.Dataset = s.Dataset;
    chosen.Scratch = s.Scratch;
}

std::string setupName(const Setup& s) {
    return std::string(AesPathName(s.Aes)) + "+" + std::string(ExecutorName(s.Exec)) + "+" +
           std::string(DatasetModeName(s.Dataset)) + "+" + std::string(ScratchModeName(s.Scratch));
}

std::vector<unsigned> threadCounts(unsigned cpus) {
    // Duplicates collapse: 8 CPUs give 1, 2, 4, 8; 3 give 1, 2, 3; 1 gives just 1.
    std::vector<unsigned> v{1u, std::min(2u, cpus), std::max(1u, cpus / 2), cpus};
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Saves the current values first, then only lowers them, so smaller settings from --rounds or
// --seconds stay; nested instances restore in reverse order.
ShortRounds::ShortRounds() : rounds_(rounds), seconds_(seconds) {
    rounds = std::min(rounds, 3);
    seconds = std::min(seconds, 0.5);
}

ShortRounds::~ShortRounds() {
    rounds = rounds_;
    seconds = seconds_;
}

std::vector<std::uint8_t> headerFor(unsigned thread) {
    // Thread numbers are truncated to one byte, so lanes 256 apart get the same header.
    std::vector<std::uint8_t> h(124, 0x42);
    h[0] = static_cast<std::uint8_t>(thread);
    return h;
}

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

}  // namespace speed
