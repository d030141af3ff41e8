// The program compiler for x86-64.
//
// Every possible instruction (opcode, variant, dst register, src register) is assembled
// once per process into a template; compiling a program copies one template per
// instruction into the code buffer and patches its immediate, the branch targets and the
// float checks' jumps to their repair stubs. The copy loop has no data-dependent branch
// (every template carries the same patches, aimed past its end where it has none), so a
// new program every hash costs no mispredictions, and a compilation stays at a few
// nanoseconds per instruction.
//
// Programs are written one after the other round a ring of code, so that the lines a
// compilation writes were not executed in the last few hashes: writing over code that is
// still in the instruction cache costs the processor a self-modifying-code clear per line.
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
//   -128 round keys 0, 7, 8, 9, 10      -48 mantissa mask   -32 one   -16 one with bit 0
//   0 r11..r15   40 pass index   48 float check bound   56 salt   64 fold (8 words)
//   128 abs mask   144 JitState pointer   160 one taken-counter byte per opCBRANCH
#include "twfast/jit.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>

#include "twfast/aes.h"
#include "twfast/vm.h"

#if defined(__x86_64__)
#define TWFAST_JIT 1
#endif

namespace twfast {

static_assert(offsetof(JitState, r) == 0);
static_assert(offsetof(JitState, f) == 128);
static_assert(offsetof(JitState, fold) == 192);
static_assert(offsetof(JitState, scratch) == 256);
static_assert(offsetof(JitState, loop) == 264);
static_assert(offsetof(JitState, consts) == 288);
static_assert(offsetof(JitState, roundKeys) == 352);

namespace {

// ---- frame layout -----------------------------------------------------------------------

constexpr int frameKey0 = -128;
constexpr int frameKey7 = -112;  // keys 7..10 follow, 16 bytes apart
constexpr int frameMant = -48;
constexpr int frameOne = -32;
constexpr int frameOneOr1 = -16;
constexpr int frameSpill = 0;
constexpr int frameLoop = 40;
constexpr int frameCheck = 48;
constexpr int frameSalt = 56;
constexpr int frameFold = 64;
constexpr int frameAbs = 128;
constexpr int frameState = 144;
constexpr int frameCounters = 160;

constexpr int stateConsts = 288;
constexpr int stateKeys = 352;

constexpr int gprRegs = 11;  // VM registers r0..r10 live in machine registers

// Code ring per VM: room for several programs, so that a compilation writes lines that
// have left the instruction cache.
constexpr std::size_t ringBytes = std::size_t{192} << 10;

// Largest value whose float check passes: a finite, non-zero double has (bits << 1) - 1
// below this bound; zero, the infinities and the NaNs reach it.
constexpr std::uint64_t checkBound = 0xFFDFFFFFFFFFFFFFULL;

// ---- x86-64 encoding ------------------------------------------------------------------

enum : std::uint8_t { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15 };
constexpr std::uint8_t XMM8 = 8, XMM9 = 9;

constexpr std::uint8_t vmGpr[gprRegs] = {RBX, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14};
constexpr std::uint8_t scratchBase = R15;

struct Writer {
    std::uint8_t* p;
    std::size_t pos;
};

inline void put8(Writer& w, unsigned b) { w.p[w.pos++] = static_cast<std::uint8_t>(b); }
inline void put32(Writer& w, std::uint32_t v) {
    std::memcpy(w.p + w.pos, &v, 4);
    w.pos += 4;
}
inline void put64(Writer& w, std::uint64_t v) {
    std::memcpy(w.p + w.pos, &v, 8);
    w.pos += 8;
}

// A register or memory operand for the ModRM byte.
struct Rm {
    bool mem = false;
    std::uint8_t reg = 0;   // register operand
    std::uint8_t base = 0;  // memory: base register
    int index = -1;         // memory: index register (scale 1), or none
    std::int32_t disp = 0;
    bool disp32 = false;    // force a 32-bit displacement (patched later)
};

Rm reg(std::uint8_t r) {
    Rm o;
    o.reg = r;
    return o;
}
Rm mem(std::uint8_t base, std::int32_t disp, bool disp32 = false) {
    Rm o;
    o.mem = true;
    o.base = base;
    o.disp = disp;
    o.disp32 = disp32;
    return o;
}
Rm memIndex(std::uint8_t base, std::uint8_t index, std::int32_t disp) {
    Rm o = mem(base, disp);
    o.index = index;
    return o;
}

// [prefix] [REX] opcode ModRM [SIB] [disp]. `r` is the ModRM reg field (a register
// number or an opcode extension).
void encode(Writer& w, unsigned prefix, bool rexW, std::initializer_list<std::uint8_t> opcode, unsigned r, const Rm& rm) {
    if (prefix) put8(w, prefix);
    unsigned rex = 0x40 | (rexW ? 8 : 0) | ((r >> 3) & 1) << 2;
    if (rm.mem) {
        if (rm.index >= 0) rex |= ((static_cast<unsigned>(rm.index) >> 3) & 1) << 1;
        rex |= (rm.base >> 3) & 1;
    } else {
        rex |= (rm.reg >> 3) & 1;
    }
    if (rex != 0x40) put8(w, rex);
    for (auto b : opcode) put8(w, b);
    if (!rm.mem) {
        put8(w, 0xC0 | (r & 7) << 3 | (rm.reg & 7));
        return;
    }
    const bool sib = rm.index >= 0 || (rm.base & 7) == 4;
    unsigned mod;
    if (rm.disp32) mod = 2;
    else if (rm.disp == 0 && (rm.base & 7) != 5) mod = 0;
    else if (rm.disp >= -128 && rm.disp <= 127) mod = 1;
    else mod = 2;
    put8(w, mod << 6 | (r & 7) << 3 | (sib ? 4u : (rm.base & 7u)));
    if (sib) put8(w, ((rm.index >= 0 ? static_cast<unsigned>(rm.index) : 4u) & 7) << 3 | (rm.base & 7));
    if (mod == 1) put8(w, static_cast<std::uint8_t>(rm.disp));
    else if (mod == 2) put32(w, static_cast<std::uint32_t>(rm.disp));
}

// Integer ALU operations by their r/m,reg opcode (add 01, or 09, and 21, sub 29, xor 31);
// the reg,r/m form is that opcode plus 2; the immediate forms take the extension.
enum Alu : std::uint8_t { aluAdd = 0x01, aluOr = 0x09, aluAnd = 0x21, aluSub = 0x29, aluXor = 0x31 };
unsigned aluExt(Alu a) { return a >> 3; }

void aluRmReg(Writer& w, Alu a, const Rm& dst, std::uint8_t src) { encode(w, 0, true, {a}, src, dst); }
void aluRegRm(Writer& w, Alu a, std::uint8_t dst, const Rm& src) {
    encode(w, 0, true, {static_cast<std::uint8_t>(a + 2)}, dst, src);
}
// Returns the offset of the imm32.
std::size_t aluRmImm32(Writer& w, Alu a, const Rm& dst, std::uint32_t imm) {
    encode(w, 0, true, {0x81}, aluExt(a), dst);
    const std::size_t at = w.pos;
    put32(w, imm);
    return at;
}
void aluRmImm8(Writer& w, Alu a, const Rm& dst, std::int8_t imm, bool rexW = true) {
    encode(w, 0, rexW, {0x83}, aluExt(a), dst);
    put8(w, static_cast<std::uint8_t>(imm));
}
void movRegRm(Writer& w, std::uint8_t dst, const Rm& src, bool rexW = true) { encode(w, 0, rexW, {0x8B}, dst, src); }
void movRmReg(Writer& w, const Rm& dst, std::uint8_t src) { encode(w, 0, true, {0x89}, src, dst); }
// mov r32, imm32 (zero-extends into the full register); returns the offset of the imm32.
std::size_t movImm32(Writer& w, std::uint8_t dst, std::uint32_t imm) {
    if (dst >= 8) put8(w, 0x41);
    put8(w, 0xB8 + (dst & 7));
    const std::size_t at = w.pos;
    put32(w, imm);
    return at;
}
std::size_t movImm64(Writer& w, std::uint8_t dst, std::uint64_t imm) {
    put8(w, 0x48 | (dst >= 8 ? 1 : 0));
    put8(w, 0xB8 + (dst & 7));
    const std::size_t at = w.pos;
    put64(w, imm);
    return at;
}
void push(Writer& w, std::uint8_t r) {
    if (r >= 8) put8(w, 0x41);
    put8(w, 0x50 + (r & 7));
}
void pop(Writer& w, std::uint8_t r) {
    if (r >= 8) put8(w, 0x41);
    put8(w, 0x58 + (r & 7));
}
void sse(Writer& w, unsigned prefix, std::initializer_list<std::uint8_t> opcode, std::uint8_t xmm, const Rm& rm,
         bool rexW = false) {
    encode(w, prefix, rexW, opcode, xmm, rm);
}

// ---- operands of VM registers ---------------------------------------------------------

bool inGpr(unsigned i) { return i < gprRegs; }
Rm vmReg(unsigned i) { return inGpr(i) ? reg(vmGpr[i]) : mem(RSP, frameSpill + 8 * static_cast<int>(i - gprRegs)); }

// eax = low 32 bits of R(i) + imm, with the imm32 patched later; returns its offset.
std::size_t addressInEax(Writer& w, unsigned i) {
    if (inGpr(i)) {
        encode(w, 0, false, {0x8D}, RAX, mem(vmGpr[i], 0, true));  // lea eax, [reg + disp32]
        return w.pos - 4;
    }
    movRegRm(w, RAX, vmReg(i), false);  // mov eax, [slot]
    put8(w, 0x05);                      // add eax, imm32
    const std::size_t at = w.pos;
    put32(w, 0);
    return at;
}

// ---- templates ------------------------------------------------------------------------

// One assembled instruction, 8 bytes so that the table stays small in the cache. `imm` is
// the offset of the imm32; `check` that of the rel32 of a float check's jump to its repair
// stub. An opCBRANCH has its mask and its two counter displacements at fixed distances
// after its immediate, and ends in the jmp rel32 of the take. A template without one of
// these has the offset `len` there: the patch lands past its end, where the next
// template's copy overwrites it.
struct Tpl {
    std::uint32_t off = 0;
    std::uint8_t len = 0;
    std::uint8_t imm = 0, check = 0, flags = 0;
};
constexpr std::uint8_t isFloatCheck = 1, isBranch = 2;
constexpr std::size_t patchReach = 32;  // how far past a template's end a patch may land
static_assert(sizeof(Tpl) == 8);
constexpr std::size_t branchMaskAt = 5, branchCounterAt = 14, branchCounter2At = 24;  // after imm

// A longer piece of fixed code (prologue, epilogue) with the offset of its frame size.
struct Block {
    std::uint32_t off = 0;
    std::uint16_t len = 0;
    std::uint16_t frame = 0;
};

constexpr int variants = 2;
constexpr unsigned tableOps = numOps + 1;  // the last one stands for every opcode above 14
constexpr std::size_t bodyCount = std::size_t{tableOps} * variants * 256;
inline std::size_t bodyIndex(unsigned op, unsigned variant, unsigned d, unsigned s) {
    return ((op * variants + variant) * 16 + d) * 16 + s;
}

struct Templates {
    std::vector<std::uint8_t> pool;
    std::vector<Tpl> body;  // bodyCount entries
    Tpl stub[16];           // float repair, by dst register
    Tpl zero;               // clears 16 taken counters
    Block prologue, epilogue;
    std::size_t maxBody = 0, maxStub = 0;
    // Longest code of an opcode's instruction (with its repair stub), whatever its
    // registers: bounds a program's code from its opcodes alone.
    std::uint8_t opBound[tableOps] = {};
};

void floatCheck(Writer& w, unsigned fd, Tpl& t, std::size_t start) {
    sse(w, 0x66, {0x0F, 0x7E}, static_cast<std::uint8_t>(fd), reg(RAX), true);  // movq rax, xmm
    encode(w, 0, true, {0x8D}, RAX, [] {                                        // lea rax, [rax + rax - 1]
        Rm m = memIndex(RAX, RAX, -1);
        return m;
    }());
    aluRegRm(w, static_cast<Alu>(0x39), RAX, mem(RSP, frameCheck));  // cmp rax, [rsp + check]
    put8(w, 0x0F);
    put8(w, 0x83);  // jae rel32
    t.check = static_cast<std::uint8_t>(w.pos - start);
    put32(w, 0);
}

// Assembles one instruction; positions are relative to `start`.
void assemble(Writer& w, unsigned op, unsigned variant, unsigned d, unsigned s, Tpl& t) {
    const std::size_t start = w.pos;
    auto rel = [&](std::size_t at) { return static_cast<std::uint8_t>(at - start); };
    const unsigned fd = d & 7, fs = s & 7;
    const Rm D = vmReg(d), S = vmReg(s);
    switch (op) {
        case opIADD:
            if (inGpr(s)) {
                aluRmReg(w, aluAdd, D, vmGpr[s]);
            } else {
                movRegRm(w, RAX, S);
                aluRmReg(w, aluAdd, D, RAX);
            }
            if (variant == 0) {
                t.imm = rel(aluRmImm32(w, aluAdd, D, 0));
            } else {
                t.imm = rel(movImm32(w, RAX, 0));
                aluRmReg(w, aluAdd, D, RAX);
            }
            break;
        case opIMUL:
            movRegRm(w, RAX, S);
            aluRmImm8(w, aluOr, reg(RAX), 1);
            if (inGpr(d)) {
                encode(w, 0, true, {0x0F, 0xAF}, vmGpr[d], reg(RAX));
            } else {
                encode(w, 0, true, {0x0F, 0xAF}, RAX, D);
                movRmReg(w, D, RAX);
            }
            break;
        case opIMULH:
            movRegRm(w, RAX, D);
            encode(w, 0, true, {0xF7}, 4, S);  // mul: rdx:rax = rax * S
            if (variant == 0) {
                t.imm = rel(aluRmImm32(w, aluXor, reg(RDX), 0));
            } else {
                t.imm = rel(movImm32(w, RCX, 0));
                aluRmReg(w, aluXor, reg(RDX), RCX);
            }
            movRmReg(w, D, RDX);
            break;
        case opIXOR:
            movRegRm(w, RAX, S);
            aluRegRm(w, aluAdd, RAX, mem(RSP, frameSalt));
            aluRmReg(w, aluXor, D, RAX);
            break;
        case opIROTR:
            movRegRm(w, RCX, S, false);  // mov ecx, S
            encode(w, 0, false, {0x81}, aluExt(aluXor), reg(RCX));  // xor ecx, imm32: ror takes the low 6 bits
            t.imm = rel(w.pos);
            put32(w, 0);
            encode(w, 0, true, {0xD3}, 1, D);  // ror D, cl
            break;
        case opINEG:
            encode(w, 0, true, {0xF7}, 2, D);  // not
            if (variant == 0) {
                t.imm = rel(aluRmImm32(w, aluAdd, D, 0));
            } else {
                t.imm = rel(movImm32(w, RAX, 0));
                aluRmReg(w, aluAdd, D, RAX);
            }
            break;
        case opFADD:
            sse(w, 0xF2, {0x0F, 0x58}, static_cast<std::uint8_t>(fd), reg(static_cast<std::uint8_t>(fs)));
            floatCheck(w, fd, t, start);
            break;
        case opFMUL:
            sse(w, 0xF2, {0x0F, 0x59}, static_cast<std::uint8_t>(fd), reg(static_cast<std::uint8_t>(fs)));
            floatCheck(w, fd, t, start);
            break;
        case opFDIV:
            sse(w, 0x66, {0x0F, 0x28}, XMM8, reg(static_cast<std::uint8_t>(fs)));  // movapd xmm8, fs
            sse(w, 0x66, {0x0F, 0x54}, XMM8, mem(RSP, frameMant));                // andpd
            sse(w, 0x66, {0x0F, 0x56}, XMM8, mem(RSP, frameOne));                 // orpd
            sse(w, 0xF2, {0x0F, 0x5E}, static_cast<std::uint8_t>(fd), reg(XMM8));  // divsd
            floatCheck(w, fd, t, start);
            break;
        case opFSQRT:
            sse(w, 0x66, {0x0F, 0x54}, static_cast<std::uint8_t>(fd), mem(RSP, frameAbs));  // andpd: |x|
            sse(w, 0xF2, {0x0F, 0x51}, static_cast<std::uint8_t>(fd), reg(static_cast<std::uint8_t>(fd)));
            floatCheck(w, fd, t, start);
            break;
        case opLOAD:
            t.imm = rel(addressInEax(w, s));
            put8(w, 0x25);  // and eax, scratchMask
            put32(w, static_cast<std::uint32_t>(scratchMask));
            if (inGpr(d)) {
                aluRegRm(w, aluXor, vmGpr[d], memIndex(scratchBase, RAX, 0));
            } else {
                movRegRm(w, RCX, memIndex(scratchBase, RAX, 0));
                aluRmReg(w, aluXor, D, RCX);
            }
            break;
        case opSTORE:
            t.imm = rel(addressInEax(w, d));
            put8(w, 0x25);
            put32(w, static_cast<std::uint32_t>(scratchMask));
            movRegRm(w, RCX, S);
            aluRegRm(w, aluAdd, RCX, mem(RSP, frameLoop));
            aluRmReg(w, aluXor, memIndex(scratchBase, RAX, 0), RCX);
            aluRmImm8(w, aluAnd, reg(RAX), 0x38, false);  // fold lane of the word, in bytes
            aluRmReg(w, aluXor, memIndex(RSP, RAX, frameFold), RCX);
            break;
        case opCBRANCH: {
            t.imm = rel(addressInEax(w, d));
            put8(w, 0xA9);  // test eax, mask
            if (w.pos - start != t.imm + branchMaskAt) throw std::logic_error("branch layout");
            put32(w, 0);
            put8(w, 0x75);  // jnz past the take
            put8(w, 23);
            encode(w, 0, false, {0x80}, 7, mem(RSP, 0, true));  // cmp byte [rsp + counter], 8
            if (w.pos - 4 - start != t.imm + branchCounterAt) throw std::logic_error("branch layout");
            put8(w, branchLimit);
            put8(w, 0x73);  // jae past the take
            put8(w, 13);
            encode(w, 0, false, {0x80}, 0, mem(RSP, 0, true));  // add byte [rsp + counter], 1
            if (w.pos - 4 - start != t.imm + branchCounter2At) throw std::logic_error("branch layout");
            put8(w, 1);
            put8(w, 0xE9);  // jmp target
            put32(w, 0);
            break;
        }
        case opAESR: {
            t.imm = rel(addressInEax(w, s));
            put8(w, 0x25);
            put32(w, static_cast<std::uint32_t>(aesrMask));
            const Rm block = memIndex(scratchBase, RAX, 0);
            sse(w, 0x66, {0x0F, 0x6F}, XMM8, block);                      // movdqa xmm8, block
            sse(w, 0x66, {0x0F, 0x6F}, XMM9, reg(XMM8));                  // keep the old value
            sse(w, 0x66, {0x0F, 0xEF}, XMM8, mem(RSP, frameKey0));  // round key 0
            for (std::uint8_t k = 1; k <= 6; ++k) sse(w, 0x66, {0x0F, 0x38, 0xDC}, XMM8, reg(static_cast<std::uint8_t>(9 + k)));
            for (int k = 7; k <= 9; ++k) sse(w, 0x66, {0x0F, 0x38, 0xDC}, XMM8, mem(RSP, frameKey7 + 16 * (k - 7)));
            sse(w, 0x66, {0x0F, 0x38, 0xDD}, XMM8, mem(RSP, frameKey7 + 48));
            sse(w, 0x66, {0x0F, 0x7F}, XMM8, block);  // movdqa block, xmm8
            sse(w, 0x66, {0x0F, 0xEF}, XMM9, reg(XMM8));  // old ^ new, for the fold
            aluRmImm8(w, aluAnd, reg(RAX), 0x30, false);  // the fold's lane pair of the block
            sse(w, 0x66, {0x0F, 0xEF}, XMM9, memIndex(RSP, RAX, frameFold));
            sse(w, 0x66, {0x0F, 0x7F}, XMM9, memIndex(RSP, RAX, frameFold));
            sse(w, 0x66, {0x0F, 0x7E}, XMM8, reg(RCX), true);  // movq rcx, xmm8
            aluRmReg(w, aluXor, D, RCX);
            break;
        }
        case opXDOM:
            if (variant == 0) {
                sse(w, 0x66, {0x0F, 0x7E}, static_cast<std::uint8_t>(fs), reg(RAX), true);  // movq rax, fs
                aluRmReg(w, aluXor, D, RAX);
            } else {
                sse(w, 0x66, {0x0F, 0x6E}, XMM8, S, true);  // movq xmm8, S
                sse(w, 0x66, {0x0F, 0x54}, XMM8, mem(RSP, frameMant));
                sse(w, 0x66, {0x0F, 0x56}, XMM8, mem(RSP, frameOne));
                sse(w, 0xF2, {0x0F, 0x59}, static_cast<std::uint8_t>(fd), reg(XMM8));  // mulsd, no check
            }
            break;
        default: break;
    }
    if (w.pos - start > 255) throw std::logic_error("template too long");
    t.len = static_cast<std::uint8_t>(w.pos - start);
    switch (op) {
        case opIMUL:
        case opIXOR:
        case opXDOM: t.imm = t.len; break;
        case opFADD:
        case opFMUL:
        case opFDIV:
        case opFSQRT:
            t.imm = t.len;
            t.flags = isFloatCheck;
            break;
        case opCBRANCH: t.flags = isBranch; break;
        default:
            if (op >= numOps) t.imm = t.len;  // does nothing: no code
            break;
    }
    if (!(t.flags & isFloatCheck)) t.check = t.len;
}

void assembleStub(Writer& w, unsigned d) {
    const auto fd = static_cast<std::uint8_t>(d & 7);
    sse(w, 0x66, {0x0F, 0x6E}, fd, vmReg(d), true);      // movq xmm, R(d)
    sse(w, 0x66, {0x0F, 0x54}, fd, mem(RSP, frameMant));    // keep the fraction
    sse(w, 0x66, {0x0F, 0x56}, fd, mem(RSP, frameOneOr1));  // exponent of one, bit 0 set
    put8(w, 0xE9);
    put32(w, 0);
}

std::size_t assemblePrologue(Writer& w, bool avx) {
    for (auto r : {RBX, RBP, R12, R13, R14, R15}) push(w, r);
    const std::size_t frame = aluRmImm32(w, aluSub, reg(RSP), 0);
    if (avx) {  // leave no dirty upper halves from the fill's wide registers
        put8(w, 0xC5);
        put8(w, 0xF8);
        put8(w, 0x77);
    }
    movRmReg(w, mem(RSP, frameState), RDI);
    movImm64(w, RAX, checkBound);
    movRmReg(w, mem(RSP, frameCheck), RAX);
    movRegRm(w, RAX, mem(RDI, offsetof(JitState, salt)));
    movRmReg(w, mem(RSP, frameSalt), RAX);
    auto copy16 = [&](int from, int to) {
        sse(w, 0x66, {0x0F, 0x6F}, XMM8, mem(RDI, from));
        sse(w, 0x66, {0x0F, 0x7F}, XMM8, mem(RSP, to));
    };
    copy16(stateConsts, frameMant);
    copy16(stateConsts + 16, frameOne);
    copy16(stateConsts + 32, frameOneOr1);
    copy16(stateConsts + 48, frameAbs);
    copy16(stateKeys, frameKey0);
    for (int k = 7; k <= 10; ++k) copy16(stateKeys + 16 * k, frameKey7 + 16 * (k - 7));
    for (int k = 1; k <= 6; ++k)
        sse(w, 0x66, {0x0F, 0x6F}, static_cast<std::uint8_t>(9 + k), mem(RDI, stateKeys + 16 * k));
    for (int i = 0; i < 4; ++i) copy16(static_cast<int>(offsetof(JitState, fold)) + 16 * i, frameFold + 16 * i);
    movRegRm(w, RAX, mem(RDI, offsetof(JitState, loop)));
    movRmReg(w, mem(RSP, frameLoop), RAX);
    for (int i = gprRegs; i < 16; ++i) {
        movRegRm(w, RAX, mem(RDI, 8 * i));
        movRmReg(w, vmReg(static_cast<unsigned>(i)), RAX);
    }
    for (int j = 0; j < 8; ++j)
        sse(w, 0xF2, {0x0F, 0x10}, static_cast<std::uint8_t>(j), mem(RDI, static_cast<int>(offsetof(JitState, f)) + 8 * j));
    movRegRm(w, scratchBase, mem(RDI, offsetof(JitState, scratch)));
    for (int i = 0; i < gprRegs; ++i)
        if (vmGpr[i] != RDI) movRegRm(w, vmGpr[i], mem(RDI, 8 * i));
    for (int i = 0; i < gprRegs; ++i)
        if (vmGpr[i] == RDI) movRegRm(w, RDI, mem(RDI, 8 * i));
    sse(w, 0x66, {0x0F, 0xEF}, XMM8, reg(XMM8));  // zero, for the taken counters
    return frame;
}

std::size_t assembleEpilogue(Writer& w) {
    movRegRm(w, RAX, mem(RSP, frameState));
    for (int i = 0; i < gprRegs; ++i) movRmReg(w, mem(RAX, 8 * i), vmGpr[i]);
    for (int i = gprRegs; i < 16; ++i) {
        movRegRm(w, RCX, vmReg(static_cast<unsigned>(i)));
        movRmReg(w, mem(RAX, 8 * i), RCX);
    }
    for (int j = 0; j < 8; ++j)
        sse(w, 0xF2, {0x0F, 0x11}, static_cast<std::uint8_t>(j), mem(RAX, static_cast<int>(offsetof(JitState, f)) + 8 * j));
    for (int i = 0; i < 4; ++i) {
        sse(w, 0x66, {0x0F, 0x6F}, XMM8, mem(RSP, frameFold + 16 * i));
        sse(w, 0x66, {0x0F, 0x7F}, XMM8, mem(RAX, static_cast<int>(offsetof(JitState, fold)) + 16 * i));
    }
    const std::size_t frame = aluRmImm32(w, aluAdd, reg(RSP), 0);
    for (auto r : {R15, R14, R13, R12, RBP, RBX}) pop(w, r);
    put8(w, 0xC3);
    return frame;
}

// Whether instruction `in` takes its second template: a zero-extended immediate that an
// imm32 would sign-extend (opIADD, opIMULH, opINEG), or opXDOM's float form; as a shift
// and a mask per opcode, so that picking it costs no branch.
struct VariantRule {
    std::uint8_t shift, mask;
};
constexpr VariantRule variantRule[tableOps] = {
    {31, 1}, {0, 0}, {31, 1}, {0, 0}, {0, 0}, {31, 1}, {0, 0}, {0, 0},
    {0, 0},  {0, 0}, {0, 0},  {0, 0}, {0, 0}, {0, 0},  {0, 1}, {0, 0},
};
static_assert(opIADD == 0 && opIMULH == 2 && opINEG == 5 && opXDOM == 14);

inline std::size_t templateOf(const instr& in) {
    const unsigned op = in.op < numOps ? in.op : numOps;
    const unsigned v = (in.imm >> variantRule[op].shift) & variantRule[op].mask;
    return bodyIndex(op, v, in.dst & 15u, in.src & 15u);
}

Templates buildTemplates(bool avx) {
    Templates t;
    t.body.resize(bodyCount);
    std::vector<std::uint8_t> buf(1 << 16);
    // Appends what `assembleInto` writes to the pool; returns its offset and length.
    auto add = [&](auto&& assembleInto) {
        Writer w{buf.data(), 0};
        assembleInto(w);
        const auto off = static_cast<std::uint32_t>(t.pool.size());
        t.pool.insert(t.pool.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(w.pos));
        return std::pair<std::uint32_t, std::size_t>{off, w.pos};
    };
    for (unsigned op = 0; op < tableOps; ++op)
        for (unsigned v = 0; v < variants; ++v)
            for (unsigned d = 0; d < 16; ++d)
                for (unsigned s = 0; s < 16; ++s) {
                    if (v > 0 && variantRule[op].mask == 0) {  // one form only: share it
                        t.body[bodyIndex(op, v, d, s)] = t.body[bodyIndex(op, 0, d, s)];
                        continue;
                    }
                    Tpl tpl;
                    tpl.off = add([&](Writer& w) { assemble(w, op, v, d, s, tpl); }).first;
                    t.body[bodyIndex(op, v, d, s)] = tpl;
                    if (tpl.len > t.maxBody) t.maxBody = tpl.len;
                    if (tpl.len > t.opBound[op]) t.opBound[op] = tpl.len;
                }
    for (unsigned d = 0; d < 16; ++d) {
        const auto [off, len] = add([&](Writer& w) { assembleStub(w, d); });
        t.stub[d] = Tpl{off, static_cast<std::uint8_t>(len)};
        if (len > t.maxStub) t.maxStub = len;
    }
    std::size_t frameAt = 0;
    auto [pOff, pLen] = add([&](Writer& w) { frameAt = assemblePrologue(w, avx); });
    t.prologue = Block{pOff, static_cast<std::uint16_t>(pLen), static_cast<std::uint16_t>(frameAt)};
    auto [eOff, eLen] = add([&](Writer& w) { frameAt = assembleEpilogue(w); });
    t.epilogue = Block{eOff, static_cast<std::uint16_t>(eLen), static_cast<std::uint16_t>(frameAt)};
    auto [zOff, zLen] = add([&](Writer& w) { sse(w, 0x66, {0x0F, 0x7F}, XMM8, mem(RSP, 0, true)); });  // movdqa [rsp+d32], xmm8
    t.zero = Tpl{zOff, static_cast<std::uint8_t>(zLen)};
    for (unsigned op : {opFADD, opFMUL, opFDIV, opFSQRT}) t.opBound[op] = static_cast<std::uint8_t>(t.opBound[op] + t.maxStub);
    t.pool.resize(t.pool.size() + 64);  // copies move whole 64-byte pieces
    return t;
}

#ifdef TWFAST_JIT
bool cpuHasAvx() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}
bool cpuCanJit() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
}
#endif

const Templates& templates() {
#ifdef TWFAST_JIT
    static const Templates t = buildTemplates(cpuHasAvx());
#else
    static const Templates t = buildTemplates(false);
#endif
    return t;
}

// Copies a template in whole 64-byte pieces; the code buffer keeps 64 bytes of slack.
inline void copyTpl(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
    for (std::size_t k = 0; k < len; k += 64) std::memcpy(dst + k, src + k, 64);
}

inline void patch32(std::uint8_t* at, std::uint32_t v) { std::memcpy(at, &v, 4); }
inline void patchRel(std::uint8_t* code, std::size_t field, std::size_t target) {
    patch32(code + field, static_cast<std::uint32_t>(static_cast<std::int64_t>(target) - static_cast<std::int64_t>(field + 4)));
}

std::atomic<Executor>& selectedExecutor();
bool jitUsable();
std::atomic<JitMapping>& selectedMapping() {
    static std::atomic<JitMapping> m{JitMapping::DualView};
    return m;
}

constexpr std::size_t pageSize = 4096;

}  // namespace

// ---- code buffers ---------------------------------------------------------------------

struct JitCode::Mapping {
    std::uint8_t* write = nullptr;  // writable view
    std::uint8_t* exec = nullptr;   // executable view (the same pages), or the one mapping
    std::size_t size = 0;      // bytes of the ring
    std::size_t start = 0;     // where the current program begins
    std::size_t codeSize = 0;  // its bytes
    std::size_t bound = 0;     // most bytes one program can need
    bool dual = false;
    bool writable = true;  // single mapping: its current protection
    ~Mapping() {
        if (write) munmap(write, size);
        if (dual && exec) munmap(exec, size);
    }
};

JitCode::JitCode() = default;
JitCode::JitCode(JitCode&&) noexcept = default;
JitCode& JitCode::operator=(JitCode&&) noexcept = default;
JitCode::~JitCode() = default;

namespace {

std::unique_ptr<JitCode::Mapping> mapDual(std::size_t size) {
#if defined(TWFAST_JIT) && defined(MFD_CLOEXEC)
    const int fd = memfd_create("tidewarp-code", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    std::unique_ptr<JitCode::Mapping> m(new (std::nothrow) JitCode::Mapping);
    if (m && ftruncate(fd, static_cast<off_t>(size)) == 0) {
        void* w = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        void* x = w == MAP_FAILED ? MAP_FAILED : mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
        if (x == MAP_FAILED) {
            if (w != MAP_FAILED) munmap(w, size);
            m.reset();
        } else {
            m->write = static_cast<std::uint8_t*>(w);
            m->exec = static_cast<std::uint8_t*>(x);
            m->size = size;
            m->dual = true;
        }
    } else {
        m.reset();
    }
    close(fd);
    return m;
#else
    (void)size;
    return nullptr;
#endif
}

std::unique_ptr<JitCode::Mapping> mapSingle(std::size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    std::unique_ptr<JitCode::Mapping> m(new (std::nothrow) JitCode::Mapping);
    if (!m) {
        munmap(p, size);
        return nullptr;
    }
    m->write = m->exec = static_cast<std::uint8_t*>(p);
    m->size = size;
    return m;
}

}  // namespace

JitCode makeJitCode(std::size_t progSize) noexcept {
    JitCode code;
#ifdef TWFAST_JIT
    if (!cpuCanJit()) return code;
    try {
        const Templates& t = templates();
        const std::size_t bound = t.prologue.len + t.epilogue.len + progSize * (t.maxBody + t.maxStub) +
                                  (progSize / 16 + 1) * t.zero.len + 64 + patchReach + 64;
        const std::size_t size = (std::max(bound, ringBytes) + pageSize - 1) / pageSize * pageSize;
        auto m = selectedMapping().load(std::memory_order_relaxed) == JitMapping::DualView ? mapDual(size) : nullptr;
        if (!m) m = mapSingle(size);
        if (!m) return code;
        m->bound = bound;
        m->start = size;  // the first program goes to the start of the ring
        code.labels.reset(new (std::nothrow) std::uint32_t[progSize + 1]);
        code.stubs.reset(new (std::nothrow) JitCode::Stub[progSize + 1]);
        code.index.reset(new (std::nothrow) std::uint16_t[progSize + 1]);
        if (!code.labels || !code.stubs || !code.index) return JitCode{};
        code.map = std::move(m);
        code.progSize = progSize;
    } catch (const std::bad_alloc&) {
        return JitCode{};
    }
#else
    (void)progSize;
#endif
    return code;
}

bool jitBegin(JitCode& code, std::span<const instr> prog, const Params& p) noexcept {
    code.compiled = false;
    code.emitting = false;
    if (!code || prog.size() > code.progSize) return false;
    JitCode::Mapping& m = *code.map;
    if (!m.dual && !m.writable) {
        if (mprotect(m.write, m.size, PROT_READ | PROT_WRITE) != 0) return false;
        m.writable = true;
    }
    const Templates& t = templates();
    const std::uint8_t* const pool = t.pool.data();
    const std::size_t n = prog.size();

    // A bound on the code's size and the number of branches, from the opcodes alone: the
    // template tables are not touched here, they are fetched a slice ahead of use.
    std::size_t branches = 0, size = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned op = prog[i].op < numOps ? prog[i].op : numOps;
        size += t.opBound[op];
        branches += op == opCBRANCH;
    }
    const std::size_t counterBytes = (branches + 15) / 16 * 16;
    size += t.prologue.len + t.epilogue.len + counterBytes / 16 * t.zero.len;

    // The next free place in the ring, or its start when the program does not fit there.
    std::size_t start = (m.start + m.codeSize + 63) & ~std::size_t{63};
    if (start + size + 64 + patchReach > m.size) start = 0;
    if (size + 64 + patchReach > m.size) return false;
    std::uint8_t* const out = m.write + start;

    const auto frame = static_cast<std::uint32_t>(frameCounters + counterBytes + 8);
    copyTpl(out, pool + t.prologue.off, t.prologue.len);
    patch32(out + t.prologue.frame, frame);
    std::size_t pos = t.prologue.len;
    for (std::size_t k = 0; k < counterBytes; k += 16) {
        copyTpl(out + pos, pool + t.zero.off, t.zero.len);
        patch32(out + pos + t.zero.len - 4, static_cast<std::uint32_t>(frameCounters + k));
        pos += t.zero.len;
    }
    JitCode::Progress& g = code.progress;
    g = {};
    g.prog = prog.data();
    g.n = n;
    g.start = start;
    g.pos = pos;
    g.frame = frame;
    g.mask = static_cast<std::uint32_t>(p.BranchMask);
    code.emitting = true;
    return true;
}

namespace {

// Table entries of instructions from..to: their index, and the entry itself fetched.
void prefetchEntries(JitCode& code, std::size_t from, std::size_t to) {
    const Tpl* const body = templates().body.data();
    std::uint16_t* const index = code.index.get();
    const instr* const prog = code.progress.prog;
    for (std::size_t i = from; i < to; ++i) {
        index[i] = static_cast<std::uint16_t>(templateOf(prog[i]));
        __builtin_prefetch(body + index[i]);
    }
}

// Template bytes of instructions from..to (their entries fetched before).
void prefetchBytes(const JitCode& code, std::size_t from, std::size_t to) {
    const Templates& t = templates();
    for (std::size_t i = from; i < to; ++i) {
        const Tpl& tpl = t.body[code.index[i]];
        __builtin_prefetch(t.pool.data() + tpl.off);
        __builtin_prefetch(t.pool.data() + tpl.off + tpl.len - 1);
    }
}

}  // namespace

bool jitEmit(JitCode& code, std::size_t count) noexcept {
    if (!code.emitting) return false;
    JitCode::Progress& g = code.progress;
    const Templates& t = templates();
    const Tpl* const body = t.body.data();
    const std::uint8_t* const pool = t.pool.data();
    const std::uint16_t* const index = code.index.get();
    std::uint32_t* const labels = code.labels.get();
    JitCode::Stub* const stubs = code.stubs.get();
    std::uint8_t* const out = code.map->write + g.start;
    const instr* const prog = g.prog;
    const std::size_t n = g.n, end = std::min(n, g.next + count);
    const std::uint32_t mask = g.mask;
    std::size_t pos = g.pos, nStubs = g.stubs, branch = g.branches;

    // The tables are cold after the fill's 2 MiB: this slice's entries were fetched two
    // slices ago and its template bytes one slice ago, so that the misses overlap with
    // the fill's work in between instead of stalling here.
    const std::size_t ahead1 = std::min(n, end + count), ahead2 = std::min(n, end + 2 * count);
    auto entriesTo = [&](std::size_t to) {
        if (g.entriesUpTo < to) {
            prefetchEntries(code, g.entriesUpTo, to);
            g.entriesUpTo = to;
        }
    };
    if (g.next == 0) {
        entriesTo(end);
        prefetchBytes(code, 0, end);
    }
    entriesTo(ahead1);
    prefetchBytes(code, end, ahead1);
    entriesTo(ahead2);
    for (std::size_t p = pos + 256; p < pos + 256 + count * 48; p += 64) __builtin_prefetch(out + p, 1);

    for (std::size_t i = g.next; i < end; ++i) {
        labels[i] = static_cast<std::uint32_t>(pos);
        const instr in = prog[i];
        const Tpl& tpl = body[index[i]];
        std::uint8_t* const at = out + pos;
        std::memcpy(at, pool + tpl.off, 64);
        if (tpl.len > 64) [[unlikely]]
            copyTpl(at + 64, pool + tpl.off + 64, tpl.len - 64u);
        patch32(at + tpl.imm, in.imm);
        // Float check: the stub to emit later (counted only for a float operation).
        stubs[nStubs] = {static_cast<std::uint32_t>(pos + tpl.check), static_cast<std::uint32_t>(pos + tpl.len),
                         static_cast<std::uint8_t>(in.dst & 15)};
        nStubs += tpl.flags & isFloatCheck;
        // Branch: mask, counter and target (past the end for every other template).
        const unsigned taken = tpl.flags >> 1;
        const std::size_t base = taken ? tpl.imm : tpl.len;
        const auto counter = static_cast<std::uint32_t>(frameCounters + branch);
        patch32(at + base + branchMaskAt, mask);
        patch32(at + base + branchCounterAt, counter);
        patch32(at + base + branchCounter2At, counter);
        branch += taken;
        const std::size_t back = in.imm % branchSpan + 1;
        const std::size_t target = i >= back ? i - back : 0;
        const std::size_t jump = taken ? tpl.len - 4u : tpl.len;
        patchRel(out, pos + jump, labels[target]);
        pos += tpl.len;
    }
    g.next = end;
    g.pos = pos;
    g.stubs = nStubs;
    g.branches = branch;
    return end == n;
}

bool jitFinish(JitCode& code) noexcept {
    if (!code.emitting) return false;
    while (!jitEmit(code, 32)) {
    }
    code.emitting = false;
    JitCode::Progress& g = code.progress;
    JitCode::Mapping& m = *code.map;
    const Templates& t = templates();
    const std::uint8_t* const pool = t.pool.data();
    std::uint8_t* const out = m.write + g.start;
    std::size_t pos = g.pos;
    code.labels[g.n] = static_cast<std::uint32_t>(pos);

    copyTpl(out + pos, pool + t.epilogue.off, t.epilogue.len);
    patch32(out + pos + t.epilogue.frame, g.frame);
    pos += t.epilogue.len;

    // Repair stubs, out of the way of the straight-line code.
    for (std::size_t k = 0; k < g.stubs; ++k) {
        const JitCode::Stub& st = code.stubs[k];
        const Tpl& tpl = t.stub[st.reg];
        copyTpl(out + pos, pool + tpl.off, tpl.len);
        patchRel(out, st.jump, pos);
        patchRel(out, pos + tpl.len - 4, st.back);
        pos += tpl.len;
    }
    m.start = g.start;
    m.codeSize = pos;

    if (!m.dual) {
        if (mprotect(m.write, m.size, PROT_READ | PROT_EXEC) != 0) return false;
        m.writable = false;
    }
    code.compiled = true;
    return true;
}

bool jitCompile(JitCode& code, std::span<const instr> prog, const Params& p) noexcept {
    return jitBegin(code, prog, p) && jitFinish(code);
}

void jitRun(const JitCode& code, JitState& st) noexcept {
    using PassFn = void (*)(JitState*);
    reinterpret_cast<PassFn>(code.map->exec + code.map->start)(&st);
}

std::size_t jitSharedBytes() {
    if (!jitUsable()) return 0;
    const Templates& t = templates();
    return t.pool.size() + t.body.size() * sizeof(Tpl);
}

std::span<const std::uint8_t> jitCodeBytes(const JitCode& code) {
    if (!code) return {};
    return {code.map->exec + code.map->start, code.map->codeSize};
}

void jitInitState(JitState& st, const Aes128& hardwareCipher, std::uint64_t rotSalt) {
    st.salt = rotSalt;
    constexpr std::uint64_t mant = 0x000FFFFFFFFFFFFFULL, one = 0x3FF0000000000000ULL;
    const std::uint64_t consts[8] = {mant, 0, one, 0, one | 1, 0, 0x7FFFFFFFFFFFFFFFULL, 0};
    std::memcpy(st.consts, consts, sizeof consts);
    std::memcpy(st.roundKeys, hardwareCipher.schedule.data(), sizeof st.roundKeys);
}

// ---- executor selection -----------------------------------------------------------------

namespace {

bool jitUsable() {
#ifdef TWFAST_JIT
    static const bool usable = [] {
        if (!cpuCanJit()) return false;
        JitCode probe = makeJitCode(1);
        return static_cast<bool>(probe);
    }();
    return usable;
#else
    return false;
#endif
}

std::atomic<Executor>& selectedExecutor() {
    static std::atomic<Executor> e{jitUsable() ? Executor::Jit : Executor::Interpreter};
    return e;
}

}  // namespace

std::vector<Executor> availableExecutors() {
    std::vector<Executor> out{Executor::Interpreter};
    if (jitUsable()) out.push_back(Executor::Jit);
    return out;
}

bool setExecutor(Executor e) {
    if (e == Executor::Jit && !jitUsable()) return false;
    selectedExecutor().store(e, std::memory_order_relaxed);
    return true;
}

Executor currentExecutor() { return selectedExecutor().load(std::memory_order_relaxed); }

std::string_view executorName(Executor e) {
    switch (e) {
        case Executor::Interpreter: return "interpreter";
        case Executor::Jit: return "jit";
    }
    return "unknown";
}

std::optional<Executor> executorFromName(std::string_view name) {
    for (Executor e : {Executor::Interpreter, Executor::Jit})
        if (executorName(e) == name) return e;
    return std::nullopt;
}

bool setJitMapping(JitMapping m) {
    if (m == JitMapping::DualView && !mapDual(pageSize)) return false;
    selectedMapping().store(m, std::memory_order_relaxed);
    return true;
}

JitMapping currentJitMapping() { return selectedMapping().load(std::memory_order_relaxed); }

}  // namespace twfast
