// The AArch64 templates of the program compiler, one small emitter per opcode, in the
// shape of the x86-64 ones (jit_templates.cpp): the same table, the same patch points.
//
// Machine state while a pass runs (VM registers on the left):
//   r0..r4    x4..x8        r5..r7   x15..x17        r8..r15   x19..x26
//   f0..f7    d0..d7
//   x0        the JitState  x1 the scratchpad         x2 the salt       x3 the pass index
//   x27       the branch mask (patched into the prologue by each compilation)
//   x28       the bitmap of blocks made (on demand)   x29 the state's fold
//   x9..x14   temporaries (x9 holds an immediate, then a scratchpad address)
//   v16..v26  the AES round keys 0..10 of the VM's cipher
//   v27, v30, v31  temporaries; v28 the largest finite double, v29 the smallest subnormal
// Frame: the callee-saved registers x19..x30 above the stack pointer as the pass found
// it, and below them one taken-counter byte per opCBRANCH from sp + 0. The pass calls
// nothing but its own touch stub (bl), so x30 is saved once.
//
// Every immediate is a MOVZ/MOVK pair of W forms into x9 (zero-extended, as the VM reads
// it), so that no opcode needs a second variant for large immediates; opXDOM keeps its two.
// The float check is fabs, fcmp against the smallest subnormal, fccmp against the largest
// finite double, and b.hi to the repair stub: zero, the infinities and the NaNs take it.
// No fused multiply-add is ever emitted; the float environment is the one Hash sets
// (round to nearest, no flushing), which these instructions follow.
#include <cassert>
#include <cstddef>
#include <utility>

#include "twfast/a64.h"
#include "twfast/jit.h"
#include "twfast/jit_templates.h"

namespace twfast {

namespace {

using namespace a64;

constexpr std::uint32_t stateR = offsetof(JitState, regs) + offsetof(Registers, r);
constexpr std::uint32_t stateF = offsetof(JitState, regs) + offsetof(Registers, f);
constexpr std::uint32_t stateFold = offsetof(JitState, fold);
constexpr std::uint32_t stateScratch = offsetof(JitState, scratch);
constexpr std::uint32_t stateLoop = offsetof(JitState, loop);
constexpr std::uint32_t stateSalt = offsetof(JitState, salt);
constexpr std::uint32_t stateKeys = offsetof(JitState, roundKeys);
constexpr std::uint32_t stateFillKeys = offsetof(JitState, fillKeys);
constexpr std::uint32_t stateFillHigh = offsetof(JitState, fillHigh);
constexpr std::uint32_t stateTouched = offsetof(JitState, touched);

constexpr X vmGpr[16] = {x(4),  x(5),  x(6),  x(7),  x(8),  x(15), x(16), x(17),
                         x(19), x(20), x(21), x(22), x(23), x(24), x(25), x(26)};
constexpr X state = x(0), scratchBase = x(1), salt = x(2), loopIndex = x(3);
constexpr X branchMask = x(27), touched = x(28), fold = x(29);
constexpr X t0 = x(9), t1 = x(10), t2 = x(11), t3 = x(12), t4 = x(13), t5 = x(14);
constexpr V keyBase = v(16), vt = v(27), dblMax = v(28), dblMin = v(29), va = v(30), vb = v(31);
inline V key(unsigned k) { return v(num(keyBase) + k); }

constexpr std::uint64_t mantissa = 0x000FFFFFFFFFFFFFULL, one = 0x3FF0000000000000ULL;
constexpr int savedBytes = 96;  // x19..x30

// The constants the code takes as logical immediates.
static_assert(bitmask(mantissa) && bitmask(one) && bitmask(1) && bitmask(scratchMask) && bitmask(aesrMask) &&
              bitmask(0x38) && bitmask(0x30) && bitmask(~std::uint64_t{15}));

// A logical immediate the static_assert above vouches for.
void logic(Writer& w, Logic op, X d, X n, std::uint64_t imm) {
    [[maybe_unused]] const bool ok = logicImm(w, op, d, n, imm);
    assert(ok);
}

// ---- one emitter per opcode ----------------------------------------------------------------

struct Emit {
    Writer& w;
    std::size_t start;
    X rd, rs;          // R(d) and R(s)
    V fd, fs;          // F(d) and F(s)
    unsigned variant;  // 0 or 1, see OpInfo
    bool onDemand;     // the scratchpad is made on demand: accesses check the bitmap
    Tpl& t;
};

void immAt(Emit& e, std::size_t at) { e.t.imm = static_cast<std::uint8_t>(at - e.start); }
void checkAt(Emit& e, std::size_t at) { e.t.check = static_cast<std::uint8_t>(at - e.start); }

// x9 = imm, patched later.
void loadImm(Emit& e) { immAt(e, movImm32(e.w, t0, 0)); }

// The float check of F(d): to the repair stub when it is zero, infinite or NaN.
void floatCheck(Emit& e) {
    fp1(e.w, Fp1::fabs, vt, e.fd);
    fcmp(e.w, vt, dblMin);                     // ge: at least the smallest subnormal (NaN: not)
    fccmp(e.w, vt, dblMax, 0b0010, Cond::ge);  // else the flags of "greater"
    checkAt(e, bcond(e.w, Cond::hi));          // above the largest finite double, or unordered
}

// d = normFloat(n): the fraction of n under the exponent of one.
void normFloatOf(Writer& w, V d, X n) {
    logic(w, Logic::andr, t0, n, mantissa);
    logic(w, Logic::orr, t0, t0, one);
    fmovFromX(w, d, t0);
}

void emitIadd(Emit& e) {
    add(e.w, e.rd, e.rd, e.rs);
    loadImm(e);
    add(e.w, e.rd, e.rd, t0);
}

void emitImul(Emit& e) {
    logic(e.w, Logic::orr, t0, e.rs, 1);
    alu(e.w, Alu::mul, e.rd, e.rd, t0);
}

void emitImulh(Emit& e) {
    alu(e.w, Alu::umulh, t1, e.rd, e.rs);
    loadImm(e);
    eor(e.w, e.rd, t1, t0);
}

void emitIxor(Emit& e) {
    add(e.w, t0, e.rs, salt);
    eor(e.w, e.rd, e.rd, t0);
}

void emitIrotr(Emit& e) {
    loadImm(e);
    eor(e.w, t0, t0, e.rs);
    alu(e.w, Alu::rorv, e.rd, e.rd, t0);  // rotates by the low 6 bits
}

void emitIneg(Emit& e) {
    mvn(e.w, e.rd, e.rd);
    loadImm(e);
    add(e.w, e.rd, e.rd, t0);
}

void emitFadd(Emit& e) {
    fp(e.w, Fp::fadd, e.fd, e.fd, e.fs);
    floatCheck(e);
}

void emitFmul(Emit& e) {
    fp(e.w, Fp::fmul, e.fd, e.fd, e.fs);
    floatCheck(e);
}

void emitFdiv(Emit& e) {
    fmovToX(e.w, t1, e.fs);
    normFloatOf(e.w, vt, t1);
    fp(e.w, Fp::fdiv, e.fd, e.fd, vt);
    floatCheck(e);
}

void emitFsqrt(Emit& e) {
    fp1(e.w, Fp1::fabs, e.fd, e.fd);
    fp1(e.w, Fp1::fsqrt, e.fd, e.fd);
    floatCheck(e);
}

// x9 = (R(n) + imm) & mask: a scratchpad byte address.
void address(Emit& e, X n, std::uint64_t mask) {
    loadImm(e);
    add(e.w, t0, n, t0);
    logic(e.w, Logic::andr, t0, t0, mask);
}

// On demand, before an access to the scratchpad at byte address x9: unless the bitmap
// marks its block (bit x9 >> 4), call the stub that makes it. x10..x12 are free here.
void touchCheck(Emit& e) {
    if (!e.onDemand) return;
    Writer& w = e.w;
    lsrImm(w, t1, t0, 10);  // the bitmap's word
    ldrReg(w, t2, touched, t1, true);
    lsrImm(w, t3, t0, 4);  // lsrv takes the block number mod 64
    alu(w, Alu::lsrv, t2, t2, t3);
    tbnzSkip(w, t2, 0, 1);
    checkAt(e, bl(w));
    e.t.flags |= isTouch;
}

void emitLoad(Emit& e) {
    address(e, e.rs, scratchMask);
    touchCheck(e);
    ldrReg(e.w, t1, scratchBase, t0);
    eor(e.w, e.rd, e.rd, t1);
}

void emitStore(Emit& e) {
    address(e, e.rd, scratchMask);
    touchCheck(e);
    Writer& w = e.w;
    add(w, t1, e.rs, loopIndex);
    ldrReg(w, t2, scratchBase, t0);
    eor(w, t2, t2, t1);
    strReg(w, t2, scratchBase, t0);
    logic(w, Logic::andr, t3, t0, 0x38);  // the fold's lane of the word, in bytes
    ldrReg(w, t2, fold, t3);
    eor(w, t2, t2, t1);
    strReg(w, t2, fold, t3);
}

// Taken when (R(d) + imm) & mask is zero and the instruction's counter is below the limit:
// the counter goes up and the code jumps back. Counter and target are patched.
void emitCbranch(Emit& e) {
    Writer& w = e.w;
    loadImm(e);
    [[maybe_unused]] const std::size_t imm = e.start + e.t.imm;
    add(w, t0, e.rd, t0);
    tst(w, t0, branchMask);
    bcondSkip(w, Cond::ne, 6);
    [[maybe_unused]] const std::size_t counter = ldrb(w, t1, sp, 0);
    assert(counter == imm + a64BranchCounterAt);
    cmpImm32(w, t1, branchLimit);
    bcondSkip(w, Cond::hs, 3);
    addImm(w, t1, t1, 1, false);
    [[maybe_unused]] const std::size_t counter2 = strb(w, t1, sp, 0);
    assert(counter2 == imm + a64BranchCounter2At);
    b(w);  // to the target
}

void emitAesr(Emit& e) {
    Writer& w = e.w;
    address(e, e.rs, aesrMask);
    touchCheck(e);
    ldrQReg(w, vb, scratchBase, t0);
    movV(w, va, vb);  // keep the old value
    for (unsigned k = 0; k < 9; ++k) {
        aese(w, va, key(k));
        aesmc(w, va, va);
    }
    aese(w, va, key(9));
    eorV(w, va, va, key(10));
    strQReg(w, va, scratchBase, t0);
    eorV(w, vb, vb, va);                  // old ^ new, for the fold
    logic(w, Logic::andr, t1, t0, 0x30);  // the fold's lane pair of the block
    ldrQReg(w, vt, fold, t1);
    eorV(w, vt, vt, vb);
    strQReg(w, vt, fold, t1);
    fmovToX(w, t1, va);
    eor(w, e.rd, e.rd, t1);
}

void emitXdom(Emit& e) {
    if (e.variant == 0) {  // imm even: R(d) ^= bits(F(s))
        fmovToX(e.w, t0, e.fs);
        eor(e.w, e.rd, e.rd, t0);
    } else {  // imm odd: F(d) *= normFloat(R(s)), no float check
        normFloatOf(e.w, vt, e.rs);
        fp(e.w, Fp::fmul, e.fd, e.fd, vt);
    }
}

void emitNothing(Emit&) {}  // opcodes above 14

// As on x86-64, but only opXDOM has a second template: every immediate is zero-extended
// by its MOVZ/MOVK pair.
struct OpInfo {
    void (*emit)(Emit&);
    std::uint8_t variantShift, variantMask;
    std::uint8_t flags;  // isFloatCheck, isBranch
    bool patchesImm;     // whether the template carries the immediate
};
constexpr OpInfo opInfo[tableOps] = {
    /* opIADD    */ {emitIadd, 0, 0, 0, true},
    /* opIMUL    */ {emitImul, 0, 0, 0, false},
    /* opIMULH   */ {emitImulh, 0, 0, 0, true},
    /* opIXOR    */ {emitIxor, 0, 0, 0, false},
    /* opIROTR   */ {emitIrotr, 0, 0, 0, true},
    /* opINEG    */ {emitIneg, 0, 0, 0, true},
    /* opFADD    */ {emitFadd, 0, 0, isFloatCheck, false},
    /* opFMUL    */ {emitFmul, 0, 0, isFloatCheck, false},
    /* opFDIV    */ {emitFdiv, 0, 0, isFloatCheck, false},
    /* opFSQRT   */ {emitFsqrt, 0, 0, isFloatCheck, false},
    /* opLOAD    */ {emitLoad, 0, 0, 0, true},
    /* opSTORE   */ {emitStore, 0, 0, 0, true},
    /* opCBRANCH */ {emitCbranch, 0, 0, isBranch, true},
    /* opAESR    */ {emitAesr, 0, 0, 0, true},
    /* opXDOM    */ {emitXdom, 0, 1, 0, false},
    /* above 14  */ {emitNothing, 0, 0, 0, false},
};
static_assert(opIADD == 0 && opCBRANCH == 12 && opXDOM == 14 && numOps == 15);

void assemble(Writer& w, unsigned mode, unsigned op, unsigned variant, unsigned d, unsigned s, Tpl& t) {
    const OpInfo& info = opInfo[op];
    t.flags = info.flags;
    Emit e{w, w.pos, vmGpr[d], vmGpr[s], v(d & 7), v(s & 7), variant, mode == 1, t};
    info.emit(e);
    closeTemplate(t, w.pos - e.start, info.patchesImm);
}

// The stub a template on demand calls (bl) when its block is not made: x9 holds the
// access's byte address. It encrypts the block's counter block (LE64(2b) || the fill's
// high half) under the fill's round keys, stores it and marks it. It may change x10..x14,
// v27, v30 and v31, and keeps everything else.
void assembleTouch(Writer& w) {
    logic(w, Logic::andr, t1, t0, ~std::uint64_t{15});  // the block's byte offset, 16b
    lsrImm(w, t2, t1, 3);                               // 2b, the counter
    ldr(w, t3, state, stateFillHigh);
    fmovFromX(w, va, t2);
    insD1(w, va, t3);
    ldr(w, t4, state, stateFillKeys);
    for (unsigned k = 0; k < 10; ++k) {
        const V rk = k % 2 ? vt : vb;
        ldrQ(w, rk, t4, 16 * k);
        aese(w, va, rk);
        if (k < 9) aesmc(w, va, va);
    }
    ldrQ(w, vb, t4, 160);
    eorV(w, va, va, vb);
    strQReg(w, va, scratchBase, t1);
    // The mark: bit b of the bitmap.
    lsrImm(w, t2, t1, 4);   // b
    lsrImm(w, t3, t1, 10);  // its word
    ldrReg(w, t4, touched, t3, true);
    movz(w, t5, 1);
    alu(w, Alu::lslv, t5, t5, t2);  // bit b mod 64
    alu(w, Alu::orr, t4, t4, t5);
    strReg(w, t4, touched, t3, true);
    ret(w);
}

void assembleStub(Writer& w, unsigned d) {
    logic(w, Logic::orr, t0, vmGpr[d], 1);  // R(d) | 1
    normFloatOf(w, v(d & 7), t0);
    b(w);  // back after the check
}

// The VM registers in their order, two at a time.
void vmPairs(Writer& w, bool load) {
    for (unsigned i = 0; i < 16; i += 2) {
        const int at = static_cast<int>(stateR + 8 * i);
        if (load) ldpX(w, vmGpr[i], vmGpr[i + 1], state, at);
        else stpX(w, vmGpr[i], vmGpr[i + 1], state, at);
    }
    for (unsigned j = 0; j < 8; j += 2) {
        const int at = static_cast<int>(stateF + 8 * j);
        if (load) ldpD(w, v(j), v(j + 1), state, at);
        else stpD(w, v(j), v(j + 1), state, at);
    }
}

// Returns the offsets of the frame's sub and of the mask's load.
std::pair<std::size_t, std::size_t> assemblePrologue(Writer& w) {
    stpX(w, x(29), x(30), sp, -savedBytes, Index::pre);
    for (unsigned r = 19; r < 29; r += 2) stpX(w, x(r), x(r + 1), sp, static_cast<int>(16 + 8 * (r - 19)));
    const std::size_t frame = subImm(w, sp, sp, 0);
    ldr(w, scratchBase, state, stateScratch);
    ldr(w, salt, state, stateSalt);
    ldr(w, loopIndex, state, stateLoop);
    ldr(w, touched, state, stateTouched);
    addImm(w, fold, state, stateFold);
    const std::size_t mask = movImm64Fixed(w, branchMask, 0);
    vmPairs(w, true);
    for (unsigned k = 0; k < 10; k += 2) ldpQ(w, key(k), key(k + 1), state, static_cast<int>(stateKeys + 16 * k));
    ldrQ(w, key(10), state, stateKeys + 160);
    movImm(w, t0, 0x7FEFFFFFFFFFFFFFULL);
    fmovFromX(w, dblMax, t0);
    movImm(w, t0, 1);
    fmovFromX(w, dblMin, t0);
    zeroV(w, vb);  // for the taken counters
    return {frame, mask};
}

std::size_t assembleEpilogue(Writer& w) {
    vmPairs(w, false);
    const std::size_t frame = addImm(w, sp, sp, 0);
    for (unsigned r = 19; r < 29; r += 2) ldpX(w, x(r), x(r + 1), sp, static_cast<int>(16 + 8 * (r - 19)));
    ldpX(w, x(29), x(30), sp, savedBytes, Index::post);
    ret(w);
    return frame;
}

std::size_t insnsOf(const Writer& w) { return w.pos / 4; }

Templates buildTemplates() {
    TemplateBuild b;
    const auto add = [&](auto&& assembleInto) { return addPiece<Writer>(b, assembleInto, insnsOf); };
    buildBodies<Writer>(b, opInfo, assemble, assembleStub, insnsOf);
    Templates& t = b.t;
    std::pair<std::size_t, std::size_t> at;
    auto [pOff, pLen] = add([&](Writer& w) { at = assemblePrologue(w); });
    t.prologue = Block{pOff, static_cast<std::uint16_t>(pLen), static_cast<std::uint16_t>(at.first),
                       static_cast<std::uint16_t>(at.second)};
    std::size_t frameAt = 0;
    auto [eOff, eLen] = add([&](Writer& w) { frameAt = assembleEpilogue(w); });
    t.epilogue = Block{eOff, static_cast<std::uint16_t>(eLen), static_cast<std::uint16_t>(frameAt)};
    // str q31, [sp, #16k]: the template's one instruction.
    auto [zOff, zLen] = add([&](Writer& w) { strQ(w, vb, sp, 0); });
    t.zero = Tpl{zOff, static_cast<std::uint8_t>(zLen)};
    auto [tOff, tLen] = add([&](Writer& w) { assembleTouch(w); });
    t.touch = Tpl{tOff, static_cast<std::uint8_t>(tLen)};
    return finishTemplates(b, opInfo);
}

}  // namespace

const Templates& a64Templates() {
    static const Templates t = buildTemplates();
    return t;
}

}  // namespace twfast
