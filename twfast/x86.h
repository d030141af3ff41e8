// A small x86-64 encoder for the program compiler: registers (general-purpose and XMM, of
// two types), operands (a general-purpose register or memory, an XMM register or memory),
// and the few instructions the compiler's templates use, each by name and each taking the
// kinds of register and operand it encodes. Everything writes into a Writer, a
// caller-owned buffer with room enough.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace twfast::x86 {

// General-purpose and XMM registers by number, as two types, so that one cannot be passed
// where the other is meant.
enum class Gpr : std::uint8_t {};
enum class Xmm : std::uint8_t {};
inline constexpr Gpr RAX{0}, RCX{1}, RDX{2}, RBX{3}, RSP{4}, RBP{5}, RSI{6}, RDI{7};
inline constexpr Gpr R8{8}, R9{9}, R10{10}, R11{11}, R12{12}, R13{13}, R14{14}, R15{15};
inline constexpr Xmm XMM8{8}, XMM9{9};
inline constexpr Xmm xmm(unsigned j) { return Xmm{static_cast<std::uint8_t>(j)}; }
inline constexpr unsigned num(Gpr r) { return static_cast<unsigned>(r); }
inline constexpr unsigned num(Xmm x) { return static_cast<unsigned>(x); }

struct Writer {
    std::uint8_t* p;
    std::size_t pos;
    std::size_t count = 0;  // instructions written (code-size reports)
};

// Every instruction below starts with this.
inline void begin(Writer& w) { ++w.count; }

inline void put8(Writer& w, unsigned b) { w.p[w.pos++] = static_cast<std::uint8_t>(b); }
inline void put32(Writer& w, std::uint32_t v) {
    std::memcpy(w.p + w.pos, &v, 4);
    w.pos += 4;
}
inline void put64(Writer& w, std::uint64_t v) {
    std::memcpy(w.p + w.pos, &v, 8);
    w.pos += 8;
}

// The ModRM operand as the encoder sees it: a register number or a memory reference.
struct Operand {
    bool mem = false;
    std::uint8_t reg = 0;   // register operand
    std::uint8_t base = 0;  // memory: base register
    int index = -1;         // memory: index register (scale 1), or none
    std::int32_t disp = 0;
    bool disp32 = false;  // force a 32-bit displacement (patched later)
};

// A memory operand: [base + disp] or [base + index + disp].
struct Mem {
    Operand o;
};
inline Mem mem(Gpr base, std::int32_t disp, bool disp32 = false) {
    Mem m;
    m.o.mem = true;
    m.o.base = static_cast<std::uint8_t>(num(base));
    m.o.disp = disp;
    m.o.disp32 = disp32;
    return m;
}
inline Mem memIndex(Gpr base, Gpr index, std::int32_t disp) {
    Mem m = mem(base, disp);
    m.o.index = static_cast<int>(num(index));
    return m;
}

// An operand that is a general-purpose register or memory (Rm), or an XMM register or
// memory (XmmRm).
struct Rm {
    Operand o;
    Rm(const Mem& m) : o(m.o) {}  // NOLINT(google-explicit-constructor): memory is an r/m operand
    explicit Rm(Gpr r) { o.reg = static_cast<std::uint8_t>(num(r)); }
};
struct XmmRm {
    Operand o;
    XmmRm(const Mem& m) : o(m.o) {}  // NOLINT(google-explicit-constructor): memory is an r/m operand
    explicit XmmRm(Xmm x) { o.reg = static_cast<std::uint8_t>(num(x)); }
};
inline Rm reg(Gpr r) { return Rm(r); }
inline XmmRm reg(Xmm x) { return XmmRm(x); }

// [prefix] [REX] opcode ModRM [SIB] [disp]. `r` is the ModRM reg field (a register
// number or an opcode extension).
inline void encode(Writer& w, unsigned prefix, bool rexW, std::initializer_list<std::uint8_t> opcode, unsigned r,
                   const Operand& rm) {
    begin(w);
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
    if (rm.disp32 || rm.disp < -128 || rm.disp > 127) mod = 2;  // a 32-bit displacement
    else if (rm.disp == 0 && (rm.base & 7) != 5) mod = 0;       // none (rbp and r13 always take one)
    else mod = 1;                                               // an 8-bit displacement
    put8(w, mod << 6 | (r & 7) << 3 | (sib ? 4u : (rm.base & 7u)));
    if (sib) put8(w, ((rm.index >= 0 ? static_cast<unsigned>(rm.index) : 4u) & 7) << 3 | (rm.base & 7));
    if (mod == 1) put8(w, static_cast<std::uint8_t>(rm.disp));
    else if (mod == 2) put32(w, static_cast<std::uint32_t>(rm.disp));
}

// ---- integer instructions ---------------------------------------------------------------

// Two-operand integer operations by their r/m,reg opcode; the reg,r/m form is that opcode
// plus 2, and the immediate forms (0x81, 0x83) take the opcode's bits 3..5 as extension.
enum Alu : std::uint8_t { aluAdd = 0x01, aluOr = 0x09, aluAnd = 0x21, aluSub = 0x29, aluXor = 0x31, aluCmp = 0x39 };
inline unsigned aluExt(Alu a) { return a >> 3; }

inline void aluRmReg(Writer& w, Alu a, const Rm& dst, Gpr src) { encode(w, 0, true, {a}, num(src), dst.o); }
inline void aluRegRm(Writer& w, Alu a, Gpr dst, const Rm& src) {
    encode(w, 0, true, {static_cast<std::uint8_t>(a + 2)}, num(dst), src.o);
}
// op r/m, imm32 (sign-extended in 64-bit form); returns the offset of the imm32.
inline std::size_t aluRmImm32(Writer& w, Alu a, const Rm& dst, std::uint32_t imm, bool rexW = true) {
    encode(w, 0, rexW, {0x81}, aluExt(a), dst.o);
    const std::size_t at = w.pos;
    put32(w, imm);
    return at;
}
inline void aluRmImm8(Writer& w, Alu a, const Rm& dst, std::int8_t imm, bool rexW = true) {
    encode(w, 0, rexW, {0x83}, aluExt(a), dst.o);
    put8(w, static_cast<std::uint8_t>(imm));
}
// op eax, imm32 (the short form); returns the offset of the imm32.
inline std::size_t aluEaxImm32(Writer& w, Alu a, std::uint32_t imm) {
    begin(w);
    put8(w, static_cast<std::uint8_t>(a + 4));
    const std::size_t at = w.pos;
    put32(w, imm);
    return at;
}
// test eax, imm32; returns the offset of the imm32.
inline std::size_t testEaxImm32(Writer& w, std::uint32_t imm) {
    begin(w);
    put8(w, 0xA9);
    const std::size_t at = w.pos;
    put32(w, imm);
    return at;
}
// cmp byte r/m, imm8 and add byte r/m, imm8.
inline void cmpByteImm8(Writer& w, const Rm& dst, std::uint8_t imm) {
    encode(w, 0, false, {0x80}, aluExt(aluCmp), dst.o);
    put8(w, imm);
}
inline void addByteImm8(Writer& w, const Rm& dst, std::uint8_t imm) {
    encode(w, 0, false, {0x80}, aluExt(aluAdd), dst.o);
    put8(w, imm);
}

inline void movRegRm(Writer& w, Gpr dst, const Rm& src, bool rexW = true) {
    encode(w, 0, rexW, {0x8B}, num(dst), src.o);
}
inline void movRmReg(Writer& w, const Rm& dst, Gpr src, bool rexW = true) {
    encode(w, 0, rexW, {0x89}, num(src), dst.o);
}
inline void lea(Writer& w, Gpr dst, const Mem& src, bool rexW = true) { encode(w, 0, rexW, {0x8D}, num(dst), src.o); }
// mov r32, imm32 (zero-extends into the full register); returns the offset of the imm32.
inline std::size_t movImm32(Writer& w, Gpr dst, std::uint32_t imm) {
    begin(w);
    if (num(dst) >= 8) put8(w, 0x41);
    put8(w, 0xB8 + (num(dst) & 7));
    const std::size_t at = w.pos;
    put32(w, imm);
    return at;
}
inline std::size_t movImm64(Writer& w, Gpr dst, std::uint64_t imm) {
    begin(w);
    put8(w, 0x48 | (num(dst) >= 8 ? 1 : 0));
    put8(w, 0xB8 + (num(dst) & 7));
    const std::size_t at = w.pos;
    put64(w, imm);
    return at;
}
inline void imul(Writer& w, Gpr dst, const Rm& src) { encode(w, 0, true, {0x0F, 0xAF}, num(dst), src.o); }
// Unary group F7: not, and the widening unsigned mul (rdx:rax = rax * src).
inline void notRm(Writer& w, const Rm& dst) { encode(w, 0, true, {0xF7}, 2, dst.o); }
inline void mulRm(Writer& w, const Rm& src) { encode(w, 0, true, {0xF7}, 4, src.o); }
// ror r/m, cl
inline void rorCl(Writer& w, const Rm& dst) { encode(w, 0, true, {0xD3}, 1, dst.o); }
// shr r/m, imm8
inline void shrImm8(Writer& w, const Rm& dst, std::uint8_t imm, bool rexW = true) {
    encode(w, 0, rexW, {0xC1}, 5, dst.o);
    put8(w, imm);
}
// bt r/m32, r32: the carry flag takes bit `bit` of the operand (of the bit string from the
// memory operand on).
inline void bt(Writer& w, const Rm& base, Gpr bit) { encode(w, 0, false, {0x0F, 0xA3}, num(bit), base.o); }
// bts r32, r32: one micro-op, the bit number taken mod 32 (with a memory operand bts is
// microcoded).
inline void btsReg(Writer& w, Gpr dst, Gpr bit) { encode(w, 0, false, {0x0F, 0xAB}, num(bit), reg(dst).o); }

inline void push(Writer& w, Gpr r) {
    begin(w);
    if (num(r) >= 8) put8(w, 0x41);
    put8(w, 0x50 + (num(r) & 7));
}
inline void pop(Writer& w, Gpr r) {
    begin(w);
    if (num(r) >= 8) put8(w, 0x41);
    put8(w, 0x58 + (num(r) & 7));
}
inline void ret(Writer& w) {
    begin(w);
    put8(w, 0xC3);
}
inline void vzeroupper(Writer& w) {
    begin(w);
    put8(w, 0xC5);
    put8(w, 0xF8);
    put8(w, 0x77);
}

// ---- jumps -----------------------------------------------------------------------------

enum Cond : std::uint8_t { condB = 0x2, condAe = 0x3, condNe = 0x5 };
// jcc rel8 over the next `skip` bytes.
inline void jccShort(Writer& w, Cond c, std::uint8_t skip) {
    begin(w);
    put8(w, 0x70 + c);
    put8(w, skip);
}
// jcc rel32 and jmp rel32, the displacement patched later; return its offset.
inline std::size_t jccNear(Writer& w, Cond c) {
    begin(w);
    put8(w, 0x0F);
    put8(w, 0x80 + c);
    const std::size_t at = w.pos;
    put32(w, 0);
    return at;
}
// call rel32, the displacement patched later; returns its offset.
inline std::size_t callNear(Writer& w) {
    begin(w);
    put8(w, 0xE8);
    const std::size_t at = w.pos;
    put32(w, 0);
    return at;
}
inline std::size_t jmpNear(Writer& w) {
    begin(w);
    put8(w, 0xE9);
    const std::size_t at = w.pos;
    put32(w, 0);
    return at;
}

// ---- SSE -------------------------------------------------------------------------------

// clang-format off
enum class Sse : std::uint8_t {
    addsd, mulsd, divsd, sqrtsd, movsdLoad, movsdStore,  // F2 0F ..
    movapd, andpd, orpd, pxor, movdqaLoad, movdqaStore,   // 66 0F ..
    punpcklqdq,                                           // 66 0F 6C
    aesenc, aesenclast,                                   // 66 0F 38 ..
};
// clang-format on

// op x, rm: `x` is the ModRM reg field, `rm` the other operand (a store's destination).
inline void sse(Writer& w, Sse op, Xmm x, const XmmRm& rm) {
    const unsigned r = num(x);
    switch (op) {
        case Sse::addsd: return encode(w, 0xF2, false, {0x0F, 0x58}, r, rm.o);
        case Sse::mulsd: return encode(w, 0xF2, false, {0x0F, 0x59}, r, rm.o);
        case Sse::divsd: return encode(w, 0xF2, false, {0x0F, 0x5E}, r, rm.o);
        case Sse::sqrtsd: return encode(w, 0xF2, false, {0x0F, 0x51}, r, rm.o);
        case Sse::movsdLoad: return encode(w, 0xF2, false, {0x0F, 0x10}, r, rm.o);
        case Sse::movsdStore: return encode(w, 0xF2, false, {0x0F, 0x11}, r, rm.o);
        case Sse::movapd: return encode(w, 0x66, false, {0x0F, 0x28}, r, rm.o);
        case Sse::andpd: return encode(w, 0x66, false, {0x0F, 0x54}, r, rm.o);
        case Sse::orpd: return encode(w, 0x66, false, {0x0F, 0x56}, r, rm.o);
        case Sse::pxor: return encode(w, 0x66, false, {0x0F, 0xEF}, r, rm.o);
        case Sse::movdqaLoad: return encode(w, 0x66, false, {0x0F, 0x6F}, r, rm.o);
        case Sse::movdqaStore: return encode(w, 0x66, false, {0x0F, 0x7F}, r, rm.o);
        case Sse::punpcklqdq: return encode(w, 0x66, false, {0x0F, 0x6C}, r, rm.o);
        case Sse::aesenc: return encode(w, 0x66, false, {0x0F, 0x38, 0xDC}, r, rm.o);
        case Sse::aesenclast: return encode(w, 0x66, false, {0x0F, 0x38, 0xDD}, r, rm.o);
    }
}

// The moves between the two kinds: movq r/m64, xmm (66 REX.W 0F 7E) and movq xmm, r/m64
// (66 REX.W 0F 6E).
inline void movqToGpr(Writer& w, const Rm& dst, Xmm src) { encode(w, 0x66, true, {0x0F, 0x7E}, num(src), dst.o); }
inline void movqFromGpr(Writer& w, Xmm dst, const Rm& src) { encode(w, 0x66, true, {0x0F, 0x6E}, num(dst), src.o); }

}  // namespace twfast::x86
