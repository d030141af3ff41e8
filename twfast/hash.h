// Helpers of the hash execution shared with tests and tools.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "twfast/params.h"
#include "twfast/program.h"
#include "twfast/vm.h"

namespace twfast {

inline std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// The low 52 bits of x as the fraction of a double in [1, 2).
inline double normFloat(std::uint64_t x) {
    return std::bit_cast<double>((x & 0x000FFFFFFFFFFFFFULL) | 0x3FF0000000000000ULL);
}

inline constexpr std::size_t messageBytes = 292;
using Message = std::array<std::uint8_t, messageBytes>;

// "TWv1", the seed digest, r[0..15], bits(f[0..7]) and the fold, all little-endian.
Message buildMessage(const Digest& seed, const Registers& regs, const Fold& fold);

// The fold of n words (a multiple of 8): fold[j] is the XOR of w[8m + j]. foldWords picks
// the widest variant the processor runs; the others are offered for tests.
void foldWords(const std::uint64_t* w, std::size_t n, std::uint64_t* fold);
void foldGeneric(const std::uint64_t* w, std::size_t n, std::uint64_t* fold);
#if defined(__x86_64__) || defined(__i386__)
void foldAvx2(const std::uint64_t* w, std::size_t n, std::uint64_t* fold);
void foldAvx512(const std::uint64_t* w, std::size_t n, std::uint64_t* fold);
#endif

// Where the time of batches went, summed over calls of hashBatchTimed (nanoseconds).
struct BatchPhases {
    double start = 0;      // seed digests, fills, programs and their compilation, registers
    double programs = 0;   // the program runs of every pass
    double mixing = 0;     // the dataset reads of every pass
    double writeBack = 0;  // the write-backs of every pass
    double finish = 0;     // the final digests
    std::uint64_t hashes = 0;
};

// HashBatch with its phases timed into `phases`, for the benchmark's profile of a batch.
// Unlike HashBatch it runs the VMs side by side at every height (below DatasetHeight
// without dataset reads), and a single VM the same way, so that the scratchpads' cost
// shows apart from the dataset's. Same digests as HashBatch.
void hashBatchTimed(std::span<VM* const> vms, std::span<const std::span<const std::uint8_t>> headers,
                    std::uint64_t height, std::span<Digest> out, BatchPhases& phases);

// The seed digest of a header: SHA-256 of "tw-seed|" followed by the header.
Digest seedDigest(std::span<const std::uint8_t> header);

}  // namespace twfast
