// What one run of a program works on: the instruction, the register file and the fold
// that a pass keeps up to date, and the events the interpreter can count.
#pragma once

#include <array>
#include <cstdint>

#include "twfast/isa.h"

namespace twfast {

// One instruction. dst and src keep all 8 bits of their stream bytes; the interpreter
// reduces them to register numbers.
struct instr {
    std::uint8_t op = 0;
    std::uint8_t dst = 0;
    std::uint8_t src = 0;
    std::uint32_t imm = 0;
};
static_assert(sizeof(instr) == 8);

// The register file of one hash.
struct Registers {
    std::array<std::uint64_t, 16> r{};
    std::array<double, 8> f{};
};

// fold[j] is the XOR of every eighth scratch word from word j. A hash keeps it up to date
// as the scratchpad changes (every change XORs old ^ new into the word's lane) instead
// of reading the 2 MiB again at the end.
using Fold = std::array<std::uint64_t, 8>;

// Events counted by the interpreter when asked to (tests and tracing only).
struct PassStats {
    std::array<std::uint64_t, numOps> ops{};  // instructions executed, by opcode
    std::uint64_t branchesTaken = 0;
    std::uint64_t floatRepairs = 0;
    std::uint64_t subnormalsKept = 0;  // float results that were subnormal and stayed so
    std::uint64_t xdomInf = 0;         // float form of opXDOM leaving an infinity
};

}  // namespace twfast
