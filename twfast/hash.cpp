// The hash: the seed digest, the passes (program, dataset mixing, write-back), the fold
// and the final digest; for one VM and for several side by side.
#include "twfast/hash.h"

#include <algorithm>

#include "twfast/bytes.h"
#include "twfast/core.h"
#include "twfast/cpu.h"
#include "twfast/dataset.h"
#include "twfast/float_env.h"
#include "twfast/pass.h"
#include "twfast/phase_clock.h"
#include "twfast/sha256.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace twfast {

// Every eighth word from words 0..7: eight independent XOR chains, one vector lane each.
void foldGeneric(const std::uint64_t* w, std::size_t n, std::uint64_t* fold) {
    std::uint64_t acc[8] = {};
    for (std::size_t m = 0; m < n; m += 8)
        for (int j = 0; j < 8; ++j) acc[j] ^= w[m + j];
    for (int j = 0; j < 8; ++j) fold[j] = acc[j];
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx512f"))) void foldAvx512(const std::uint64_t* w, std::size_t n, std::uint64_t* fold) {
    __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
    std::size_t m = 0;
    for (; m + 32 <= n; m += 32) {
        a0 = _mm512_xor_si512(a0, _mm512_loadu_si512(w + m));
        a1 = _mm512_xor_si512(a1, _mm512_loadu_si512(w + m + 8));
        a2 = _mm512_xor_si512(a2, _mm512_loadu_si512(w + m + 16));
        a3 = _mm512_xor_si512(a3, _mm512_loadu_si512(w + m + 24));
    }
    for (; m + 8 <= n; m += 8) a0 = _mm512_xor_si512(a0, _mm512_loadu_si512(w + m));
    _mm512_storeu_si512(fold, _mm512_xor_si512(_mm512_xor_si512(a0, a1), _mm512_xor_si512(a2, a3)));
}

__attribute__((target("avx2"))) void foldAvx2(const std::uint64_t* w, std::size_t n, std::uint64_t* fold) {
    __m256i lo0 = _mm256_setzero_si256(), hi0 = lo0, lo1 = lo0, hi1 = lo0;
    std::size_t m = 0;
    for (; m + 16 <= n; m += 16) {
        lo0 = _mm256_xor_si256(lo0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + m)));
        hi0 = _mm256_xor_si256(hi0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + m + 4)));
        lo1 = _mm256_xor_si256(lo1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + m + 8)));
        hi1 = _mm256_xor_si256(hi1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + m + 12)));
    }
    for (; m + 8 <= n; m += 8) {
        lo0 = _mm256_xor_si256(lo0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + m)));
        hi0 = _mm256_xor_si256(hi0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + m + 4)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(fold), _mm256_xor_si256(lo0, lo1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(fold + 4), _mm256_xor_si256(hi0, hi1));
}
#endif

// n must be a multiple of 8.
void foldWords(const std::uint64_t* w, std::size_t n, std::uint64_t* fold) {
#if defined(__x86_64__) || defined(__i386__)
    if (cpuFeatures().avx512f) return foldAvx512(w, n, fold);
    if (cpuFeatures().avx2) return foldAvx2(w, n, fold);
#endif
    foldGeneric(w, n, fold);
}

Digest seedDigest(std::span<const std::uint8_t> header) { return sha256(asBytes("tw-seed|"), header); }

Message buildMessage(const Digest& seed, const Registers& regs, const Fold& fold) {
    Message out{};
    out[0] = 'T';
    out[1] = 'W';
    out[2] = 'v';
    out[3] = '1';
    for (int i = 0; i < 32; ++i) out[4 + i] = seed[i];
    for (int i = 0; i < 16; ++i) store64le(&out[36 + 8 * i], regs.r[i]);
    for (int j = 0; j < 8; ++j) store64le(&out[164 + 8 * j], bits(regs.f[j]));
    for (int j = 0; j < 8; ++j) store64le(&out[228 + 8 * j], fold[j]);
    return out;
}

namespace {

// ---- the pass step ----------------------------------------------------------------------

using NoBatchClock = NoClock<BatchPhases>;
using BatchClock = PhaseClock<BatchPhases>;

// The dataset reads of a pass for n lanes of one Params record and one set of modes:
// computed (with the lanes' fold streams between them, on demand) or stored.
inline void mixStep(VMCore* const* lanes, std::size_t n, std::uint64_t loop) {
    std::uint64_t* r[MaxBatch];
    for (std::size_t i = 0; i < n; ++i) r[i] = lanes[i]->state.regs.r.data();
    const VMCore& first = *lanes[0];
    if (first.computedDataset()) {
        FillStream* streams[MaxBatch];
        for (std::size_t i = 0; i < n; ++i) streams[i] = &lanes[i]->fillStream;
        return aesMixComputed(first.datasetAes, r, n, first.params->RotSalt, loop,
                              first.onDemand() ? streams : nullptr);
    }
    const std::uint64_t* ds[MaxBatch];
    for (std::size_t i = 0; i < n; ++i) ds[i] = lanes[i]->dataset->words();
    mixLanes(r, ds, n, first.params->RotSalt, loop);
}

// One pass of n VMs of one Params record, each on its own hash (its registers and fold in
// its `state`): the program, compiled or interpreted; from DatasetHeight on the dataset
// mixing, the lanes' reads side by side; the write-back.
template <class Clock>
[[gnu::always_inline]] inline void passStep(VMCore* const* lanes, std::size_t n, std::uint64_t loop, bool mix,
                                            Clock& clock) {
    for (std::size_t i = 0; i < n; ++i) lanes[i]->runPass(loop);
    clock.mark(&BatchPhases::programs);
    if (mix && n > 0) {
        mixStep(lanes, n, loop);
        clock.mark(&BatchPhases::mixing);
    }
    for (std::size_t i = 0; i < n; ++i) lanes[i]->writeBackState(loop);
    clock.mark(&BatchPhases::writeBack);
}

// n (1 to MaxBatch) distinct VMs of one Params record, their passes side by side; a
// single hash is the case n = 1.
template <class Clock>
void hashTogether(std::span<VM* const> vms, std::span<const std::span<const std::uint8_t>> headers,
                  std::uint64_t height, std::span<Digest> out, std::size_t n, Clock clock) {
    [[maybe_unused]] FloatEnvGuard env;  // does nothing where the processor's register is not known
    const bool mix = height >= DatasetHeight;
    std::array<Digest, MaxBatch> seeds;
    VMCore* lanes[MaxBatch];
    std::size_t laneOf[MaxBatch];  // header i's lane, or MaxBatch when its dataset is missing
    std::size_t running = 0;
    for (std::size_t i = 0; i < n; ++i) {
        VMCore& c = core(*vms[i]);
        seeds[i] = seedDigest(headers[i]);
        laneOf[i] = MaxBatch;
        if (mix && !c.attachDataset()) continue;
        c.prepareHash(seeds[i]);
        laneOf[i] = running;
        lanes[running++] = &c;
    }
    clock.mark(&BatchPhases::start);
    const std::uint64_t loops = loopsOf(*core(*vms[0]).params);
    for (std::uint64_t loop = 0; loop < loops; ++loop) passStep(lanes, running, loop, mix, clock);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = laneOf[i] == MaxBatch ? FailedDigest : lanes[laneOf[i]]->digest(seeds[i]);
    clock.mark(&BatchPhases::finish);
    clock.count(n);
}

// Whether n VMs can run their passes side by side: 1 to MaxBatch distinct VMs of one
// Params record and the same dataset and scratchpad modes (each needs its own
// scratchpad).
bool canRunTogether(std::span<VM* const> vms, std::size_t n) {
    bool together = n >= 1 && n <= MaxBatch;
    for (std::size_t i = 0; i < n && together; ++i) {
        together = sameKind(core(*vms[i]), core(*vms[0]));
        for (std::size_t j = 0; j < i; ++j) together = together && vms[j] != vms[i];
    }
    return together;
}

std::size_t batchSize(std::span<VM* const> vms, std::span<const std::span<const std::uint8_t>> headers,
                      std::span<Digest> out) {
    return std::min({vms.size(), headers.size(), out.size()});
}

}  // namespace

Digest VM::Hash(std::span<const std::uint8_t> header, std::uint64_t height) {
    VM* const self[1] = {this};
    const std::span<const std::uint8_t> headers[1] = {header};
    Digest out[1];
    hashTogether(self, headers, height, out, 1, NoBatchClock{});
    return out[0];
}

void HashBatch(std::span<VM* const> vms, std::span<const std::span<const std::uint8_t>> headers, std::uint64_t height,
               std::span<Digest> out) {
    const std::size_t n = batchSize(vms, headers, out);
    if (height >= DatasetHeight && canRunTogether(vms, n))
        return hashTogether(vms, headers, height, out, n, NoBatchClock{});
    for (std::size_t i = 0; i < n; ++i) out[i] = vms[i]->Hash(headers[i], height);
}

void hashBatchTimed(std::span<VM* const> vms, std::span<const std::span<const std::uint8_t>> headers,
                    std::uint64_t height, std::span<Digest> out, BatchPhases& phases) {
    const std::size_t n = batchSize(vms, headers, out);
    if (canRunTogether(vms, n)) return hashTogether(vms, headers, height, out, n, BatchClock{phases});
    for (std::size_t i = 0; i < n; ++i) out[i] = vms[i]->Hash(headers[i], height);
}

}  // namespace twfast
