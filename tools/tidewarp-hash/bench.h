// --bench: the hash rate of this machine under the chosen settings, and a checksum that
// two machines (or two settings) compare to confirm that they compute the same digests.
//
// The timed part hashes as a miner's worker does: from DatasetHeight on, each thread runs
// a flight (twfast/flight.h) on VMs of its own, one for each hash in flight; below it, one
// hash at a time. The width is the one given (--width, the lanes together), or else the
// shape, width and order, that the miner's trial (common/trial.h) picks after all threads
// hash at each shape of twfast::FlightShapes in turn, as far as their VMs can be built.
//
// With a list of thread counts the checksum and the trial run on the most threads of the
// list, and the timed part once for each count in turn, every one at that shape, each
// giving its own hash rate line.
//
// The checksum is the SHA-256 of the digests of benchChecksumNonces fixed headers, in
// nonce order: seed bytes 00 01 .. 1f; header bytes 0..115 are 00 01 .. 73 and bytes
// 116..123 the nonce 0, 1, .. least significant byte first; at the chosen height. It is
// computed before the timed part, shared out over the threads, so it depends on the
// height alone, never on the thread count, the time or the engine's variants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "twfast/share.h"
#include "twfast/tidewarp.h"

namespace twhash {

inline constexpr std::uint64_t benchChecksumNonces = 256;
inline constexpr unsigned maxBenchThreads = 1024;

struct benchOptions {
    unsigned Threads = 1;
    // Thread counts to time in turn, each from 1 to maxBenchThreads; empty: `threads` alone.
    // `threads` is then the most of them.
    std::vector<unsigned> ThreadCounts;
    double Seconds = 10;
    std::uint64_t Height = 300;
    std::size_t Width = 0;  // hashes in flight per thread from DatasetHeight on; 0: chosen by trial
    twfast::VMOptions Vm;   // how the VMs hash (--aes, --exec)
};

// The seed and the header of checksum nonce `nonce`.
std::vector<std::uint8_t> benchSeed();
std::array<std::uint8_t, twfast::HeaderLen> benchHeader(std::uint64_t nonce);

// Runs the checksum and then the timed part, printing each; returns the exit status.
int runBench(const benchOptions& options);

}  // namespace twhash
