// Per-seed parameters of the Tidewarp hash, and the sizes every part of the engine
// agrees on.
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

inline constexpr std::size_t scratchWords = ScratchBytes / 8;     // 262,144
inline constexpr std::uint64_t scratchMask = ScratchBytes - 8;    // byte offset, 8-byte aligned
inline constexpr std::uint64_t aesrMask = ScratchBytes - 16;      // byte offset, 16-byte aligned
inline constexpr std::size_t datasetWords = DatasetBytes / 8;     // 8,388,608
inline constexpr std::uint64_t datasetMask = DatasetBytes - 8;    // byte offset, 8-byte aligned
inline constexpr int datasetReadsPerLoop = 64;
inline constexpr int numOps = 15;
inline constexpr std::uint8_t branchLimit = 8;   // takes of one branch per pass
inline constexpr std::uint64_t branchSpan = 31;  // a taken branch moves back (imm mod 31) + 1
inline constexpr std::uint64_t writeBackMultiplier = 0x9E3779B97F4A7C15ULL;

// Opcodes of the VM's instruction set.
enum : std::uint8_t {
    opIADD = 0,
    opIMUL = 1,
    opIMULH = 2,
    opIXOR = 3,
    opIROTR = 4,
    opINEG = 5,
    opFADD = 6,
    opFMUL = 7,
    opFDIV = 8,
    opFSQRT = 9,
    opLOAD = 10,
    opSTORE = 11,
    opCBRANCH = 12,
    opAESR = 13,
    opXDOM = 14,
};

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

// The record made from the parameter digest h, the dataset digest dk and the weight
// digest wh of a seed.
Params paramsFromDigests(const Digest& h, const Digest& dk, const Digest& wh);

// The opcode table for the 15 weights (each 1 .. 8): opcode i gets floor(w(i) * 256 / total)
// slots in ascending order, and opcode 14 every slot that is left.
std::array<std::uint8_t, 256> buildOpTable(const std::array<std::uint8_t, numOps>& weights);

}  // namespace twfast
