// The program compiler's instruction templates: every possible instruction (opcode,
// variant, dst register, src register) assembled once per process, with the places a
// compilation patches. Built on first use and shared by every VM. One set per processor
// family, of one shape: x86-64's (jit_templates.cpp) and AArch64's
// (jit_templates_a64.cpp); either can be built on any host (tests and code-size reports),
// and the one of the build's processor is the one that runs (jit_patch.h).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "twfast/isa.h"
#include "twfast/program.h"

namespace twfast {

// One assembled instruction, 8 bytes so that the table stays small in the cache. `imm` is
// the offset of the immediate (x86-64: the imm32; AArch64: its MOVZ/MOVK pair); `check`
// that of the float check's jump to its repair stub (x86-64: its rel32; AArch64: the
// b.cond). An opCBRANCH has its mask and its two counter displacements at fixed distances
// after its immediate (x86-64: branchMaskAt, branchCounterAt, branchCounter2At; AArch64:
// a64BranchCounterAt, a64BranchCounter2At, the mask being in a register), and ends in the
// jump of the take. A template without one of these has the offset `len` there: the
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
// AArch64: the ldrb and the strb of an opCBRANCH's counter, after its immediate; how far
// past a template's end a patch may land.
inline constexpr std::size_t a64BranchCounterAt = 20, a64BranchCounter2At = 36;
inline constexpr std::size_t a64PatchReach = 48;

// A longer piece of fixed code (prologue, epilogue) with the offset of its frame size and,
// on AArch64, of the prologue's load of the branch mask.
struct Block {
    std::uint32_t off = 0;
    std::uint16_t len = 0;
    std::uint16_t frame = 0;
    std::uint16_t mask = 0;
};

// Frame offset of the first taken counter; the prologue's `zero` template clears 16 of them
// at a time, each compilation patching the displacement (x86-64; on AArch64 the counters
// start at the stack pointer).
inline constexpr int frameCounters = 176;
inline constexpr int a64FrameCounters = 0;

inline constexpr unsigned tableOps = numOps + 1;  // the last one stands for every opcode above 14
inline constexpr unsigned variants = 2;           // templates per opcode and register pair
inline constexpr unsigned scratchModes = 2;       // filled, and made on demand (the accesses check)

struct Templates {
    std::vector<std::uint8_t> pool;   // the code of every template, 64 bytes of slack at the end
    std::vector<Tpl> body;            // by templateOf
    std::vector<std::uint8_t> insns;  // instructions of every body template (code-size reports)
    Tpl stub[16];                     // float repair, by dst register
    std::uint8_t stubInsns[16] = {};
    Tpl zero;   // clears 16 taken counters
    Tpl touch;  // the stub that makes a block on first touch (called)
    Block prologue, epilogue;
    std::size_t maxBody = 0, maxStub = 0;
    // Longest code of an opcode's instruction (with its repair stub), whatever its
    // registers: bounds a program's code from its opcodes alone.
    std::uint8_t opBound[tableOps] = {};
    // Which template of an opcode an instruction takes: bit variantShift[op] of its
    // immediate, masked with variantMask[op] (copied from the opcode table).
    std::uint8_t variantShift[tableOps] = {}, variantMask[tableOps] = {};
};

// The process-wide templates of each processor family, built on first use.
const Templates& x86Templates();
const Templates& a64Templates();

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

// Building a family's templates (jit_templates.cpp, jit_templates_a64.cpp), the part
// they share: the table of every instruction's template and the repair stubs, assembled
// piece by piece through the family's writer (a record W{data, pos}) into the pool.
constexpr std::size_t bodyCount = std::size_t{scratchModes} * tableOps * variants * 256;
// The opcodes whose code differs when the scratchpad is made on demand.
inline bool touchesScratch(unsigned op) { return op == opLOAD || op == opSTORE || op == opAESR; }

// Ends the template `t` of `len` bytes: a patch it does not carry (the immediate, unless
// `patchesImm`; the check, unless it has a float check or a touch) aims past its end.
inline void closeTemplate(Tpl& t, std::size_t len, bool patchesImm) {
    assert(len <= 255 && "a template's length is a byte");
    t.len = static_cast<std::uint8_t>(len);
    if (!patchesImm) t.imm = t.len;
    if (!(t.flags & (isFloatCheck | isTouch))) t.check = t.len;
}

struct TemplateBuild {
    Templates t;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(std::size_t{1} << 16);  // takes each piece
    std::size_t insns = 0;  // instructions of the last piece added
};

// Appends what `assembleInto(w)` writes to the pool; its offset and length. `insnsOf(w)`
// counts the instructions written.
template <typename W, typename Assemble, typename Count>
std::pair<std::uint32_t, std::size_t> addPiece(TemplateBuild& b, Assemble&& assembleInto, Count insnsOf) {
    W w{b.buf.data(), 0};
    assembleInto(w);
    b.insns = insnsOf(w);
    const auto off = static_cast<std::uint32_t>(b.t.pool.size());
    b.t.pool.insert(b.t.pool.end(), b.buf.begin(), b.buf.begin() + static_cast<std::ptrdiff_t>(w.pos));
    return {off, w.pos};
}

// The variant rules of the opcodes (info[op].variantShift and .variantMask), the template
// of every instruction as `assemble(w, mode, op, v, d, s, tpl)` writes it, and the repair
// stub of every dst register as `assembleStub(w, d)` does. An opcode of one form shares
// its first variant's template, and one that does not touch the scratchpad has the same
// template in both modes.
template <typename W, typename Info, typename Assemble, typename Stub, typename Count>
void buildBodies(TemplateBuild& b, const Info& info, Assemble&& assemble, Stub&& assembleStub, Count insnsOf) {
    Templates& t = b.t;
    t.body.resize(bodyCount);
    t.insns.resize(bodyCount);
    for (unsigned op = 0; op < tableOps; ++op) {
        t.variantShift[op] = info[op].variantShift;
        t.variantMask[op] = info[op].variantMask;
    }
    for (unsigned mode = 0; mode < scratchModes; ++mode)
        for (unsigned op = 0; op < tableOps; ++op)
            for (unsigned v = 0; v < variants; ++v)
                for (unsigned d = 0; d < 16; ++d)
                    for (unsigned s = 0; s < 16; ++s) {
                        const std::size_t at = bodyIndex(mode, op, v, d, s);
                        if (v > 0 && info[op].variantMask == 0) {  // one form only: share it
                            t.body[at] = t.body[bodyIndex(mode, op, 0, d, s)];
                            t.insns[at] = t.insns[bodyIndex(mode, op, 0, d, s)];
                            continue;
                        }
                        if (mode > 0 && !touchesScratch(op)) {  // the same code in both modes
                            t.body[at] = t.body[bodyIndex(0, op, v, d, s)];
                            t.insns[at] = t.insns[bodyIndex(0, op, v, d, s)];
                            continue;
                        }
                        Tpl tpl;
                        tpl.off = addPiece<W>(
                                      b, [&](W& w) { assemble(w, mode, op, v, d, s, tpl); }, insnsOf)
                                      .first;
                        t.body[at] = tpl;
                        t.insns[at] = static_cast<std::uint8_t>(b.insns);
                        if (tpl.len > t.maxBody) t.maxBody = tpl.len;
                        if (tpl.len > t.opBound[op]) t.opBound[op] = tpl.len;
                    }
    for (unsigned d = 0; d < 16; ++d) {
        const auto [off, len] = addPiece<W>(
            b, [&](W& w) { assembleStub(w, d); }, insnsOf);
        t.stub[d] = Tpl{off, static_cast<std::uint8_t>(len)};
        t.stubInsns[d] = static_cast<std::uint8_t>(b.insns);
        if (len > t.maxStub) t.maxStub = len;
    }
}

// The end of a build: the bound of an opcode with a float check takes its repair stub in,
// and the pool gets the 64 bytes of slack that copies of whole 64-byte pieces need.
template <typename Info>
Templates finishTemplates(TemplateBuild& b, const Info& info) {
    Templates& t = b.t;
    for (unsigned op = 0; op < tableOps; ++op)
        if (info[op].flags & isFloatCheck) t.opBound[op] = static_cast<std::uint8_t>(t.opBound[op] + t.maxStub);
    t.pool.resize(t.pool.size() + 64);
    return std::move(t);
}

}  // namespace twfast
