// The templates of the program compiler, one small emitter per opcode.
//
// Machine state while a pass runs (VM registers on the left):
//   r0..r10   rbx rbp rsi rdi r8 r9 r10 r11 r12 r13 r14
//   r11..r15  frame slots (measured: spilling five of sixteen costs nothing, the passes
//             are bound by the latency of opAESR chains)
//   f0..f7    xmm0..xmm7
//   the scratchpad base in machine register r15
//   rax rcx rdx, xmm8 xmm9   temporaries
//   xmm10..xmm15             AES round keys 1..6
// Frame, rsp-relative. The compiled pass calls nothing, so the 128 bytes below rsp (the
// red zone, which signal delivery leaves alone) hold the hot constants within reach of
// one-byte displacements:
//   -128 round keys 0, 7, 8, 9, 10      -48 mantissa mask   -32 one
//   (-16..-1 stay free: the call of the touch stub puts its return address at -8)
//   0 r11..r15   40 pass index   48 float check bound   56 salt   64 fold (8 words)
//   128 abs mask   144 JitState pointer   152 bitmap of blocks made   160 one with bit 0
//   176 one taken-counter byte per opCBRANCH
#include "twfast/jit_templates.h"

#include <cassert>
#include <cstddef>
#include <utility>

#include "twfast/cpu.h"
#include "twfast/jit.h"
#include "twfast/x86.h"

namespace twfast {

namespace {

using namespace x86;

// ---- the state and the frame -------------------------------------------------------------

// Where the code finds the fields of its JitState (displacements from the pointer it is
// given); every one fits in a 32-bit displacement.
constexpr int stateR = static_cast<int>(offsetof(JitState, regs) + offsetof(Registers, r));
constexpr int stateF = static_cast<int>(offsetof(JitState, regs) + offsetof(Registers, f));
constexpr int stateFold = static_cast<int>(offsetof(JitState, fold));
constexpr int stateScratch = static_cast<int>(offsetof(JitState, scratch));
constexpr int stateLoop = static_cast<int>(offsetof(JitState, loop));
constexpr int stateSalt = static_cast<int>(offsetof(JitState, salt));
constexpr int stateConsts = static_cast<int>(offsetof(JitState, consts));
constexpr int stateKeys = static_cast<int>(offsetof(JitState, roundKeys));
constexpr int stateFillKeys = static_cast<int>(offsetof(JitState, fillKeys));
constexpr int stateFillHigh = static_cast<int>(offsetof(JitState, fillHigh));
constexpr int stateTouched = static_cast<int>(offsetof(JitState, touched));
#if defined(__x86_64__)  // where the compiled code runs (jit.cpp); elsewhere the layout is a 32-bit one, never run
static_assert(stateFold % 16 == 0 && stateConsts % 16 == 0 && stateKeys % 16 == 0, "movdqa needs 16-byte alignment");
#endif

constexpr int frameKey0 = -128;
constexpr int frameKey7 = -112;  // keys 7..10 follow, 16 bytes apart
constexpr int frameMant = -48;
constexpr int frameOne = -32;
constexpr int frameOneOr1 = 160;
constexpr int frameSpill = 0;
constexpr int frameLoop = 40;
constexpr int frameCheck = 48;
constexpr int frameSalt = 56;
constexpr int frameFold = 64;
constexpr int frameAbs = 128;
constexpr int frameState = 144;
constexpr int frameTouched = 152;
static_assert(frameKey7 + 16 * 4 <= frameMant && frameOne + 16 <= -16 && frameSpill + 8 * 5 <= frameLoop &&
              frameFold + 64 <= frameAbs && frameState + 8 <= frameTouched && frameTouched + 8 <= frameOneOr1 &&
              frameOneOr1 + 16 <= frameCounters);

constexpr int gprRegs = 11;  // VM registers r0..r10 live in machine registers
constexpr Gpr vmGpr[gprRegs] = {RBX, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14};
constexpr Gpr scratchBase = R15;

// Largest value whose float check passes: a finite, non-zero double has (bits << 1) - 1
// below this bound; zero, the infinities and the NaNs reach it.
constexpr std::uint64_t checkBound = 0xFFDFFFFFFFFFFFFFULL;

bool inGpr(unsigned i) { return i < gprRegs; }
Rm vmReg(unsigned i) { return inGpr(i) ? reg(vmGpr[i]) : Rm(mem(RSP, frameSpill + 8 * static_cast<int>(i - gprRegs))); }

// eax = low 32 bits of R(i) + imm, with the imm32 patched later; returns its offset.
std::size_t addressInEax(Writer& w, unsigned i) {
    if (inGpr(i)) {
        lea(w, RAX, mem(vmGpr[i], 0, true), false);  // lea eax, [reg + disp32]
        return w.pos - 4;
    }
    movRegRm(w, RAX, vmReg(i), false);  // mov eax, [slot]
    return aluEaxImm32(w, aluAdd, 0);
}

// ---- one emitter per opcode ----------------------------------------------------------------

// What an emitter is given, and where it records its patch points (offsets from `start`).
struct Emit {
    Writer& w;
    std::size_t start;
    unsigned d, s;     // integer register numbers: dst and src selector mod 16
    unsigned fd, fs;   // float register numbers: the selectors mod 8
    Rm rd, rs;         // R(d) and R(s) as operands
    unsigned variant;  // 0 or 1, see OpInfo
    bool onDemand;     // the scratchpad is made on demand: accesses check the bitmap
    Tpl& t;
};

void immAt(Emit& e, std::size_t at) { e.t.imm = static_cast<std::uint8_t>(at - e.start); }
void checkAt(Emit& e, std::size_t at) { e.t.check = static_cast<std::uint8_t>(at - e.start); }

// D += imm (zero-extended): an imm32 sign-extends, so immediates from 2^31 take a mov.
void addImm(Emit& e) {
    if (e.variant == 0) {
        immAt(e, aluRmImm32(e.w, aluAdd, e.rd, 0));
    } else {
        immAt(e, movImm32(e.w, RAX, 0));
        aluRmReg(e.w, aluAdd, e.rd, RAX);
    }
}

// The float check of F(d): jump to the repair stub when the value is zero, infinite or NaN.
void floatCheck(Emit& e) {
    movqToGpr(e.w, reg(RAX), xmm(e.fd));
    lea(e.w, RAX, memIndex(RAX, RAX, -1));  // (bits << 1) - 1
    aluRegRm(e.w, aluCmp, RAX, mem(RSP, frameCheck));
    checkAt(e, jccNear(e.w, condAe));
}

void emitIadd(Emit& e) {
    if (inGpr(e.s)) {
        aluRmReg(e.w, aluAdd, e.rd, vmGpr[e.s]);
    } else {
        movRegRm(e.w, RAX, e.rs);
        aluRmReg(e.w, aluAdd, e.rd, RAX);
    }
    addImm(e);
}

void emitImul(Emit& e) {
    movRegRm(e.w, RAX, e.rs);
    aluRmImm8(e.w, aluOr, reg(RAX), 1);
    if (inGpr(e.d)) {
        imul(e.w, vmGpr[e.d], reg(RAX));
    } else {
        imul(e.w, RAX, e.rd);
        movRmReg(e.w, e.rd, RAX);
    }
}

void emitImulh(Emit& e) {
    movRegRm(e.w, RAX, e.rd);
    mulRm(e.w, e.rs);  // rdx:rax = rax * S
    if (e.variant == 0) {
        immAt(e, aluRmImm32(e.w, aluXor, reg(RDX), 0));
    } else {
        immAt(e, movImm32(e.w, RCX, 0));
        aluRmReg(e.w, aluXor, reg(RDX), RCX);
    }
    movRmReg(e.w, e.rd, RDX);
}

void emitIxor(Emit& e) {
    movRegRm(e.w, RAX, e.rs);
    aluRegRm(e.w, aluAdd, RAX, mem(RSP, frameSalt));
    aluRmReg(e.w, aluXor, e.rd, RAX);
}

void emitIrotr(Emit& e) {
    movRegRm(e.w, RCX, e.rs, false);                        // mov ecx, S
    immAt(e, aluRmImm32(e.w, aluXor, reg(RCX), 0, false));  // ror takes the low 6 bits
    rorCl(e.w, e.rd);
}

void emitIneg(Emit& e) {
    notRm(e.w, e.rd);
    addImm(e);
}

void emitFadd(Emit& e) {
    sse(e.w, Sse::addsd, xmm(e.fd), reg(xmm(e.fs)));
    floatCheck(e);
}

void emitFmul(Emit& e) {
    sse(e.w, Sse::mulsd, xmm(e.fd), reg(xmm(e.fs)));
    floatCheck(e);
}

void emitFdiv(Emit& e) {
    sse(e.w, Sse::movapd, XMM8, reg(xmm(e.fs)));
    sse(e.w, Sse::andpd, XMM8, mem(RSP, frameMant));  // the divisor's fraction under the exponent of one
    sse(e.w, Sse::orpd, XMM8, mem(RSP, frameOne));
    sse(e.w, Sse::divsd, xmm(e.fd), reg(XMM8));
    floatCheck(e);
}

void emitFsqrt(Emit& e) {
    sse(e.w, Sse::andpd, xmm(e.fd), mem(RSP, frameAbs));  // |x|
    sse(e.w, Sse::sqrtsd, xmm(e.fd), reg(xmm(e.fd)));
    floatCheck(e);
}

// On demand, before an access to the scratchpad at byte address eax: unless the bitmap
// marks its block (bit addr >> 4), call the stub that makes it. rcx and rdx are free here.
void touchCheck(Emit& e) {
    if (!e.onDemand) return;
    Writer& w = e.w;
    movRegRm(w, RCX, reg(RAX), false);
    shrImm8(w, reg(RCX), 7, false);
    aluRmImm8(w, aluAnd, reg(RCX), -4, false);  // byte offset of the block's dword in the bitmap
    movRegRm(w, RDX, mem(RSP, frameTouched, true));
    movRegRm(w, RDX, memIndex(RDX, RCX, 0), false);
    movRegRm(w, RCX, reg(RAX), false);
    shrImm8(w, reg(RCX), 4, false);  // bt takes the block number mod 32
    bt(w, reg(RDX), RCX);
    jccShort(w, condB, 5);
    checkAt(e, callNear(w));
    e.t.flags |= isTouch;
}

void emitLoad(Emit& e) {
    immAt(e, addressInEax(e.w, e.s));
    aluEaxImm32(e.w, aluAnd, static_cast<std::uint32_t>(scratchMask));
    touchCheck(e);
    if (inGpr(e.d)) {
        aluRegRm(e.w, aluXor, vmGpr[e.d], memIndex(scratchBase, RAX, 0));
    } else {
        movRegRm(e.w, RCX, memIndex(scratchBase, RAX, 0));
        aluRmReg(e.w, aluXor, e.rd, RCX);
    }
}

void emitStore(Emit& e) {
    immAt(e, addressInEax(e.w, e.d));
    aluEaxImm32(e.w, aluAnd, static_cast<std::uint32_t>(scratchMask));
    touchCheck(e);
    movRegRm(e.w, RCX, e.rs);
    aluRegRm(e.w, aluAdd, RCX, mem(RSP, frameLoop));
    aluRmReg(e.w, aluXor, memIndex(scratchBase, RAX, 0), RCX);
    aluRmImm8(e.w, aluAnd, reg(RAX), 0x38, false);  // fold lane of the word, in bytes
    aluRmReg(e.w, aluXor, memIndex(RSP, RAX, frameFold), RCX);
}

// Taken when (R(d) + imm) & mask is zero and the instruction's counter is below the limit:
// the counter goes up and the code jumps back. Mask, counter and target are patched.
void emitCbranch(Emit& e) {
    Writer& w = e.w;
    immAt(e, addressInEax(w, e.d));
    [[maybe_unused]] const std::size_t imm = e.start + e.t.imm;
    [[maybe_unused]] const std::size_t mask = testEaxImm32(w, 0);
    assert(mask == imm + branchMaskAt);
    const std::size_t notTaken = w.pos + 1;
    jccShort(w, condNe, 0);
    cmpByteImm8(w, mem(RSP, 0, true), branchLimit);
    assert(w.pos - 5 == imm + branchCounterAt);
    const std::size_t spent = w.pos + 1;
    jccShort(w, condAe, 0);
    addByteImm8(w, mem(RSP, 0, true), 1);
    assert(w.pos - 5 == imm + branchCounter2At);
    jmpNear(w);  // to the target
    // Both short jumps skip the rest: the count, and the jump back.
    w.p[notTaken] = static_cast<std::uint8_t>(w.pos - (notTaken + 1));
    w.p[spent] = static_cast<std::uint8_t>(w.pos - (spent + 1));
}

void emitAesr(Emit& e) {
    Writer& w = e.w;
    immAt(e, addressInEax(w, e.s));
    aluEaxImm32(w, aluAnd, static_cast<std::uint32_t>(aesrMask));
    touchCheck(e);
    const Mem block = memIndex(scratchBase, RAX, 0);
    sse(w, Sse::movdqaLoad, XMM8, block);
    sse(w, Sse::movdqaLoad, XMM9, reg(XMM8));  // keep the old value
    sse(w, Sse::pxor, XMM8, mem(RSP, frameKey0));
    for (unsigned k = 1; k <= 6; ++k) sse(w, Sse::aesenc, XMM8, reg(xmm(9 + k)));
    for (int k = 7; k <= 9; ++k) sse(w, Sse::aesenc, XMM8, mem(RSP, frameKey7 + 16 * (k - 7)));
    sse(w, Sse::aesenclast, XMM8, mem(RSP, frameKey7 + 48));
    sse(w, Sse::movdqaStore, XMM8, block);
    sse(w, Sse::pxor, XMM9, reg(XMM8));           // old ^ new, for the fold
    aluRmImm8(w, aluAnd, reg(RAX), 0x30, false);  // the fold's lane pair of the block
    sse(w, Sse::pxor, XMM9, memIndex(RSP, RAX, frameFold));
    sse(w, Sse::movdqaStore, XMM9, memIndex(RSP, RAX, frameFold));
    movqToGpr(w, reg(RCX), XMM8);
    aluRmReg(w, aluXor, e.rd, RCX);
}

void emitXdom(Emit& e) {
    if (e.variant == 0) {  // imm even: R(d) ^= bits(F(s))
        movqToGpr(e.w, reg(RAX), xmm(e.fs));
        aluRmReg(e.w, aluXor, e.rd, RAX);
    } else {  // imm odd: F(d) *= normFloat(R(s)), no float check
        movqFromGpr(e.w, XMM8, e.rs);
        sse(e.w, Sse::andpd, XMM8, mem(RSP, frameMant));
        sse(e.w, Sse::orpd, XMM8, mem(RSP, frameOne));
        sse(e.w, Sse::mulsd, xmm(e.fd), reg(XMM8));
    }
}

void emitNothing(Emit&) {}  // opcodes above 14

// Everything the compiler knows about an opcode. The second template (variant 1) is taken
// when bit `variantShift` of the immediate is set and `variantMask` is 1: an immediate
// that an imm32 would sign-extend (opIADD, opIMULH, opINEG), or opXDOM's float form.
// Picking it is a shift and a mask, so it costs no branch.
struct OpInfo {
    void (*emit)(Emit&);
    std::uint8_t variantShift, variantMask;
    std::uint8_t flags;  // isFloatCheck, isBranch
    bool patchesImm;     // whether the template carries the immediate
};
constexpr OpInfo opInfo[tableOps] = {
    /* opIADD    */ {emitIadd, 31, 1, 0, true},
    /* opIMUL    */ {emitImul, 0, 0, 0, false},
    /* opIMULH   */ {emitImulh, 31, 1, 0, true},
    /* opIXOR    */ {emitIxor, 0, 0, 0, false},
    /* opIROTR   */ {emitIrotr, 0, 0, 0, true},
    /* opINEG    */ {emitIneg, 31, 1, 0, true},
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
static_assert(opIADD == 0 && opIMULH == 2 && opINEG == 5 && opFADD == 6 && opFSQRT == 9 && opCBRANCH == 12 &&
              opXDOM == 14 && numOps == 15);

// Assembles one instruction's template.
void assemble(Writer& w, unsigned mode, unsigned op, unsigned variant, unsigned d, unsigned s, Tpl& t) {
    const OpInfo& info = opInfo[op];
    t.flags = info.flags;
    Emit e{w, w.pos, d, s, d & 7, s & 7, vmReg(d), vmReg(s), variant, mode == 1, t};
    info.emit(e);
    closeTemplate(t, w.pos - e.start, info.patchesImm);
}

// The stub a template on demand calls when its block is not made: eax holds the access's
// byte address. It encrypts the block's counter block (LE64(2b) || the fill's high half)
// under the fill's round keys, stores it and marks it. rcx, rdx, xmm8 and xmm9 are free;
// rax is kept in the caller's free red zone slot (the call's return address moved rsp by 8).
void assembleTouch(Writer& w) {
    constexpr int called = 8;
    movRegRm(w, RDX, mem(RSP, called + frameState, true));
    movRegRm(w, RCX, reg(RAX), false);
    aluRmImm8(w, aluAnd, reg(RCX), -16, false);  // the block's byte offset, 16b
    shrImm8(w, reg(RCX), 3, false);              // 2b, the counter
    movqFromGpr(w, XMM8, reg(RCX));
    movqFromGpr(w, XMM9, mem(RDX, stateFillHigh, true));
    sse(w, Sse::punpcklqdq, XMM8, reg(XMM9));
    movRegRm(w, RCX, mem(RDX, stateFillKeys, true));
    sse(w, Sse::pxor, XMM8, mem(RCX, 0));
    for (int k = 1; k <= 9; ++k) sse(w, Sse::aesenc, XMM8, mem(RCX, 16 * k));
    sse(w, Sse::aesenclast, XMM8, mem(RCX, 160, true));
    movRegRm(w, RCX, reg(RAX), false);
    aluRmImm8(w, aluAnd, reg(RCX), -16, false);
    sse(w, Sse::movdqaStore, XMM8, memIndex(scratchBase, RCX, 0));
    // The mark, bit b of the bitmap: its dword read, a register bts, written back.
    movRmReg(w, mem(RSP, -8), RAX);
    shrImm8(w, reg(RCX), 4, false);  // b
    movRegRm(w, RDX, reg(RCX), false);
    shrImm8(w, reg(RDX), 5, false);
    lea(w, RDX, memIndex(RDX, RDX, 0));  // 2 (b >> 5)
    lea(w, RDX, memIndex(RDX, RDX, 0));  // 4 (b >> 5): the dword's byte offset
    aluRegRm(w, aluAdd, RDX, mem(RSP, called + frameTouched, true));
    movRegRm(w, RAX, mem(RDX, 0), false);
    btsReg(w, RAX, RCX);  // bit b mod 32
    movRmReg(w, mem(RDX, 0), RAX, false);
    movRegRm(w, RAX, mem(RSP, -8));
    ret(w);
}

void assembleStub(Writer& w, unsigned d) {
    const Xmm fd = xmm(d & 7);
    movqFromGpr(w, fd, vmReg(d));                  // R(d)
    sse(w, Sse::andpd, fd, mem(RSP, frameMant));   // keep the fraction
    sse(w, Sse::orpd, fd, mem(RSP, frameOneOr1));  // exponent of one, bit 0 set
    jmpNear(w);                                    // back after the check
}

std::size_t assemblePrologue(Writer& w, bool avx) {
    for (auto r : {RBX, RBP, R12, R13, R14, R15}) push(w, r);
    const std::size_t frame = aluRmImm32(w, aluSub, reg(RSP), 0);
    if (avx) vzeroupper(w);  // leave no dirty upper halves from the fill's wide registers
    movRmReg(w, mem(RSP, frameState), RDI);
    movRegRm(w, RAX, mem(RDI, stateTouched, true));
    movRmReg(w, mem(RSP, frameTouched, true), RAX);
    movImm64(w, RAX, checkBound);
    movRmReg(w, mem(RSP, frameCheck), RAX);
    movRegRm(w, RAX, mem(RDI, stateSalt));
    movRmReg(w, mem(RSP, frameSalt), RAX);
    auto copy16 = [&](int from, int to) {
        sse(w, Sse::movdqaLoad, XMM8, mem(RDI, from));
        sse(w, Sse::movdqaStore, XMM8, mem(RSP, to));
    };
    copy16(stateConsts, frameMant);
    copy16(stateConsts + 16, frameOne);
    copy16(stateConsts + 32, frameOneOr1);
    copy16(stateConsts + 48, frameAbs);
    copy16(stateKeys, frameKey0);
    for (int k = 7; k <= 10; ++k) copy16(stateKeys + 16 * k, frameKey7 + 16 * (k - 7));
    for (int k = 1; k <= 6; ++k) sse(w, Sse::movdqaLoad, xmm(9 + k), mem(RDI, stateKeys + 16 * k));
    for (int i = 0; i < 4; ++i) copy16(stateFold + 16 * i, frameFold + 16 * i);
    movRegRm(w, RAX, mem(RDI, stateLoop));
    movRmReg(w, mem(RSP, frameLoop), RAX);
    for (int i = gprRegs; i < 16; ++i) {
        movRegRm(w, RAX, mem(RDI, stateR + 8 * i));
        movRmReg(w, vmReg(static_cast<unsigned>(i)), RAX);
    }
    for (int j = 0; j < 8; ++j) sse(w, Sse::movsdLoad, xmm(j), mem(RDI, stateF + 8 * j));
    movRegRm(w, scratchBase, mem(RDI, stateScratch));
    for (int i = 0; i < gprRegs; ++i)
        if (vmGpr[i] != RDI) movRegRm(w, vmGpr[i], mem(RDI, stateR + 8 * i));
    for (int i = 0; i < gprRegs; ++i)  // the state's own register last
        if (vmGpr[i] == RDI) movRegRm(w, RDI, mem(RDI, stateR + 8 * i));
    sse(w, Sse::pxor, XMM8, reg(XMM8));  // zero, for the taken counters
    return frame;
}

std::size_t assembleEpilogue(Writer& w) {
    movRegRm(w, RAX, mem(RSP, frameState));
    for (int i = 0; i < gprRegs; ++i) movRmReg(w, mem(RAX, stateR + 8 * i), vmGpr[i]);
    for (int i = gprRegs; i < 16; ++i) {
        movRegRm(w, RCX, vmReg(static_cast<unsigned>(i)));
        movRmReg(w, mem(RAX, stateR + 8 * i), RCX);
    }
    for (int j = 0; j < 8; ++j) sse(w, Sse::movsdStore, xmm(j), mem(RAX, stateF + 8 * j));
    for (int i = 0; i < 4; ++i) {
        sse(w, Sse::movdqaLoad, XMM8, mem(RSP, frameFold + 16 * i));
        sse(w, Sse::movdqaStore, XMM8, mem(RAX, stateFold + 16 * i));
    }
    const std::size_t frame = aluRmImm32(w, aluAdd, reg(RSP), 0);
    for (auto r : {R15, R14, R13, R12, RBP, RBX}) pop(w, r);
    ret(w);
    return frame;
}

std::size_t insnsOf(const Writer& w) { return w.count; }

Templates buildTemplates(bool avx) {
    TemplateBuild b;
    const auto add = [&](auto&& assembleInto) { return addPiece<Writer>(b, assembleInto, insnsOf); };
    buildBodies<Writer>(b, opInfo, assemble, assembleStub, insnsOf);
    Templates& t = b.t;
    std::size_t frameAt = 0;
    auto [pOff, pLen] = add([&](Writer& w) { frameAt = assemblePrologue(w, avx); });
    t.prologue = Block{pOff, static_cast<std::uint16_t>(pLen), static_cast<std::uint16_t>(frameAt)};
    auto [eOff, eLen] = add([&](Writer& w) { frameAt = assembleEpilogue(w); });
    t.epilogue = Block{eOff, static_cast<std::uint16_t>(eLen), static_cast<std::uint16_t>(frameAt)};
    // movdqa [rsp + disp32], xmm8: the displacement is the template's last four bytes.
    auto [zOff, zLen] = add([&](Writer& w) { sse(w, Sse::movdqaStore, XMM8, mem(RSP, 0, true)); });
    t.zero = Tpl{zOff, static_cast<std::uint8_t>(zLen)};
    auto [tOff, tLen] = add([&](Writer& w) { assembleTouch(w); });
    t.touch = Tpl{tOff, static_cast<std::uint8_t>(tLen)};
    return finishTemplates(b, opInfo);
}

}  // namespace

const Templates& x86Templates() {
    static const Templates t = buildTemplates(cpuFeatures().avx);
    return t;
}

}  // namespace twfast
