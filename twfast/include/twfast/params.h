// Per-seed parameters of the Tidewarp hash, the digest type, and the sizes a user of the
// engine may need to know (memory per VM and per dataset, the first height that reads the
// dataset).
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

// Pure function of the seed bytes (any length, empty included). Returns an empty pointer
// only when the few hundred bytes of the record cannot be allocated; NewVM of an empty
// pointer is empty too, so a caller checks once, after NewVM.
std::shared_ptr<const Params> DeriveParams(std::span<const std::uint8_t> epochSeed);

}  // namespace twfast
