// What the program compiler (jit.cpp) does differently on each processor family: where
// the patches of a copied template go and how they are written (immediates, the jumps of
// a take, a float check and a touch, the counters of a branch, the frame and the branch
// mask), how large the frame is, what the code's reach allows, how written code is made
// visible to the instruction fetch (and a probe of it), and which templates and AES path
// it needs. One record
// of static functions per family (X86Patch, A64Patch), both plain byte work that compiles
// on any host; Native names the build's own, where there is one (TWFAST_JIT).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "twfast/a64.h"
#include "twfast/aes.h"
#include "twfast/jit_templates.h"

namespace twfast {

struct X86Patch {
    static constexpr std::size_t reach = patchReach;  // how far past a template's end a patch lands

    static void put32(std::uint8_t* at, std::uint32_t v) { std::memcpy(at, &v, 4); }
    // The rel32 at `field`, aimed at `target` (both offsets into `code`).
    static void rel(std::uint8_t* code, std::size_t field, std::size_t target) {
        put32(code + field,
              static_cast<std::uint32_t>(static_cast<std::int64_t>(target) - static_cast<std::int64_t>(field + 4)));
    }
    static void imm(std::uint8_t* at, std::uint32_t v) { put32(at, v); }
    static void jump(std::uint8_t* code, std::size_t field, std::size_t target) { rel(code, field, target); }
    static void check(std::uint8_t* code, std::size_t field, std::size_t target) { rel(code, field, target); }
    // The mask and the counter's two displacements of the opCBRANCH whose immediate is at `at`.
    static void branch(std::uint8_t* at, std::uint64_t mask, std::uint32_t counter) {
        put32(at + branchMaskAt, static_cast<std::uint32_t>(mask));
        put32(at + branchCounterAt, counter);
        put32(at + branchCounter2At, counter);
    }
    static std::size_t counter(std::size_t k) { return frameCounters + k; }
    static std::size_t frame(std::size_t counterBytes) { return frameCounters + counterBytes + 8; }
    static bool fits(std::size_t, std::size_t) { return true; }  // rel32 and disp32 reach everything
    static void prologue(std::uint8_t* at, const Block& b, std::size_t frame, std::uint64_t) {
        put32(at + b.frame, static_cast<std::uint32_t>(frame));
    }
    static void epilogue(std::uint8_t* at, const Block& b, std::size_t frame) {
        put32(at + b.frame, static_cast<std::uint32_t>(frame));
    }
    // The zero template at `at` clearing the 16 counters from counter(k).
    static void zero(std::uint8_t* at, const Tpl& z, std::size_t k) {
        put32(at + z.len - 4, static_cast<std::uint32_t>(counter(k)));
    }
    // x86-64 keeps instruction fetch coherent with stores by itself.
    static void flush(std::uint8_t*, std::uint8_t*) {}
    // A function that returns `v` (mov eax, imm32; ret), for the probe of the views.
    static std::size_t returning(std::uint8_t* at, std::uint32_t v) {
        at[0] = 0xB8;
        put32(at + 1, v);
        at[5] = 0xC3;
        return 6;
    }
    static const Templates& templates() { return x86Templates(); }
    static AesPath aesPath() { return AesPath::AesNi; }
};

struct A64Patch {
    static constexpr std::size_t reach = a64PatchReach;

    static void imm(std::uint8_t* at, std::uint32_t v) { a64::patchImm32(at, v); }
    static void jump(std::uint8_t* code, std::size_t at, std::size_t target) { a64::patchBranch26(code, at, target); }
    static void check(std::uint8_t* code, std::size_t at, std::size_t target) { a64::patchBranch19(code, at, target); }
    // The mask is the prologue's; the counter's ldrb and strb.
    static void branch(std::uint8_t* at, std::uint64_t, std::uint32_t counter) {
        a64::patchImm12(at + a64BranchCounterAt, counter);
        a64::patchImm12(at + a64BranchCounter2At, counter);
    }
    static std::size_t counter(std::size_t k) { return a64FrameCounters + k; }
    static std::size_t frame(std::size_t counterBytes) { return a64FrameCounters + counterBytes; }
    // The frame within the 12 bits of the sub and of every counter's offset, and the code
    // within the reach of a float check's b.cond (the shortest of the patched branches).
    static bool fits(std::size_t frame, std::size_t codeBytes) {
        return frame <= 0xFF0 && codeBytes < static_cast<std::size_t>(a64::reach19);
    }
    static void prologue(std::uint8_t* at, const Block& b, std::size_t frame, std::uint64_t mask) {
        a64::patchImm12(at + b.frame, static_cast<std::uint32_t>(frame));
        a64::patchImm64(at + b.mask, mask);
    }
    static void epilogue(std::uint8_t* at, const Block& b, std::size_t frame) {
        a64::patchImm12(at + b.frame, static_cast<std::uint32_t>(frame));
    }
    static void zero(std::uint8_t* at, const Tpl&, std::size_t k) {
        a64::patchImm12(at, static_cast<std::uint32_t>(counter(k) / 16));
    }
    // Cleans the data cache and invalidates the instruction cache over the code, by the
    // addresses it runs from.
    static void flush(std::uint8_t* from, std::uint8_t* to) {
        __builtin___clear_cache(reinterpret_cast<char*>(from), reinterpret_cast<char*>(to));
    }
    // A function that returns `v` (movz/movk w0; ret), for the probe of the views.
    static std::size_t returning(std::uint8_t* at, std::uint32_t v) {
        a64::Writer w{at, 0};
        a64::movImm32(w, a64::x(0), v);
        a64::ret(w);
        return w.pos;
    }
    static const Templates& templates() { return a64Templates(); }
    static AesPath aesPath() { return AesPath::Armv8; }
};

#if defined(__x86_64__)
#define TWFAST_JIT 1
using Native = X86Patch;
#elif defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define TWFAST_JIT 1
using Native = A64Patch;
#endif

}  // namespace twfast
