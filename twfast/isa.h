// The VM's instruction set and the engine's internal sizes: the opcodes, the masks that
// keep every scratchpad and dataset address in range, and the constants of a pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "twfast/params.h"

namespace twfast {

inline constexpr std::size_t scratchWords = ScratchBytes / 8;   // 262,144
inline constexpr std::uint64_t scratchMask = ScratchBytes - 8;  // byte offset, 8-byte aligned
inline constexpr std::uint64_t aesrMask = ScratchBytes - 16;    // byte offset, 16-byte aligned
inline constexpr std::size_t datasetWords = DatasetBytes / 8;   // 8,388,608
inline constexpr std::uint64_t datasetMask = DatasetBytes - 8;  // byte offset, 8-byte aligned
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

}  // namespace twfast
