// The steps of a pass that follow the program, on plain words: the dataset reads and the
// write-back. The hash runs them on its lanes side by side; a VM's pieces for tests and
// tracing run them on one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "twfast/hash.h"
#include "twfast/isa.h"
#include "twfast/vm.h"

namespace twfast {

// The 64 dependent dataset reads of a pass, for n (at most MaxBatch) lanes at once: the
// lanes' reads k are all on their way before any read k + 1 is asked for. r[i] is lane
// i's integer registers, ds[i] its dataset.
[[gnu::always_inline]] inline void mixLanes(std::uint64_t* const* r, const std::uint64_t* const* ds, std::size_t n,
                                            std::uint64_t rotSalt, std::uint64_t loop) {
    std::uint64_t addr[MaxBatch];
    for (std::size_t i = 0; i < n; ++i) addr[i] = (r[i][1] ^ rotSalt) & datasetMask;
    for (int k = 0; k < datasetReadsPerLoop; ++k)
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t v = ds[i][addr[i] >> 3];
            r[i][k & 15] ^= v;
            addr[i] = (v + r[i][(k + 1) & 15] + loop) & datasetMask;
        }
}

// Write-back of r into the scratchpad, each change accounted in the fold; then the float
// registers' bits into r[8..15]. `touch(w)` comes before word w is changed (a scratchpad
// made on demand makes its block there).
template <class Touch>
inline void writeBack(std::uint64_t* r, const double* f, std::uint64_t* s, std::uint64_t* fold, std::uint64_t loop,
                      Touch touch) {
    const std::uint64_t base = (((loop * writeBackMultiplier) ^ r[0]) & scratchMask) >> 3;
    for (std::uint64_t i = 0; i < 16; ++i) {
        const std::uint64_t w = (base + i) & (scratchWords - 1);
        touch(w);
        s[w] ^= r[i];
        fold[w & 7] ^= r[i];
    }
    for (int j = 0; j < 8; ++j) r[8 + j] ^= bits(f[j]);
}

inline void writeBack(std::uint64_t* r, const double* f, std::uint64_t* s, std::uint64_t* fold, std::uint64_t loop) {
    writeBack(r, f, s, fold, loop, [](std::size_t) {});
}

}  // namespace twfast
