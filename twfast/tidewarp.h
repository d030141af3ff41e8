// Public interface of the Tidewarp proof-of-work engine.
//
// A seed (the raw bytes of a job's seed) gives a Params record; a VM built from it
// hashes header after header on one thread. Params and datasets are shared read-only
// between VMs; a VM belongs to the thread that uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace twfast {

inline constexpr std::size_t ScratchBytes = 2'097'152;   // scratchpad, 2 MiB
inline constexpr std::size_t DatasetBytes = 67'108'864;  // dataset, 64 MiB
inline constexpr std::uint64_t DatasetHeight = 240;      // first height that reads the dataset

using Digest = std::array<std::uint8_t, 32>;

struct Params {
    std::int64_t ProgSize = 0;  // 384 .. 768 instructions
    std::int64_t Loops = 0;     // 32 .. 64 passes
    std::uint64_t BranchMask = 0;
    std::uint64_t RotSalt = 0;
    std::array<std::uint8_t, 256> OpTable{};
    std::array<std::uint8_t, 16> AesKey{};
    std::array<std::uint8_t, 16> DatasetKey{};
};

// Pure function of the seed bytes (any length, empty included).
std::shared_ptr<const Params> DeriveParams(std::span<const std::uint8_t> epochSeed);

class VM;

// Builds a VM for the given parameters. Returns an empty pointer when its buffers
// cannot be allocated.
std::unique_ptr<VM> NewVM(std::shared_ptr<const Params> p);

// class VM is declared in full by the engine (see vm.h); Hash is its public operation:
//   Digest VM::Hash(std::span<const std::uint8_t> header, std::uint64_t height);

}  // namespace twfast
