// A small AArch64 encoder for the program compiler: registers (general-purpose X and
// vector V, of two types), and the few instructions the compiler's templates use, each by
// name and each taking the kinds of register it encodes. Every instruction is one 32-bit
// little-endian word written into a Writer, a caller-owned buffer with room enough.
// Immediates that an instruction cannot hold are the encoder's business: movImm splits a
// constant into MOVZ/MOVN/MOVK pieces, logical immediates are checked to be encodable
// (bitmask), and the patch functions at the end rewrite the fields a compilation fills in
// (16-bit pieces of a MOVZ/MOVK pair, 12-bit offsets, branch displacements of 26 and 19
// bits), each saying whether the value fits.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace twfast::a64 {

// General-purpose and vector registers by number, as two types, so that one cannot be
// passed where the other is meant. Number 31 is the zero register or the stack pointer,
// as the instruction reads it.
enum class X : std::uint8_t {};
enum class V : std::uint8_t {};
inline constexpr X x(unsigned n) { return X{static_cast<std::uint8_t>(n)}; }
inline constexpr V v(unsigned n) { return V{static_cast<std::uint8_t>(n)}; }
inline constexpr X xzr{31}, sp{31};
inline constexpr unsigned num(X r) { return static_cast<unsigned>(r); }
inline constexpr unsigned num(V r) { return static_cast<unsigned>(r); }

struct Writer {
    std::uint8_t* p;
    std::size_t pos;  // bytes
};

inline std::uint32_t read32(const std::uint8_t* at) {
    std::uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}
inline void write32(std::uint8_t* at, std::uint32_t v) { std::memcpy(at, &v, 4); }
// Appends one instruction; returns its offset.
inline std::size_t put(Writer& w, std::uint32_t insn) {
    write32(w.p + w.pos, insn);
    w.pos += 4;
    return w.pos - 4;
}

inline std::uint32_t rd(X r) { return num(r); }
inline std::uint32_t rn(X r) { return num(r) << 5; }
inline std::uint32_t rm(X r) { return num(r) << 16; }
inline std::uint32_t rd(V r) { return num(r); }
inline std::uint32_t rn(V r) { return num(r) << 5; }
inline std::uint32_t rm(V r) { return num(r) << 16; }

// ---- immediates ----------------------------------------------------------------------

// The N:immr:imms fields (bits 22, 16..21, 10..15) of a 64-bit logical immediate: a
// rotated run of ones in an element of 2 to 64 bits, the element repeated. Empty for a
// value no logical instruction holds (0 and ~0 among them).
inline constexpr std::optional<std::uint32_t> bitmask(std::uint64_t value) {
    if (value == 0 || value == ~std::uint64_t{0}) return std::nullopt;
    unsigned size = 64;
    while (size > 2) {
        const unsigned half = size / 2;
        const std::uint64_t mask = (std::uint64_t{1} << half) - 1;
        if ((value & mask) != ((value >> half) & mask)) break;
        size = half;
    }
    const std::uint64_t mask = size == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << size) - 1;
    const std::uint64_t elem = value & mask;
    const auto ones = static_cast<unsigned>(std::popcount(elem));
    const std::uint64_t run = (std::uint64_t{1} << ones) - 1;
    for (unsigned r = 0; r < size; ++r) {
        // The run rotated right by r within the element.
        const std::uint64_t rot = r == 0 ? run : ((run >> r) | (run << (size - r))) & mask;
        if (rot != elem) continue;
        const std::uint32_t n = size == 64 ? 1 : 0;
        const std::uint32_t imms = ((~(size * 2 - 1)) & 0x3F) | (ones - 1);
        return n << 22 | r << 16 | imms << 10;
    }
    return std::nullopt;
}

// ---- integer instructions ---------------------------------------------------------------

// Moves of 16-bit pieces: MOVZ (the rest zero), MOVK (the rest kept), MOVN (the
// complement), at bit 16 * `hw`. W forms (64 = false) zero the upper half.
inline std::size_t movz(Writer& w, X d, std::uint16_t imm, unsigned hw = 0, bool is64 = true) {
    return put(w, (is64 ? 0xD2800000u : 0x52800000u) | hw << 21 | std::uint32_t{imm} << 5 | rd(d));
}
inline std::size_t movk(Writer& w, X d, std::uint16_t imm, unsigned hw = 0, bool is64 = true) {
    return put(w, (is64 ? 0xF2800000u : 0x72800000u) | hw << 21 | std::uint32_t{imm} << 5 | rd(d));
}
inline std::size_t movn(Writer& w, X d, std::uint16_t imm, unsigned hw = 0) {
    return put(w, 0x92800000u | hw << 21 | std::uint32_t{imm} << 5 | rd(d));
}
// d = imm32 zero-extended, as a MOVZ/MOVK pair of W forms that a compilation patches
// (patchImm32); returns the offset of the pair.
inline std::size_t movImm32(Writer& w, X d, std::uint32_t imm) {
    const std::size_t at = movz(w, d, static_cast<std::uint16_t>(imm), 0, false);
    movk(w, d, static_cast<std::uint16_t>(imm >> 16), 1, false);
    return at;
}
// d = imm64 as MOVZ and three MOVKs, the form patchImm64 rewrites; returns its offset.
inline std::size_t movImm64Fixed(Writer& w, X d, std::uint64_t imm) {
    const std::size_t at = movz(w, d, static_cast<std::uint16_t>(imm));
    for (unsigned hw = 1; hw < 4; ++hw) movk(w, d, static_cast<std::uint16_t>(imm >> (16 * hw)), hw);
    return at;
}
// d = imm64 in the fewest pieces: from all zeros (MOVZ) or all ones (MOVN), whichever
// leaves fewer 16-bit pieces to set.
inline void movImm(Writer& w, X d, std::uint64_t imm) {
    auto pieces = [](std::uint64_t v, std::uint16_t fill) {
        int n = 0;
        for (unsigned hw = 0; hw < 4; ++hw) n += static_cast<std::uint16_t>(v >> (16 * hw)) != fill;
        return n;
    };
    const bool inverted = pieces(imm, 0xFFFF) < pieces(imm, 0);
    const std::uint16_t fill = inverted ? 0xFFFF : 0;
    bool first = true;
    for (unsigned hw = 0; hw < 4; ++hw) {
        const auto piece = static_cast<std::uint16_t>(imm >> (16 * hw));
        if (piece == fill) continue;
        if (first) {
            if (inverted) movn(w, d, static_cast<std::uint16_t>(~piece), hw);
            else movz(w, d, piece, hw);
            first = false;
        } else {
            movk(w, d, piece, hw);
        }
    }
    if (first) {  // 0 or ~0
        if (inverted) movn(w, d, 0);
        else movz(w, d, 0);
    }
}

// Three-register operations, 64-bit: d = n op m.
enum class Alu : std::uint32_t {
    add = 0x8B000000,
    sub = 0xCB000000,
    andr = 0x8A000000,
    orr = 0xAA000000,
    eor = 0xCA000000,
    ands = 0xEA000000,
    orn = 0xAA200000,
    lslv = 0x9AC02000,
    lsrv = 0x9AC02400,
    rorv = 0x9AC02C00,
    mul = 0x9B007C00,    // madd d, n, m, xzr
    umulh = 0x9BC07C00,  // the high half of the unsigned 128-bit product
};
inline void alu(Writer& w, Alu op, X d, X n, X m) { put(w, static_cast<std::uint32_t>(op) | rm(m) | rn(n) | rd(d)); }
inline void add(Writer& w, X d, X n, X m) { alu(w, Alu::add, d, n, m); }
inline void eor(Writer& w, X d, X n, X m) { alu(w, Alu::eor, d, n, m); }
inline void mvn(Writer& w, X d, X m) { alu(w, Alu::orn, d, xzr, m); }
inline void tst(Writer& w, X n, X m) { alu(w, Alu::ands, xzr, n, m); }

// Logical operations with an immediate (64-bit); false when `imm` is no logical immediate.
enum class Logic : std::uint32_t { andr = 0x92000000, orr = 0xB2000000, eor = 0xD2000000, ands = 0xF2000000 };
inline bool logicImm(Writer& w, Logic op, X d, X n, std::uint64_t imm) {
    const auto fields = bitmask(imm);
    if (!fields) return false;
    put(w, static_cast<std::uint32_t>(op) | *fields | rn(n) | rd(d));
    return true;
}

// d = n + imm12 (or n - imm12), the stack pointer allowed as either; `is64` false takes
// the W forms. Returns the offset of the instruction (patchImm12 rewrites imm12).
inline std::size_t addImm(Writer& w, X d, X n, std::uint32_t imm12, bool is64 = true) {
    return put(w, (is64 ? 0x91000000u : 0x11000000u) | (imm12 & 0xFFF) << 10 | rn(n) | rd(d));
}
inline std::size_t subImm(Writer& w, X d, X n, std::uint32_t imm12) {
    return put(w, 0xD1000000u | (imm12 & 0xFFF) << 10 | rn(n) | rd(d));
}
// cmp wn, #imm12
inline void cmpImm32(Writer& w, X n, std::uint32_t imm12) { put(w, 0x71000000u | (imm12 & 0xFFF) << 10 | rn(n) | 31); }
// Shifts by a constant (UBFM).
inline void lsrImm(Writer& w, X d, X n, unsigned shift) {
    put(w, 0xD3400000u | (shift & 63) << 16 | 63u << 10 | rn(n) | rd(d));
}
inline void lslImm(Writer& w, X d, X n, unsigned shift) {
    put(w, 0xD3400000u | ((64 - shift) & 63) << 16 | (63 - (shift & 63)) << 10 | rn(n) | rd(d));
}

// ---- loads and stores ------------------------------------------------------------------

// 64-bit loads and stores at [n + m] (`scaled`: [n + m * 8]) and at [n + imm] (imm a
// multiple of 8 below 32768).
inline void ldrReg(Writer& w, X t, X n, X m, bool scaled = false) {
    put(w, 0xF8606800u | (scaled ? 1u << 12 : 0) | rm(m) | rn(n) | rd(t));
}
inline void strReg(Writer& w, X t, X n, X m, bool scaled = false) {
    put(w, 0xF8206800u | (scaled ? 1u << 12 : 0) | rm(m) | rn(n) | rd(t));
}
inline void ldr(Writer& w, X t, X n, std::uint32_t imm) { put(w, 0xF9400000u | (imm / 8) << 10 | rn(n) | rd(t)); }
inline void str(Writer& w, X t, X n, std::uint32_t imm) { put(w, 0xF9000000u | (imm / 8) << 10 | rn(n) | rd(t)); }
// Byte loads and stores at [n + imm12]; return their offsets (patchImm12 rewrites imm12).
inline std::size_t ldrb(Writer& w, X t, X n, std::uint32_t imm12) {
    return put(w, 0x39400000u | (imm12 & 0xFFF) << 10 | rn(n) | rd(t));
}
inline std::size_t strb(Writer& w, X t, X n, std::uint32_t imm12) {
    return put(w, 0x39000000u | (imm12 & 0xFFF) << 10 | rn(n) | rd(t));
}
// Pairs of X, D or Q registers at [n + imm] (a multiple of the register's size, within
// seven signed bits of it); `pre` writes n + imm back first, `post` after the access.
enum class Pair : std::uint32_t { x = 0xA9000000, d = 0x6D000000, q = 0xAD000000 };
enum class Index : std::uint8_t { offset, pre, post };
inline void pair(Writer& w, Pair kind, bool load, unsigned t1, unsigned t2, X n, int imm, Index mode = Index::offset) {
    const int scale = kind == Pair::q ? 16 : 8;
    std::uint32_t base = static_cast<std::uint32_t>(kind) | (load ? 1u << 22 : 0);
    if (mode == Index::pre) base |= 1u << 23;
    if (mode == Index::post) base = (base & ~(1u << 24)) | 1u << 23;
    const auto imm7 = static_cast<std::uint32_t>(imm / scale) & 0x7F;
    put(w, base | imm7 << 15 | t2 << 10 | rn(n) | t1);
}
inline void stpX(Writer& w, X a, X b, X n, int imm, Index mode = Index::offset) {
    pair(w, Pair::x, false, num(a), num(b), n, imm, mode);
}
inline void ldpX(Writer& w, X a, X b, X n, int imm, Index mode = Index::offset) {
    pair(w, Pair::x, true, num(a), num(b), n, imm, mode);
}
inline void stpD(Writer& w, V a, V b, X n, int imm) { pair(w, Pair::d, false, num(a), num(b), n, imm); }
inline void ldpD(Writer& w, V a, V b, X n, int imm) { pair(w, Pair::d, true, num(a), num(b), n, imm); }
inline void ldpQ(Writer& w, V a, V b, X n, int imm) { pair(w, Pair::q, true, num(a), num(b), n, imm); }
// 128-bit loads and stores at [n + m] and [n + imm] (imm a multiple of 16); strQ returns
// its offset (patchImm12 rewrites imm / 16).
inline void ldrQReg(Writer& w, V t, X n, X m) { put(w, 0x3CE06800u | rm(m) | rn(n) | rd(t)); }
inline void strQReg(Writer& w, V t, X n, X m) { put(w, 0x3CA06800u | rm(m) | rn(n) | rd(t)); }
inline void ldrQ(Writer& w, V t, X n, std::uint32_t imm) { put(w, 0x3DC00000u | (imm / 16) << 10 | rn(n) | rd(t)); }
inline std::size_t strQ(Writer& w, V t, X n, std::uint32_t imm) {
    return put(w, 0x3D800000u | ((imm / 16) & 0xFFF) << 10 | rn(n) | rd(t));
}

// ---- floating point and vectors --------------------------------------------------------

// Scalar binary64: d = n op m, and d = op n.
enum class Fp : std::uint32_t { fadd = 0x1E602800, fmul = 0x1E600800, fdiv = 0x1E601800 };
enum class Fp1 : std::uint32_t { fabs = 0x1E60C000, fsqrt = 0x1E61C000 };
inline void fp(Writer& w, Fp op, V d, V n, V m) { put(w, static_cast<std::uint32_t>(op) | rm(m) | rn(n) | rd(d)); }
inline void fp1(Writer& w, Fp1 op, V d, V n) { put(w, static_cast<std::uint32_t>(op) | rn(n) | rd(d)); }
// Condition codes.
enum class Cond : std::uint32_t { eq = 0, ne = 1, hs = 2, lo = 3, hi = 8, ls = 9, ge = 10, lt = 11 };
// fcmp dn, dm; fccmp dn, dm, #nzcv, cond (the flags of the compare when `cond` holds,
// else `nzcv`).
inline void fcmp(Writer& w, V n, V m) { put(w, 0x1E602000u | rm(m) | rn(n)); }
inline void fccmp(Writer& w, V n, V m, std::uint32_t nzcv, Cond c) {
    put(w, 0x1E600400u | rm(m) | static_cast<std::uint32_t>(c) << 12 | rn(n) | (nzcv & 15));
}
// The 64 bits of dn into xd, and back.
inline void fmovToX(Writer& w, X d, V n) { put(w, 0x9E660000u | rn(n) | rd(d)); }
inline void fmovFromX(Writer& w, V d, X n) { put(w, 0x9E670000u | rn(n) | rd(d)); }
// vd.d[1] = xn
inline void insD1(Writer& w, V d, X n) { put(w, 0x4E181C00u | rn(n) | rd(d)); }
// Whole 128-bit registers: d = n, d = n ^ m, d = 0.
inline void movV(Writer& w, V d, V n) { put(w, 0x4EA01C00u | rm(n) | rn(n) | rd(d)); }
inline void eorV(Writer& w, V d, V n, V m) { put(w, 0x6E201C00u | rm(m) | rn(n) | rd(d)); }
inline void zeroV(Writer& w, V d) { put(w, 0x6F00E400u | rd(d)); }
// AESE (AddRoundKey with n, SubBytes, ShiftRows) and AESMC (MixColumns).
inline void aese(Writer& w, V d, V n) { put(w, 0x4E284800u | rn(n) | rd(d)); }
inline void aesmc(Writer& w, V d, V n) { put(w, 0x4E286800u | rn(n) | rd(d)); }

// ---- branches ---------------------------------------------------------------------------

// The branches a compilation aims (patchBranch26 / patchBranch19 / patchTbnz): each
// returns its offset and is written pointing at itself.
inline std::size_t b(Writer& w) { return put(w, 0x14000000u); }
inline std::size_t bl(Writer& w) { return put(w, 0x94000000u); }
inline std::size_t bcond(Writer& w, Cond c) { return put(w, 0x54000000u | static_cast<std::uint32_t>(c)); }
// tbnz xt, #bit, over the next `skip` instructions
inline void tbnzSkip(Writer& w, X t, unsigned bit, unsigned skip) {
    put(w, 0x37000000u | (bit >> 5) << 31 | (bit & 31) << 19 | (skip + 1) << 5 | rd(t));
}
// b.cond over the next `skip` instructions
inline void bcondSkip(Writer& w, Cond c, unsigned skip) {
    put(w, 0x54000000u | (skip + 1) << 5 | static_cast<std::uint32_t>(c));
}
inline void ret(Writer& w) { put(w, 0xD65F03C0u); }

// ---- patches ---------------------------------------------------------------------------

// The two 16-bit pieces of a movImm32 pair at `at`.
inline void patchImm32(std::uint8_t* at, std::uint32_t imm) {
    constexpr std::uint32_t field = 0xFFFFu << 5;
    write32(at, (read32(at) & ~field) | (imm & 0xFFFF) << 5);
    write32(at + 4, (read32(at + 4) & ~field) | (imm >> 16) << 5);
}
// The four pieces of a movImm64Fixed at `at`.
inline void patchImm64(std::uint8_t* at, std::uint64_t imm) {
    patchImm32(at, static_cast<std::uint32_t>(imm));
    patchImm32(at + 8, static_cast<std::uint32_t>(imm >> 32));
}
// The 12-bit immediate (bits 10..21) of an add, sub, ldrb, strb or 128-bit str at `at`;
// false when the value does not fit.
inline bool patchImm12(std::uint8_t* at, std::uint32_t imm12) {
    constexpr std::uint32_t field = 0xFFFu << 10;
    write32(at, (read32(at) & ~field) | (imm12 & 0xFFF) << 10);
    return imm12 <= 0xFFF;
}
// Reach of the patched branches, in bytes either way.
inline constexpr std::int64_t reach26 = std::int64_t{1} << 27, reach19 = std::int64_t{1} << 20;
// The displacement of the b or bl at code + at, to code + target.
inline void patchBranch26(std::uint8_t* code, std::size_t at, std::size_t target) {
    const std::int64_t delta = (static_cast<std::int64_t>(target) - static_cast<std::int64_t>(at)) / 4;
    write32(code + at, (read32(code + at) & 0xFC000000u) | (static_cast<std::uint32_t>(delta) & 0x03FFFFFFu));
}
// The displacement of the b.cond at code + at, to code + target.
inline void patchBranch19(std::uint8_t* code, std::size_t at, std::size_t target) {
    const std::int64_t delta = (static_cast<std::int64_t>(target) - static_cast<std::int64_t>(at)) / 4;
    constexpr std::uint32_t field = 0x7FFFFu << 5;
    write32(code + at, (read32(code + at) & ~field) | (static_cast<std::uint32_t>(delta) & 0x7FFFFu) << 5);
}

}  // namespace twfast::a64
