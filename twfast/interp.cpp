// The reference interpreter of the program: one pass, instruction by instruction. It is
// the executor on every processor, and what the compiled code is tested against.
#include <algorithm>
#include <bit>
#include <cmath>

#include "twfast/aes.h"
#include "twfast/bytes.h"
#include "twfast/core.h"
#include "twfast/hash.h"
#include "twfast/mulhi.h"

// The digest needs every float operation rounded once to binary64; x87 arithmetic keeps
// 80-bit intermediates and gives other digests.
#if defined(__i386__) && !defined(__SSE2_MATH__)
#error "32-bit x86 builds of the engine need SSE2 floating point: -msse2 -mfpmath=sse"
#endif

namespace twfast {

namespace {

// Zero, an infinity or a NaN: the results that the float check repairs.
inline bool needsRepair(double v) {
    // Clearing the sign bit leaves the magnitude, so zero of either sign gives 0, and every value
    // whose exponent bits are all ones (an infinity or a NaN) compares at or above
    // 0x7FF0000000000000.
    const std::uint64_t mag = bits(v) & 0x7FFFFFFFFFFFFFFFULL;
    return mag == 0 || mag >= 0x7FF0000000000000ULL;
}

// A subnormal has a zero exponent and a non-zero mantissa, so its magnitude lies strictly between
// 0 and the bits of the smallest normal; the interpreter keeps such results and only counts them.
inline bool isSubnormal(double v) {
    const std::uint64_t mag = bits(v) & 0x7FFFFFFFFFFFFFFFULL;
    return mag != 0 && mag < 0x0010000000000000ULL;
}

// The values of one pass, gathered so that every instantiation of interpret takes a single
// argument; taken holds one counter per instruction, which runProgram clears before the pass.
struct ProgramView {
    const instr* prog;
    std::uint8_t* taken;
    std::uint64_t* scratch;
    std::int64_t size;
    std::uint64_t branchMask;
    std::uint64_t rotSalt;
    const Aes128* aes;
    VMCore* core;  // makes the blocks of a scratchpad made on demand
};

// `fold` receives old ^ new of every scratch word the program changes, in the word's lane.
// OnDemand: every access first makes the block it touches, unless the hash made it.
template <bool Counting, bool OnDemand>
void interpret(const ProgramView& v, Registers& regs, std::uint64_t loop, PassStats* stats, std::uint64_t* fold) {
    // The registers work in locals and go back to regs only after the last instruction, once the
    // pass has run.
    std::uint64_t r[16];
    double f[8];
    for (int i = 0; i < 16; ++i) r[i] = regs.r[i];
    for (int i = 0; i < 8; ++i) f[i] = regs.f[i];
    std::uint64_t* const scratch = v.scratch;

    std::int64_t pc = 0;
    while (pc < v.size) {
        const instr in = v.prog[pc];
        // Masking lets any byte name a register: 16 integer registers, 8 float registers.
        const unsigned d = in.dst & 15, s = in.src & 15;
        const unsigned fd = in.dst & 7, fs = in.src & 7;
        const std::uint64_t imm = in.imm;  // zero-extended
        if constexpr (Counting) {
            // Opcodes at or above numOps are not counted, which keeps the index inside stats->ops.
            if (in.op < numOps) ++stats->ops[in.op];
        }
        switch (in.op) {
            case opIADD: r[d] = r[d] + r[s] + imm; break;
            case opIMUL: r[d] = r[d] * (r[s] | 1); break;
            case opIMULH: r[d] = mulhi64(r[d], r[s]) ^ imm; break;
            case opIXOR: r[d] = r[d] ^ (r[s] + v.rotSalt); break;
            case opIROTR: r[d] = std::rotr(r[d], static_cast<int>((imm ^ r[s]) & 63)); break;
            case opINEG: r[d] = ~r[d] + imm; break;
            case opFADD:
            case opFMUL:
            case opFDIV:
            case opFSQRT: {
                double x;
                if (in.op == opFADD) x = f[fd] + f[fs];
                else if (in.op == opFMUL) x = f[fd] * f[fs];
                else if (in.op == opFDIV) x = f[fd] / normFloat(bits(f[fs]));
                else x = std::sqrt(std::fabs(f[fd]));
                // A zero, infinite or NaN result is replaced by a value made from the
                // destination's integer register with its low bit set, so the repair depends only
                // on the VM's state.
                if (needsRepair(x)) {
                    x = normFloat(r[d] | 1);
                    if constexpr (Counting) ++stats->floatRepairs;
                } else if constexpr (Counting) {
                    if (isSubnormal(x)) ++stats->subnormalsKept;
                }
                f[fd] = x;
                break;
            }
            case opLOAD: {
                // The mask keeps an 8-byte-aligned byte offset inside the scratchpad and the shift
                // turns it into a word index. For example, r[s] + imm = 0x200007 masks to 0, which
                // is word 0.
                const std::size_t w = ((r[s] + imm) & scratchMask) >> 3;
                // On demand, the block is made before the read, so the read never sees a word the
                // fill has not written.
                if constexpr (OnDemand) v.core->touch(w);
                r[d] ^= scratch[w];
                break;
            }
            case opSTORE: {
                const std::size_t w = ((r[d] + imm) & scratchMask) >> 3;
                if constexpr (OnDemand) v.core->touch(w);
                // The store XORs rather than overwrites, and the pass number is added to the
                // value; the same x is old ^ new for the fold.
                const std::uint64_t x = r[s] + loop;
                scratch[w] ^= x;
                fold[w & 7] ^= x;
                break;
            }
            case opCBRANCH:
                // Taken only while this instruction's counter is below branchLimit, so a branch
                // goes back at most 8 times per pass and every pass ends.
                if (((r[d] + imm) & v.branchMask) == 0 && v.taken[pc] < branchLimit) {
                    ++v.taken[pc];
                    if constexpr (Counting) ++stats->branchesTaken;
                    // For example, imm = 40 gives 40 % 31 + 1 = 10; at pc 5 the target is clamped
                    // to 0. The continue skips the ++pc, so execution resumes at the target
                    // itself.
                    const auto back = static_cast<std::int64_t>(imm % branchSpan + 1);
                    pc = pc >= back ? pc - back : 0;
                    continue;
                }
                break;
            case opAESR: {
                // aesrMask gives a 16-byte-aligned offset, so w is even and w + 1 stays inside the
                // scratchpad.
                const std::size_t w = ((r[s] + imm) & aesrMask) >> 3;
                if constexpr (OnDemand) v.core->touch(w);
                std::uint8_t block[16];
                store64le(block, scratch[w]);
                store64le(block + 8, scratch[w + 1]);
                aesEncryptBlock(*v.aes, block);
                const std::uint64_t lo = load64le(block), hi = load64le(block + 8);
                // Both lanes receive old ^ new before the words are overwritten.
                fold[w & 7] ^= scratch[w] ^ lo;
                fold[(w + 1) & 7] ^= scratch[w + 1] ^ hi;
                scratch[w] = lo;
                scratch[w + 1] = hi;
                r[d] ^= lo;
                break;
            }
            case opXDOM:
                if (imm & 1) {
                    f[fd] = f[fd] * normFloat(r[s]);  // no float check on this form
                    if constexpr (Counting) {
                        if (std::isinf(f[fd])) ++stats->xdomInf;
                    }
                } else {
                    r[d] ^= bits(f[fs]);
                }
                break;
            default: break;  // opcodes above 14 do nothing
        }
        ++pc;
    }

    for (int i = 0; i < 16; ++i) regs.r[i] = r[i];
    for (int i = 0; i < 8; ++i) regs.f[i] = f[i];
}

}  // namespace

void VMCore::runProgram(Registers& regs, std::uint64_t loop, PassStats* stats, Fold* fold) {
    // The counters are cleared on every pass, because the branchLimit bound counts the takes
    // within one pass.
    std::fill_n(takenMem.get(), params->ProgSize, std::uint8_t{0});
    const ProgramView v{
        progMem.get(), takenMem.get(), scratch().data(), params->ProgSize, params->BranchMask, params->RotSalt, &aes,
        this};
    // Without a caller's fold, the deltas go to a local buffer that is discarded, so the
    // interpreter never tests for null.
    Fold unused{};
    std::uint64_t* f = fold ? fold->data() : unused.data();
    // Counting and on-demand are chosen here, once per pass, so the instruction loop tests
    // neither.
    if (onDemand()) {
        if (stats) interpret<true, true>(v, regs, loop, stats, f);
        else interpret<false, true>(v, regs, loop, nullptr, f);
    } else {
        if (stats) interpret<true, false>(v, regs, loop, stats, f);
        else interpret<false, false>(v, regs, loop, nullptr, f);
    }
}

}  // namespace twfast
