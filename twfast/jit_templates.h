// The program compiler's instruction templates: every possible instruction (opcode,
// variant, dst register, src register) assembled once per process, with the places a
// compilation patches. Built on first use and shared by every VM; x86-64 only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "twfast/isa.h"
#include "twfast/program.h"

namespace twfast {

// One assembled instruction, 8 bytes so that the table stays small in the cache. `imm` is
// the offset of the imm32; `check` that of the rel32 of a float check's jump to its repair
// stub. An opCBRANCH has its mask and its two counter displacements at fixed distances
// after its immediate (branchMaskAt, branchCounterAt, branchCounter2At), and ends in the
// jmp rel32 of the take. A template without one of these has the offset `len` there: the
// patch lands past its end, where the next template's copy overwrites it.
struct Tpl {
    std::uint32_t off = 0;
    std::uint8_t len = 0;
    std::uint8_t imm = 0, check = 0, flags = 0;
};
static_assert(sizeof(Tpl) == 8);
// flags; (flags & isBranch) >> 1 is 1 for a branch. A template with isTouch calls the stub that makes a block of
// a scratchpad made on demand; `check` is then the offset of that call's rel32.
inline constexpr std::uint8_t isFloatCheck = 1, isBranch = 2, isTouch = 4;
inline constexpr std::size_t branchMaskAt = 5, branchCounterAt = 14, branchCounter2At = 24;  // after imm
inline constexpr std::size_t patchReach = 32;  // how far past a template's end a patch may land

// A longer piece of fixed code (prologue, epilogue) with the offset of its frame size.
struct Block {
    std::uint32_t off = 0;
    std::uint16_t len = 0;
    std::uint16_t frame = 0;
};

// Frame offset of the first taken counter; the prologue's `zero` template clears 16 of them
// at a time, each compilation patching the displacement.
inline constexpr int frameCounters = 176;

inline constexpr unsigned tableOps = numOps + 1;  // the last one stands for every opcode above 14
inline constexpr unsigned variants = 2;           // templates per opcode and register pair
inline constexpr unsigned scratchModes = 2;       // filled, and made on demand (the accesses check)

struct Templates {
    std::vector<std::uint8_t> pool;  // the code of every template, 64 bytes of slack at the end
    std::vector<Tpl> body;           // by templateOf
    Tpl stub[16];                    // float repair, by dst register
    Tpl zero;                        // clears 16 taken counters
    Tpl touch;                       // the stub that makes a block on first touch (called)
    Block prologue, epilogue;
    std::size_t maxBody = 0, maxStub = 0;
    // Longest code of an opcode's instruction (with its repair stub), whatever its
    // registers: bounds a program's code from its opcodes alone.
    std::uint8_t opBound[tableOps] = {};
    // Which template of an opcode an instruction takes: bit variantShift[op] of its
    // immediate, masked with variantMask[op] (copied from the opcode table).
    std::uint8_t variantShift[tableOps] = {}, variantMask[tableOps] = {};
};

// The process-wide templates, built on first use.
const Templates& templates();

inline std::size_t bodyIndex(unsigned mode, unsigned op, unsigned variant, unsigned d, unsigned s) {
    return (((mode * tableOps + op) * variants + variant) * 16 + d) * 16 + s;
}

// The template of instruction `in` (mode 1: the scratchpad made on demand), as an index
// into Templates::body; no branch on the instruction's contents.
inline std::size_t templateOf(const Templates& t, const instr& in, unsigned mode) {
    const unsigned op = in.op < numOps ? in.op : numOps;
    const unsigned v = (in.imm >> t.variantShift[op]) & t.variantMask[op];
    return bodyIndex(mode, op, v, in.dst & 15u, in.src & 15u);
}

}  // namespace twfast
