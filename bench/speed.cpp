// twfast_speed: the engine's speed figures and its targets, in one run.
//
//   twfast_speed [--rounds N] [--seconds S] [--no-breakdown] [--widths-only] [--profile-only] [--floor-only]
//
// F (unitF in the code) is the time of the fill's AES work alone: 131,072 AES-128 block encryptions on the
// fastest AES path of this machine, the results XORed together instead of stored. Every
// other figure is set against it. Each figure is measured in N rounds (default 7); the
// best round is reported with the median beside it, so that load from other programs
// shows as a gap between the two instead of moving the result.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "twfast/aes.h"
#include "twfast/dataset.h"
#include "twfast/flight.h"  // the widths of the miner's trial
#include "twfast/hash.h"
#include "twfast/jit.h"
#include "twfast/sha256.h"
#include "twfast/testing.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// ---- allocation counting: a hash must allocate nothing ----------------------------------

namespace {
// The flag is thread_local, so only allocations made on the thread that sets it are counted;
// worker threads never add to `allocs`.
thread_local bool countAllocs = false;
thread_local std::uint64_t allocs = 0;
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
// The C library's own allocator, under the names it exports beside malloc.
void* __libc_malloc(std::size_t);               // NOLINT(bugprone-reserved-identifier,readability-identifier-naming)
void* __libc_calloc(std::size_t, std::size_t);  // NOLINT(bugprone-reserved-identifier,readability-identifier-naming)
void* __libc_realloc(void*, std::size_t);       // NOLINT(bugprone-reserved-identifier,readability-identifier-naming)
// Defining malloc here replaces the C library's for the whole program, and each call forwards to
// `__libc_malloc`, so the only added work is the count. Under address or thread sanitizer builds
// these definitions are left out, nothing is counted, and the allocation figure printed in main
// stays 0.
void* malloc(std::size_t n) {
    if (countAllocs) ++allocs;
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    if (countAllocs) ++allocs;
    return __libc_calloc(n, size);
}
// Every realloc counts as one allocation, whether it grows, shrinks or moves the block.
void* realloc(void* p, std::size_t n) {
    if (countAllocs) ++allocs;
    return __libc_realloc(p, n);
}
}
#endif

namespace {

using namespace twfast;
using Clock = std::chrono::steady_clock;

// The seed of the first known-answer vectors: ProgSize 671, Loops 38.
const std::vector<std::uint8_t> benchSeed = {0x3f, 0x1c, 0x0a, 0x9d, 0x5e, 0x7b, 0x28, 0x46, 0xc0, 0xff, 0xee,
                                             0x11, 0xd0, 0x0d, 0xfe, 0xed, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                                             0xcd, 0xef, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Set by --rounds and never below 1. Every `measure`, `hashRate` and probe repeats its work this
// many times and keeps the best and the median.
int rounds = 7;
// Only `hashRate` and `timedBatches` use this; `measure` takes its own per-round duration.
double seconds = 0.6;  // per round of a throughput measurement
// Every measured result is added into this volatile, so the compiler cannot drop the work being
// timed. Its lowest bit is printed at the end of main.
volatile std::uint64_t sink = 0;

// The epoch of the steady clock is arbitrary, so only differences of two readings mean anything.
double nowNs() { return std::chrono::duration<double, std::nano>(Clock::now().time_since_epoch()).count(); }

struct Figure {
    double best = 0, median = 0;  // ns per call
};

// Calls fn repeatedly for about `secs` per round; per-call time of each round.
Figure measure(const std::function<void()>& fn, double secs = 0.25) {
    // The per-call nanoseconds of each round, sorted below to give the best and the median.
    std::vector<double> per;
    for (int r = 0; r < rounds; ++r) {
        std::uint64_t n = 0;
        const double t0 = nowNs();
        double t1 = t0;
        do {
            // Four calls are made between clock reads, so the cost of reading the clock is spread
            // over four calls. With secs 0.25 and a 1 us call, a round makes about 250,000 calls.
            for (int k = 0; k < 4; ++k) fn();
            n += 4;
            t1 = nowNs();
        } while (t1 - t0 < secs * 1e9);
        // The per-call time includes the loop and the clock reads, spread over n.
        per.push_back((t1 - t0) / static_cast<double>(n));
    }
    std::sort(per.begin(), per.end());
    // After sorting, the front is the best round. Index size/2 is the median for odd counts and
    // the upper middle for even ones: 7 rounds give index 3, 4 rounds give index 2.
    return {per.front(), per[per.size() / 2]};
}

// ---- F: the fill's AES work alone ------------------------------------------------------

constexpr std::size_t fillBlocks = scratchWords / 2;  // 131,072

#if defined(__x86_64__)
// The key schedule is read as 11 round keys of 16 bytes each. `_mm_load_si128` needs the schedule
// 16-byte aligned. Eight independent blocks are kept in flight so the latencies of the aesenc
// steps overlap.
__attribute__((target("aes,sse2"))) std::uint64_t aesFloorAesNi(const Aes128& c) {
    __m128i k[11];
    for (int i = 0; i < 11; ++i) k[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(c.schedule.data() + 16 * i));
    __m128i acc = _mm_setzero_si128();
    // fillBlocks / 8 = 16,384 iterations of eight blocks each.
    for (std::size_t i = 0; i < fillBlocks; i += 8) {
        __m128i b[8];
        for (int j = 0; j < 8; ++j)
            b[j] = _mm_xor_si128(_mm_set_epi64x(7, static_cast<long long>(2 * i) + 2 * j), k[0]);
        // Nine middle rounds here plus the aesenclast below make the ten rounds of AES-128.
        for (int r = 1; r < 10; ++r)
            for (int j = 0; j < 8; ++j) b[j] = _mm_aesenc_si128(b[j], k[r]);
        // Each result is XORed into one accumulator instead of stored, so the loop does no memory
        // writes. The accumulator still depends on every block, so the work cannot be skipped.
        for (int j = 0; j < 8; ++j) acc = _mm_xor_si128(acc, _mm_aesenclast_si128(b[j], k[10]));
    }
    // Only the low 64 bits are returned. They still depend on the low half of every encrypted
    // block.
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc));
}

// Each 256-bit register holds two blocks, so eight registers carry 16 blocks per iteration, 8,192
// iterations in all.
__attribute__((target("aes,vaes,avx2"))) std::uint64_t aesFloorVaes256(const Aes128& c) {
    __m256i k[11];
    for (int i = 0; i < 11; ++i)
        k[i] =
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.schedule.data() + 16 * i)));
    __m256i acc = _mm256_setzero_si256();
    const __m256i step = _mm256_set_epi64x(0, 4, 0, 4);
    // The low counter words start at 0 and 2, with the high word 7 in both lanes. Adding step (4
    // to each low word) gives 4 and 6, then 8 and 10. The counters are the same even sequence 2*i
    // + 2*j as in the AES-NI kernel.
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
    // Qwords 0 and 2 are the low halves of the two 128-bit lanes, one per block stream.
    return static_cast<std::uint64_t>(_mm256_extract_epi64(acc, 0) ^ _mm256_extract_epi64(acc, 2));
}

// Four blocks per 512-bit register and eight registers give 32 blocks per iteration, 4,096
// iterations. The broadcast mask 0xFFFF keeps all sixteen 32-bit elements, so each lane holds the
// full round key.
__attribute__((target("aes,vaes,avx512f"))) std::uint64_t aesFloorVaes512(const Aes128& c) {
    __m512i k[11];
    for (int i = 0; i < 11; ++i)
        k[i] = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_load_si128(
                                                        reinterpret_cast<const __m128i*>(c.schedule.data() + 16 * i)));
    __m512i acc = _mm512_setzero_si512();
    const __m512i step = _mm512_set_epi64(0, 8, 0, 8, 0, 8, 0, 8);
    // The low counter words start at 0, 2, 4 and 6, and step adds 8 to each. This continues the
    // same even sequence as the narrower kernels.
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

// The options of every VM made from here on; see select.
VMOptions chosen;

// The fastest time found for F and the AES path that gave it.
struct Floor {
    double ns = 0;
    AesPath path = AesPath::Portable;
};

// Each hardware path that `availableAesPaths` lists and `aesSetKey` accepts is timed as one kernel
// call per measured call. The fastest best-of-rounds becomes F, and every path's figure is printed
// on the way.
Floor measureFloor() {
    // 1e300 marks that nothing was measured. The check after the loop relies on this exact value.
    Floor best{1e300, AesPath::Portable};
#if defined(__x86_64__)
    std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (AesPath p : availableAesPaths()) {
        if (p == AesPath::Portable) continue;
        Aes128 c;
        // A path whose key set-up fails is skipped and never becomes F.
        if (!aesSetKey(c, key, p)) continue;
        std::function<void()> fn;
        // The lambdas capture `c` by reference. They are only called inside `measure` within this
        // iteration, while `c` is alive.
        if (p == AesPath::AesNi) fn = [&] { sink = sink + aesFloorAesNi(c); };
        if (p == AesPath::Vaes256) fn = [&] { sink = sink + aesFloorVaes256(c); };
        if (p == AesPath::Vaes512) fn = [&] { sink = sink + aesFloorVaes512(c); };
        const Figure f = measure(fn);
        std::printf("  %-8s %8.1f us  (median %.1f)\n", std::string(aesPathName(p)).c_str(), f.best / 1e3,
                    f.median / 1e3);
        if (f.best < best.ns) best = {f.best, p};
    }
#endif
    // This branch is reached when the build is not x86-64 or no hardware path took the key. It
    // runs before any `select`, so `chosen` still holds its default options, and the path reported
    // is `chosen.aes`.
    if (best.ns == 1e300) {  // no x86 hardware path: the fill of the chosen path (armv8, portable) stands in
        auto vm = NewVM(DeriveParams(benchSeed), chosen);
        // A fixed all-zero seed; the fill is timed, not its output.
        std::array<std::uint8_t, 32> s{};
        best = {measure([&] { core(*vm).fillScratch(s); }).best, chosen.aes};
    }
    return best;
}

// ---- hashing --------------------------------------------------------------------------

struct Setup {
    AesPath aes;
    Executor exec;
};

// Every `NewVM` reads the global `chosen`, so this must run before the VMs of a setup are made.
// `hashTime`, `hashRate`, `breakdown` and `timedBatches` each call it first.
void select(const Setup& s) {
    chosen.aes = s.aes;
    chosen.executor = s.exec;
}

// Gives names such as "<aes path>+<executor>", used in every printed row.
std::string setupName(const Setup& s) {
    return std::string(aesPathName(s.aes)) + "+" + std::string(executorName(s.exec));
}

// A 124-byte header of 0x42 bytes whose first byte is the thread index, so that workers hash
// different inputs. The index is cut to 8 bits, so index 256 gives the same header as 0. Bytes
// 116..123 are later overwritten by the nonce.
std::vector<std::uint8_t> headerFor(unsigned thread) {
    std::vector<std::uint8_t> h(124, 0x42);
    h[0] = static_cast<std::uint8_t>(thread);
    return h;
}

// Time of one hash on one thread, best and median of the rounds.
Figure hashTime(const Setup& s, std::uint64_t height) {
    // The VM is made with this setup's options.
    select(s);
    auto vm = NewVM(DeriveParams(benchSeed), chosen);
    auto header = headerFor(0);
    vm->Hash(header, height);  // attaches the dataset where the height needs one
    std::uint64_t nonce = 0;
    // Each call writes the next nonce into the last 8 bytes in native byte order, so no two timed
    // hashes have the same input.
    return measure([&] {
        std::memcpy(&header[116], &nonce, 8);
        ++nonce;
        // One byte of the digest is added to `sink`, so the hash cannot be dropped.
        sink = sink + vm->Hash(header, height)[0];
    });
}

// Hashes per second of `threads` workers (one VM each, all started together), best and
// median over the rounds.
struct Rate {
    // Hashes per second: the fastest round and the median round.
    double best = 0, median = 0;
    // For example, two workers fully busy for a 0.6 s round use about 1.2 CPU seconds, giving 2.0
    // here.
    double cpus = 0;  // processor time the workers got per second of the best round
};

// CPU time of the whole process, summed over all its threads, the main thread included.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// `threads` workers of `lanes` VMs each, made with the options chosen, their first hash
// done at `height` (dataset attached, code warm).
std::vector<std::unique_ptr<VM>> makeWorkerVMs(std::uint64_t height, unsigned threads, unsigned lanes) {
    // One set of parameters is derived once and shared by every VM made below.
    auto params = DeriveParams(benchSeed);
    std::vector<std::unique_ptr<VM>> vms;
    // Worker t owns the VMs at indices t*lanes to t*lanes+lanes-1. With 2 threads of 4 lanes, 8
    // VMs are made and worker 1 owns indices 4..7.
    for (unsigned t = 0; t < threads * lanes; ++t) {
        vms.push_back(NewVM(params, chosen));
        // This first hash uses the same header index as `startWorkers` gives that lane, so the
        // dataset is attached and the code is warm before timing.
        vms.back()->Hash(headerFor(t), height);
    }
    return vms;
}

using BatchFn = std::function<void(unsigned thread, std::span<VM* const>,
                                   std::span<const std::span<const std::uint8_t>>, std::span<Digest>)>;

// One thread per worker: once `go` is set, each calls `batch` on its own VMs with new
// nonces until `stop` is set, then leaves the number of hashes in counts[thread].
std::vector<std::thread> startWorkers(const std::vector<std::unique_ptr<VM>>& vms, unsigned threads, unsigned lanes,
                                      const std::atomic<bool>& go, const std::atomic<bool>& stop,
                                      std::vector<std::uint64_t>& counts, const BatchFn& batch) {
    // The threads capture `vms`, `go`, `stop` and `counts` by reference. The caller must keep
    // these alive and join every thread before reading `counts`.
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&vms, &go, &stop, &counts, t, lanes, batch] {  // batch by value: it may be a temporary
            std::vector<std::vector<std::uint8_t>> headers;
            std::vector<VM*> mine;
            for (unsigned l = 0; l < lanes; ++l) {
                headers.push_back(headerFor(t * lanes + l));
                mine.push_back(vms[t * lanes + l].get());
            }
            // The spans point into the header buffers. These are never resized afterwards, so the
            // spans stay valid while the nonce writes change the contents.
            std::vector<std::span<const std::uint8_t>> spans(headers.begin(), headers.end());
            std::vector<Digest> out(lanes);
            std::uint64_t n = 0;
            // Each worker spins until `go` is set, so all begin hashing together. Time spent
            // spinning before the caller reads its start clocks is not counted.
            while (!go.load()) {
            }
            // A relaxed load is enough because `stop` only ends the loop. `counts` is read after
            // `join`, which orders the writes.
            while (!stop.load(std::memory_order_relaxed)) {
                // Each lane takes the next nonce, so n also counts the hashes started. With 4
                // lanes, the first batch uses nonces 0..3 and leaves n at 4.
                for (auto& h : headers) {
                    std::memcpy(&h[116], &n, 8);
                    ++n;
                }
                batch(t, mine, spans, out);
                sink = sink + out[0][0];
            }
            // This includes the batch that was running when `stop` was set. The caller's end time
            // is taken after `join`, so that batch falls inside the timed interval.
            counts[t] = n;
        });
    return pool;
}

// With lanes > 1, each worker hashes that many nonces at a time with HashBatch.
Rate hashRate(const Setup& s, std::uint64_t height, unsigned threads, unsigned lanes = 1) {
    // The VMs are built once and reused in every round. Nonces restart at 0 each round, because n
    // is local to each worker thread.
    select(s);
    const auto vms = makeWorkerVMs(height, threads, lanes);
    std::vector<std::pair<double, double>> rates;  // hashes per second, CPUs used
    for (int r = 0; r < rounds; ++r) {
        // The flags are fresh each round, so workers of one round never see the previous round's
        // `stop`.
        std::atomic<bool> go{false}, stop{false};
        std::vector<std::uint64_t> counts(threads, 0);
        std::vector<std::thread> pool =
            startWorkers(vms, threads, lanes, go, stop, counts, [&](unsigned, auto mine, auto spans, auto out) {
                // With one lane, `Hash` is called directly; otherwise the lanes go through
                // `HashBatch` together.
                if (lanes == 1) out[0] = mine[0]->Hash(spans[0], height);
                else HashBatch(mine, spans, height, out);
            });
        // The clocks are read before `go` is set and again after the join, so the interval covers
        // every counted hash.
        const double t0 = nowNs(), c0 = cpuSeconds();
        go = true;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop = true;
        for (auto& th : pool) th.join();
        const double t1 = nowNs(), c1 = cpuSeconds();
        std::uint64_t total = 0;
        for (auto c : counts) total += c;
        // The rate is total hashes over elapsed seconds. The CPU figure is CPU seconds over wall
        // seconds.
        rates.emplace_back(static_cast<double>(total) / ((t1 - t0) / 1e9), (c1 - c0) / ((t1 - t0) / 1e9));
    }
    // Pairs sort by rate first, so back() is the fastest round, and its CPU figure goes with it.
    // Index size/2 is the median rate.
    std::sort(rates.begin(), rates.end());
    return {rates.back().first, rates[rates.size() / 2].first, rates.back().second};
}

// ---- the parts of a hash --------------------------------------------------------------

void breakdown(const Setup& s, std::uint64_t height, double unitF) {
    select(s);
    auto vm = NewVM(DeriveParams(benchSeed), chosen);
    const auto header = headerFor(0);
    // The first hash attaches the dataset where the height needs one and warms the VM, before any
    // part is timed.
    vm->Hash(header, height);
    // Dataset mixing is timed and listed only at heights from `DatasetHeight` up.
    const bool mix = height >= DatasetHeight;
    const auto loops = static_cast<std::uint64_t>(core(*vm).params->Loops);
    // The compiled path is used only when the setup asks for the JIT and this VM can compile.
    const bool jit = s.exec == Executor::Jit && core(*vm).canCompile();
    std::array<std::uint8_t, 32> seed = seedDigest(header);
    // Counts the mixing calls, so each call starts from different registers.
    std::uint64_t n = 0;

    struct Part {
        const char* name;
        double ns;
    };
    std::vector<Part> parts;
    // The short durations (0.05 s and 0.1 s) are per round; each part is still measured in
    // `rounds` rounds.
    parts.push_back({"seed digest", measure([&] { seed = seedDigest(header); }, 0.05).best});
    Fold fold{};
    // Alone, for reference; a hash runs the three together (next line).
    const double fillAlone = measure([&] { core(*vm).fillScratch(seed, &fold); }, 0.1).best;
    const double genAlone = measure([&] { core(*vm).genProgram(seed); }, 0.05).best;
    // A program is generated once so that `compileProgram` has something to compile.
    core(*vm).genProgram(seed);
    // Stays 0 for the interpreter and is printed as 0.0 us.
    const double compileAlone = jit ? measure([&] { core(*vm).compileProgram(); }, 0.05).best : 0;
    parts.push_back(
        {"fill + program + compilation", measure([&] { core(*vm).fillAndGenerate(seed, fold, jit); }, 0.1).best});
    // Run once more untimed, so that the scratchpad, program and compiled code are in place for
    // the program runs below.
    core(*vm).fillAndGenerate(seed, fold, jit);
    // The passes' program runs alone: each measured call runs all Loops passes on the same
    // scratchpad, which the runs keep changing, as a hash does.
    const Registers start = core(*vm).initRegisters(seed);
    parts.push_back({"program runs (all passes)", measure(
                                                      [&] {
                                                          // Every call copies the same starting registers.
                                                          // Only the scratchpad carries state from one call to
                                                          // the next.
                                                          Registers regs = start;
                                                          for (std::uint64_t loop = 0; loop < loops; ++loop) {
                                                              // This runs either the compiled code or the
                                                              // interpreter for each pass, matching the choice
                                                              // made when the program was prepared.
                                                              if (jit) core(*vm).runCompiled(regs, loop, fold);
                                                              else core(*vm).runProgram(regs, loop, nullptr, &fold);
                                                          }
                                                          sink = sink + regs.r[0];
                                                      },
                                                      0.1)
                                                      .best});
    if (mix)
        parts.push_back({"dataset mixing (all passes)", measure(
                                                            [&] {
                                                                Registers regs = start;
                                                                // Adding the call count to r1 makes each call start
                                                                // from different registers.
                                                                regs.r[1] += n++;
                                                                for (std::uint64_t loop = 0; loop < loops; ++loop)
                                                                    core(*vm).mixDataset(regs, loop);
                                                                sink = sink + regs.r[0];
                                                            },
                                                            0.1)
                                                            .best});
    // The end-of-pass work of every loop, timed alone from the same starting registers.
    parts.push_back({"write-back (all passes)", measure(
                                                    [&] {
                                                        Registers regs = start;
                                                        for (std::uint64_t loop = 0; loop < loops; ++loop)
                                                            core(*vm).endPass(regs, loop, &fold);
                                                        sink = sink + regs.r[0];
                                                    },
                                                    0.05)
                                                    .best});
    parts.push_back({"final digest", measure(
                                         [&] {
                                             Registers regs = start;
                                             // The message is built from the seed, the registers
                                             // and the fold, then hashed with SHA-256.
                                             sink = sink + sha256(buildMessage(seed, regs, fold))[0];
                                         },
                                         0.05)
                                         .best});
    // `hashTime` makes its own VM under the same setup. The whole hash is therefore timed
    // separately from the parts above.
    const double whole = hashTime(s, height).best;
    double sum = 0;
    std::printf("  height %llu, %s (ProgSize %lld, Loops %lld):\n", static_cast<unsigned long long>(height),
                setupName(s).c_str(), static_cast<long long>(core(*vm).params->ProgSize),
                static_cast<long long>(core(*vm).params->Loops));
    for (const auto& p : parts) {
        // Columns are microseconds, percent of the whole hash, and multiples of F. A 120 us part
        // with a 400 us hash and F of 300 us prints 30.0% and 0.40 F.
        std::printf("    %-30s %8.1f us  %5.1f%%  %5.2f F\n", p.name, p.ns / 1e3, 100 * p.ns / whole, p.ns / unitF);
        sum += p.ns;
    }
    std::printf("    (alone: fill + fold %.1f us, program generation %.1f us, compilation %.1f us)\n", fillAlone / 1e3,
                genAlone / 1e3, compileAlone / 1e3);
    // The parts are timed alone, so their sum can differ from the whole hash.
    std::printf("    %-30s %8.1f us  %5.1f%%  %5.2f F\n", "sum of the parts", sum / 1e3, 100 * sum / whole,
                sum / unitF);
    std::printf("    %-30s %8.1f us  100.0%%  %5.2f F\n", "whole hash", whole / 1e3, whole / unitF);
}

// ---- where a batch's time goes --------------------------------------------------------

// `threads` workers of `lanes` VMs each, hashing with HashBatchTimed for `seconds`: the
// phases of all their batches, summed.
BatchPhases timedBatches(const Setup& s, std::uint64_t height, unsigned threads, unsigned lanes) {
    // The result is phase sums, not a rate.
    select(s);
    const auto vms = makeWorkerVMs(height, threads, lanes);
    std::vector<BatchPhases> phases(threads);
    // `go` starts true, so each worker begins as soon as its thread runs.
    std::atomic<bool> go{true}, stop{false};
    std::vector<std::uint64_t> counts(threads, 0);
    std::vector<std::thread> pool =
        startWorkers(vms, threads, lanes, go, stop, counts, [&](unsigned t, auto mine, auto spans, auto out) {
            // Each worker adds only into its own `phases[t]`, so no two threads write the same
            // record.
            HashBatchTimed(mine, spans, height, out, phases[t]);
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& th : pool) th.join();
    BatchPhases sum;
    // The phases of every worker are summed field by field, hash counts included.
    for (const auto& p : phases) {
        sum.start += p.start;
        sum.programs += p.programs;
        sum.mixing += p.mixing;
        sum.writeBack += p.writeBack;
        sum.finish += p.finish;
        sum.hashes += p.hashes;
    }
    return sum;
}

// Dependent random reads in a buffer of `bytes`, `chains` at once, as the dataset mixing
// makes them: ns per step (one read of every chain).
double chaseNs(const std::uint64_t* words, std::size_t bytes, unsigned chains) {
    // `bytes` must be a power of two for this mask to work. For 1 MiB the mask is 0xFFFF8, keeping
    // every address 8-byte aligned and inside the buffer. `addr` holds at most 16 chains.
    const std::uint64_t mask = bytes - 8;
    std::uint64_t addr[16];
    for (unsigned c = 0; c < chains; ++c) addr[c] = (c * 0x9E3779B97F4A7C15ULL) & mask;
    // 2^19 = 524,288 steps per call.
    constexpr std::uint64_t steps = 1 << 19;
    const double t0 = nowNs();
    for (std::uint64_t k = 0; k < steps; ++k)
        for (unsigned c = 0; c < chains; ++c) addr[c] = (words[addr[c] >> 3] + addr[c] + k) & mask;
    const double t1 = nowNs();
    for (unsigned c = 0; c < chains; ++c) sink = sink + addr[c];
    // This is ns per step, where one step is a read from every chain. Callers divide by chains to
    // get ns per read.
    return (t1 - t0) / steps;
}

// What bounds the widths: how fast memory answers the hash's two kinds of reads, and where
// the time of a batch goes as the width grows.
void profileBatches(const Setup& s, double unitF, unsigned cores) {
    std::printf("memory as a hash meets it: dependent random reads, ns per read (best of %d)\n", rounds);
    {
        // Working sets the size of 1 to 32 scratchpads, in huge pages like theirs.
        MappedBuffer buf = MappedBuffer::allocate(std::size_t{64} << 20);
        // Without the buffer, the whole profile is skipped, including the batch table below.
        if (!buf) {
            std::printf("  out of memory for the 64 MiB of the probes\n\n");
            return;
        }
        auto* w = static_cast<std::uint64_t*>(buf.data());
        // A shift-and-XOR sequence from a nonzero start fills the buffer, so the loaded words send
        // the chains to scattered addresses.
        std::uint64_t x = 0x2545F4914F6CDD1DULL;
        for (std::size_t i = 0; i < (std::size_t{64} << 20) / 8; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w[i] = x;
        }
        std::printf("  one chain in a working set of");
        // Each size is a power of two, as `chaseNs` needs, and the largest is the whole buffer.
        for (const std::size_t mib : {1, 2, 4, 8, 16, 32, 64}) {
            double ns = 1e300;
            // The fastest of the rounds is kept for each working set.
            for (int r = 0; r < rounds; ++r) ns = std::min(ns, chaseNs(w, mib << 20, 1));
            std::printf("  %zu MiB: %.0f", mib, ns);
        }
        std::printf("\n  chains side by side in 64 MiB (as the dataset reads of a batch):");
        for (const unsigned chains : {1u, 2u, 4u, 8u, 16u}) {
            double ns = 1e300;
            for (int r = 0; r < rounds; ++r) ns = std::min(ns, chaseNs(w, std::size_t{64} << 20, chains));
            // Divided by the chain count, this gives ns per read.
            std::printf("  %u: %.0f", chains, ns / chains);
        }
        std::printf("\n\n");
    }

    std::printf("where a batch's time goes (HashBatchTimed, %s, %.1f s a row): microseconds per hash\n",
                setupName(s).c_str(), seconds);
    std::printf("  (start: seed digests, fills, programs, compilation; height 100 runs the lanes side by side too,\n"
                "   so its program runs show what the scratchpads alone cost as they stop fitting the caches)\n");
    for (const std::uint64_t height : {std::uint64_t{300}, std::uint64_t{100}}) {
        std::printf("  height %llu   width threads     start  programs    mixing write-back  finish     total\n",
                    static_cast<unsigned long long>(height));
        for (const std::size_t width : twfast::FlightWidths)
            for (const unsigned threads : {1u, cores}) {
                // With one core, the second pass would repeat the one-thread row, so it is
                // skipped.
                if (threads == cores && cores == 1) continue;
                const BatchPhases p = timedBatches(s, height, threads, static_cast<unsigned>(width));
                // The phases are summed over all workers, so dividing by their total hashes gives
                // time per hash as one thread sees it. The factor 1000 turns the sums into the
                // printed microseconds. max(..., 1) keeps an empty run from dividing by zero.
                const double h = static_cast<double>(std::max<std::uint64_t>(p.hashes, 1)) *
                                 1e3;  // per hash, as one thread sees it
                const double total = (p.start + p.programs + p.mixing + p.writeBack + p.finish) / h;
                // total * 1e3 turns microseconds back to nanoseconds before dividing by F.
                std::printf("             %5zu %7u  %8.1f  %8.1f  %8.1f  %8.1f  %6.1f  %8.1f = %5.2f F\n", width,
                            threads, p.start / h, p.programs / h, p.mixing / h, p.writeBack / h, p.finish / h, total,
                            total * 1e3 / unitF);
            }
    }
    std::printf("\n");
}

// ---- machine and memory ---------------------------------------------------------------

std::string firstLineWith(const char* file, const char* key) {
    // `rfind(key, 0) == 0` tests that the line starts with key. An unreadable file or no match
    // gives "".
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return line;
    return "";
}

// Trailing newlines and spaces are cut. An unreadable file gives "".
std::string readFile(const char* file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

long rssKiB() {
    // The value is read after the 6 characters of "VmRSS:". `atol` skips the spaces and stops at "
    // kB". -1 means no such line was found.
    const std::string l = firstLineWith("/proc/self/status", "VmRSS:");
    return l.empty() ? -1 : std::atol(l.c_str() + 6);
}

// AnonHugePages of the mapping that holds `p`, in KiB (-1 when not found).
long hugePagesAt(const void* p) {
    // Mapping header lines in smaps begin "lo-hi"; the field lines that follow each one belong to
    // that mapping.
    std::ifstream in("/proc/self/smaps");
    std::string line;
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    bool inside = false;
    while (std::getline(in, line)) {
        unsigned long lo = 0, hi = 0;
        // Field lines such as "Size:" fail this scan, so only header lines change `inside`.
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find('-') < 16) {
            // `inside` is reset at every header, so only the AnonHugePages line of the mapping
            // holding `p` can be returned.
            inside = addr >= lo && addr < hi;
            continue;
        }
        // The value is read after the 14 characters of "AnonHugePages:".
        if (inside && line.rfind("AnonHugePages:", 0) == 0) return std::atol(line.c_str() + 14);
    }
    return -1;
}

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
    bool doBreakdown = true;
    bool widthsOnly = false;   // F and the widths alone, to compare engine changes quickly
    bool profileOnly = false;  // F, memory and where a batch's time goes
    bool floorOnly = false;    // F alone (bench/miner_rate.sh sets the miner's rates against it)
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A non-numeric --rounds makes `atoi` return 0, and the max makes that 1. An option given
        // without its value falls through to the usage message.
        if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--no-breakdown") doBreakdown = false;
        else if (a == "--widths-only") widthsOnly = true;
        else if (a == "--profile-only") profileOnly = true;
        else if (a == "--floor-only") floorOnly = true;
        else {
            std::fprintf(stderr, "usage: twfast_speed [--rounds N] [--seconds S] [--no-breakdown] [--widths-only] "
                                 "[--profile-only] [--floor-only]\n");
            return 2;
        }
    }
    // `hardware_concurrency` may return 0, so at least one core is assumed.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto aesPaths = availableAesPaths();
    // The last AES path and the last executor listed are taken as the best, and all the headline
    // figures use them.
    const AesPath bestAes = aesPaths.back();
    const auto execs = availableExecutors();
    const Executor bestExec = execs.back();
    const Setup best{bestAes, bestExec};

    std::string cpu = firstLineWith("/proc/cpuinfo", "model name");
    // Keeps the text after ": ". If there is no "model name" line, the name stays empty.
    if (auto c = cpu.find(':'); c != std::string::npos) cpu = cpu.substr(c + 2);
    std::printf("machine: %s, %u logical CPUs, load average %s\n", cpu.c_str(), cores,
                readFile("/proc/loadavg").substr(0, 14).c_str());
    std::printf("engine: AES path %s, executor %s, transparent huge pages %s\n",
                std::string(aesPathName(bestAes)).c_str(), std::string(executorName(bestExec)).c_str(),
                readFile("/sys/kernel/mm/transparent_hugepage/enabled").c_str());
    std::printf("rounds: %d (best round reported, median in brackets)\n\n", rounds);

    std::printf("F: 131,072 AES-128 block encryptions, results folded, no stores\n");
    // F is measured before everything else, because every later figure is divided by it.
    const Floor floor = measureFloor();
    const double unitF = floor.ns;
    std::printf("  F = %.1f us (%s)\n\n", unitF / 1e3, std::string(aesPathName(floor.path)).c_str());

    if (floorOnly) return 0;
    if (profileOnly) {
        profileBatches(best, unitF, cores);
        return 0;
    }
    // With --widths-only these stay 0, but main returns before the targets print them.
    double h100 = 0, h300 = 0, scale100 = 0, scale300 = 0;
    if (!widthsOnly) {
        // Dataset first, so that the height-300 figures find it built.
        std::printf("set-up\n");
        {
            // From here on, every `NewVM` in this block uses the best setup.
            select(best);
            std::vector<double> ds;
            std::array<std::uint8_t, 16> key{};
            // Up to five builds are timed. Each uses a different first key byte, so each is a
            // fresh dataset, and each is freed at the end of its iteration.
            for (int r = 0; r < std::min(rounds, 5); ++r) {
                key[0] = static_cast<std::uint8_t>(0xA0 + r);
                const double t0 = nowNs();
                auto d = makeDataset(key);
                ds.push_back(nowNs() - t0);
                // Checked after timing, so a failed build still adds one time before main exits.
                if (!d) {
                    std::printf("  dataset: out of memory\n");
                    return 1;
                }
            }
            std::sort(ds.begin(), ds.end());
            std::vector<double> nv;
            // Fifty seeds that differ in their first byte. Only `NewVM` is timed, and each VM is
            // freed right away.
            for (int r = 0; r < 50; ++r) {
                std::vector<std::uint8_t> seed = benchSeed;
                seed[0] = static_cast<std::uint8_t>(r);
                const double t0 = nowNs();
                auto vm = NewVM(DeriveParams(seed), chosen);
                nv.push_back(nowNs() - t0);
            }
            std::sort(nv.begin(), nv.end());
            auto vm = NewVM(DeriveParams(benchSeed), chosen);
            // A hash at height 300 attaches the dataset, so its words have an address to look up
            // in smaps.
            vm->Hash(headerFor(0), 300);
            const long huge = hugePagesAt(core(*vm).dataset->words());
            std::printf("  dataset build: %.0f ms (median %.0f)   %s (target < 1000 ms)\n", ds.front() / 1e6,
                        ds[ds.size() / 2] / 1e6, verdict(ds.front() < 1e9));
            std::printf("  dataset huge pages: %ld KiB of 65536 KiB\n", huge);
            std::printf("  NewVM for a new seed: %.2f ms (median %.2f)   %s (target < 5 ms)\n", nv.front() / 1e6,
                        nv[nv.size() / 2] / 1e6, verdict(nv[nv.size() / 2] < 5e6));
        }
        std::printf("\n");

        std::printf("one thread: time per hash\n");
        // Holds the best setup, then the interpreter with the same AES path, then the portable
        // path with the interpreter, each added only when it differs from the best.
        const std::vector<Setup> setups = [&] {
            std::vector<Setup> v{best};
            if (bestExec != Executor::Interpreter) v.push_back({bestAes, Executor::Interpreter});
            if (bestAes != AesPath::Portable) v.push_back({AesPath::Portable, Executor::Interpreter});
            return v;
        }();
        for (const Setup& s : setups)
            for (std::uint64_t height : {std::uint64_t{100}, std::uint64_t{300}}) {
                const Figure f = hashTime(s, height);
                std::printf("  %-22s height %3llu: %8.1f us (median %8.1f)  %8.0f hashes/s  %5.2f F\n",
                            setupName(s).c_str(), static_cast<unsigned long long>(height), f.best / 1e3, f.median / 1e3,
                            1e9 / f.best, f.best / unitF);
                // Only the best setup's times feed the height-100 and height-300 targets.
                if (s.aes == best.aes && s.exec == best.exec) (height == 100 ? h100 : h300) = f.best;
            }
        std::printf("\n");

        std::printf("threads: hashes per second, %s, %.1f s per round\n", setupName(best).c_str(), seconds);
        for (std::uint64_t height : {std::uint64_t{100}, std::uint64_t{300}}) {
            const Rate one = hashRate(best, height, 1);
            const Rate all = hashRate(best, height, cores);
            // For example, 1,000/s on one thread and 1,900/s on two give x1.90.
            const double scale = all.best / one.best;
            std::printf("  height %3llu: 1 thread %8.0f/s (median %.0f), %u threads %8.0f/s (median %.0f): x%.2f"
                        "  (the %u threads had %.2f CPUs)\n",
                        static_cast<unsigned long long>(height), one.best, one.median, cores, all.best, all.median,
                        scale, cores, all.cpus);
            (height == 100 ? scale100 : scale300) = scale;
        }
        std::printf("\n");
    }

    std::printf("hashes in flight per worker (HashBatch), %s, height 300: hashes per second\n",
                setupName(best).c_str());
    double bestOne = 0, scaleTuned = 0;  // the best one-thread rate; threads / one thread at the trial's pick
    {
        // The widths of the miner's trial, which keeps the best rate with every worker running.
        std::size_t pick = 1;
        // The width with the highest all-thread median rate wins, and ties keep the earlier width.
        double pickRate = 0;
        std::vector<std::pair<Rate, Rate>> rates;
        for (const std::size_t width : twfast::FlightWidths) {
            const auto lanes = static_cast<unsigned>(width);
            const Rate one = hashRate(best, 300, 1, lanes);
            const Rate all = hashRate(best, 300, cores, lanes);
            rates.emplace_back(one, all);
            std::printf("  width %2zu (%2zu MiB of scratchpads a worker): 1 thread %7.0f/s (median %.0f) %5.2f F;"
                        "  %u threads %7.0f/s (median %.0f, %.2f CPUs)\n",
                        width, width * 2, one.best, one.median, 1e9 / one.best / unitF, cores, all.best, all.median,
                        all.cpus);
            bestOne = std::max(bestOne, one.best);
            if (all.median > pickRate) {
                pickRate = all.median;
                pick = width;
                // The scaling is taken at the picked width, from the best rounds of both runs.
                scaleTuned = all.best / one.best;
            }
        }
        std::printf("  a worker's trial would pick width %zu (%.0f hashes/s per worker over the medians)\n", pick,
                    pickRate / cores);
        std::printf("  best one-thread rate %.0f/s: %.2f F per hash\n", bestOne, 1e9 / bestOne / unitF);
    }
    std::printf("\n");

    // The profile is run only when the breakdown is wanted and this is not a widths-only run.
    if (doBreakdown && !widthsOnly) profileBatches(best, unitF, cores);

    if (widthsOnly) return 0;

    std::printf("memory and allocation per worker (%s)\n", setupName(best).c_str());
    {
        select(best);
        // Resident size is sampled before the VM, after its first hash, and after 200 more hashes.
        const long before = rssKiB();
        auto vm = NewVM(DeriveParams(benchSeed), chosen);
        auto header = headerFor(0);
        vm->Hash(header, 300);  // the dataset is shared and already built above
        const long afterOne = rssKiB();
        // The count is reset and switched on for this thread only, around the 200 hashes.
        allocs = 0;
        countAllocs = true;
        for (std::uint64_t k = 0; k < 200; ++k) {
            std::memcpy(&header[116], &k, 8);
            // Odd k hashes at height 100 and even k at 300, so both kinds of hash are counted.
            vm->Hash(header, k % 2 ? 100 : 300);
        }
        countAllocs = false;
        const long afterMany = rssKiB();
        // Sizes in KiB are rounded up: 1,025 bytes print as 2 KiB.
        std::printf("  scratchpad %zu KiB, compiled code %zu KiB a program (round a ring of 192 KiB), program %zu B +"
                    " counters %zu B; templates shared by all VMs %zu KiB\n",
                    ScratchBytes / 1024, (jitCodeBytes(core(*vm).jit).size() + 1023) / 1024,
                    core(*vm).prog().size_bytes(), core(*vm).taken().size(), (jitSharedBytes() + 1023) / 1024);
        std::printf("  resident growth: %ld KiB for a new VM and its first hash, %ld KiB over 200 more hashes\n",
                    afterOne - before, afterMany - afterOne);
        std::printf("  allocations in 200 hashes: %llu\n", static_cast<unsigned long long>(allocs));
    }
    std::printf("\n");

    if (doBreakdown) {
        std::printf("parts of a hash, one thread (each part timed alone)\n");
        // Both heights are broken down with the best setup.
        breakdown(best, 100, unitF);
        breakdown(best, 300, unitF);
        std::printf("\n");
    }

    std::printf("targets\n");
    std::printf("  one hash at height 100 / F = %.2f (target <= 1.35)   %s\n", h100 / unitF,
                verdict(h100 / unitF <= 1.35));
    std::printf("  one hash at height 300 / F = %.2f (target <= 1.60)   %s\n", h300 / unitF,
                verdict(h300 / unitF <= 1.6));
    // This uses the same one-thread figure as the height-100 target above, judged against a looser
    // limit.
    std::printf("  mining at height 100, one thread: %.2f F per hash (target <= 1.5)   %s\n", h100 / unitF,
                verdict(h100 / unitF <= 1.5));
    // This is the inverse of the best one-thread rate of any width, measured in F.
    std::printf("  mining at height 300, one thread at its best width: %.2f F per hash (target <= 3.0)   %s\n",
                1e9 / bestOne / unitF, verdict(1e9 / bestOne / unitF <= 3.0));
    std::printf("  %u threads / 1 thread at height 100 = %.2f (target >= 1.9 on 2 cores)   %s\n", cores, scale100,
                verdict(scale100 >= 1.9));
    std::printf("  %u threads / 1 thread at height 300 = %.2f (target >= 1.9 on 2 cores)   %s\n", cores, scale300,
                verdict(scale300 >= 1.9));
    std::printf("  %u threads / 1 thread at height 300 at the trial's width = %.2f (target >= 1.85 on 2 cores)   %s\n",
                cores, scaleTuned, verdict(scaleTuned >= 1.85));
    // Printing `sink` makes every result added to it observable.
    std::printf("(sink %llu)\n", static_cast<unsigned long long>(sink & 1));
    return 0;
}
