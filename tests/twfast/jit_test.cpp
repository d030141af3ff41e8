// The compiled passes against the reference interpreter: every template (opcode, variant,
// register pair), crafted programs on every edge of the instruction set, thousands of
// random hashes on both sides of the dataset height, the executor and mapping options,
// and a system that refuses executable memory.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>
#include <vector>

#include "sanitizers.h"
#include "support.h"
#include "twfast/a64.h"
#include "twfast/jit_sizes.h"
#include "twfast/jit_templates.h"
#include "twfast/testing.h"

#if TOV_SANITIZED
// TW_SANITIZED skips the address-space test below, and sanitizerDivisor cuts the random trial
// counts: for example, 1500 hashes below the dataset height become 150.
#define TW_SANITIZED 1
constexpr int sanitizerDivisor = 10;
#else
constexpr int sanitizerDivisor = 1;
#endif

namespace {

using namespace twfast;

// A small deterministic generator: each call adds a fixed odd constant to the state and scrambles
// the sum with shift-XORs and multiplies, so Rng{1} always gives the same sequence and a failing
// test can be replayed. u32 and u8 keep the low bits of one draw.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    std::uint32_t u32() { return static_cast<std::uint32_t>(next()); }
    std::uint8_t u8() { return static_cast<std::uint8_t>(next()); }
};

// True when this build and processor list the Jit executor; REQUIRE_JIT skips the test otherwise.
bool jitAvailable() {
    for (Executor e : AvailableExecutors())
        if (e == Executor::Jit) return true;
    return false;
}

// GTEST_SKIP returns from the current function, so the macro works only directly inside a test
// body; the do-while lets it stand as one statement.
#define REQUIRE_JIT()                                                         \
    do {                                                                      \
        if (!jitAvailable()) GTEST_SKIP() << "no compiler on this processor"; \
    } while (0)

// Only the executor and the JIT mapping are set; everything else keeps the VMOptions defaults.
VMOptions withExecutor(Executor e, JitMapping m = JitMapping::DualView) {
    VMOptions o;
    o.Executor = e;
    o.Mapping = m;
    return o;
}

// Builds a parameter record by hand for crafted programs: one pass, the given branch mask and
// rotation salt, an AES key of the bytes 0x30 to 0x3F, and an opcode table whose entry i holds i
// mod numOps, so every selector byte maps to a real opcode. progSize must be at least the length
// of any program later copied in by setProgram.
std::shared_ptr<Params> craftedParams(std::int64_t progSize, std::uint64_t branchMask = 0xFF00,
                                      std::uint64_t salt = 0x1000) {
    auto p = std::make_shared<Params>();
    p->ProgSize = progSize;
    p->Loops = 1;
    p->BranchMask = branchMask;
    p->RotSalt = salt;
    for (int i = 0; i < 16; ++i) p->AesKey[i] = static_cast<std::uint8_t>(0x30 + i);
    for (int i = 0; i < 256; ++i) p->OpTable[i] = static_cast<std::uint8_t>(i % numOps);
    return p;
}

// Two VMs of one parameter record: `ref` interprets, `jit` runs compiled code; their
// scratchpads start equal.
struct Pair {
    // Either pointer may be null if NewVM gives up; each caller checks both with ASSERT_TRUE.
    std::unique_ptr<VM> ref, jit;
};

Pair makePair(std::shared_ptr<const Params> p) {
    Pair x{NewVM(p, withExecutor(Executor::Interpreter)), NewVM(p, withExecutor(Executor::Jit))};
    return x;
}

// Overwrites the first prog.size() slots of each VM's program with the crafted one; any slots
// beyond keep what they held.
void setProgram(Pair& x, const std::vector<instr>& prog) {
    std::copy(prog.begin(), prog.end(), core(*x.ref).prog().begin());
    std::copy(prog.begin(), prog.end(), core(*x.jit).prog().begin());
}

// Both scratchpads get the same random word at each index, so any later difference comes from the
// executors.
void fillBoth(Pair& x, Rng& rng) {
    auto a = core(*x.ref).scratch(), b = core(*x.jit).scratch();
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[i] = rng.next();
}

// Float values that reach every corner of the float check, and ordinary ones.
double interestingDouble(Rng& rng) {
    // Eight of ten draws are special: zeros of both signs, both infinities, a quiet NaN, a
    // subnormal 1 to 1000 times the smallest one, a value within a factor 4 of the largest double,
    // and 1e-300. The other two are normFloat values with a random sign.
    switch (rng.next() % 10) {
        case 0: return 0.0;
        case 1: return -0.0;
        case 2: return std::numeric_limits<double>::infinity();
        case 3: return -std::numeric_limits<double>::infinity();
        case 4: return std::numeric_limits<double>::quiet_NaN();
        case 5: return std::numeric_limits<double>::denorm_min() * static_cast<double>(rng.next() % 1000 + 1);
        case 6: return std::numeric_limits<double>::max() / static_cast<double>(rng.next() % 4 + 1);
        case 7: return 1e-300;
        default: return normFloat(rng.next()) * (rng.next() & 1 ? 1.0 : -1.0);
    }
}

// About one integer register in four gets a value in 0..255 and the rest a full 64-bit draw; the
// floats come from interestingDouble.
Registers randomRegisters(Rng& rng) {
    Registers r;
    for (auto& x : r.r) x = rng.next() % 4 == 0 ? rng.next() & 0xFF : rng.next();
    for (auto& f : r.f) f = interestingDouble(rng);
    return r;
}

// A short text form of a program for failure messages, cut off with "..." once it passes 400
// characters.
std::string describe(const std::vector<instr>& prog) {
    std::string s;
    for (const instr& in : prog) {
        s += "{op " + std::to_string(in.op) + " d " + std::to_string(in.dst) + " s " + std::to_string(in.src) +
             " imm " + twtest::hex64(in.imm) + "} ";
        if (s.size() > 400) return s + "...";
    }
    return s;
}

// One pass through both executors from the same state; everything must agree: the
// registers (floats bit for bit), the fold, and every scratch word.
::testing::AssertionResult samePass(Pair& x, const std::vector<instr>& prog, const Registers& start,
                                    std::uint64_t loop) {
    // Returns an AssertionResult so that ASSERT_TRUE and EXPECT_TRUE print the first difference
    // found. The interpreter runs first; then the same program is compiled and run from copies of
    // the same start registers and fold. Both scratchpads must already be equal, as fillBoth
    // leaves them.
    setProgram(x, prog);
    Registers a = start, b = start;
    Fold fa{}, fb{};
    fa[3] = fb[3] = 0x5555;  // whatever the fold held before: both must change it alike
    core(*x.ref).runProgram(a, loop, nullptr, &fa);
    // A failed compilation counts as a mismatch, because without compiled code there is nothing to
    // compare.
    if (!core(*x.jit).compileProgram()) return ::testing::AssertionFailure() << "compilation failed";
    core(*x.jit).runCompiled(b, loop, fb);
    for (int i = 0; i < 16; ++i)
        if (a.r[i] != b.r[i])
            return ::testing::AssertionFailure() << "r" << i << ": interpreter " << twtest::hex64(a.r[i])
                                                 << ", compiled " << twtest::hex64(b.r[i]) << " in " << describe(prog);
    // Floats are compared through bits(), so +0 against -0, or two different NaN payloads, count
    // as different.
    for (int j = 0; j < 8; ++j)
        if (bits(a.f[j]) != bits(b.f[j]))
            return ::testing::AssertionFailure()
                   << "f" << j << ": interpreter " << a.f[j] << ", compiled " << b.f[j] << " in " << describe(prog);
    if (fa != fb) return ::testing::AssertionFailure() << "fold differs in " << describe(prog);
    const auto sa = core(*x.ref).scratch(), sb = core(*x.jit).scratch();
    if (std::memcmp(sa.data(), sb.data(), sa.size_bytes()) != 0)
        return ::testing::AssertionFailure() << "scratchpad differs in " << describe(prog);
    return ::testing::AssertionSuccess();
}

// ---- every template -------------------------------------------------------------------

TEST(Compiler, EveryOpcodeOnEveryRegisterPair) {
    // (numOps + 1) opcodes times 7 immediate classes, each a 256-instruction program.
    REQUIRE_JIT();
    // One program per opcode and immediate class: 256 instructions, one per (dst, src)
    // pair, selector bytes with random high bits; immediates on both sides of 2^31 and
    // both parities, so that every template and both variants run.
    Rng rng{1};
    // The class 0x12345678 is a marker: each instruction then gets a fresh random immediate
    // instead.
    const std::uint32_t imms[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x12345678, 0x9ABCDEF1};
    auto x = makePair(craftedParams(256, 0xFF00));
    ASSERT_TRUE(x.ref && x.jit);
    ASSERT_TRUE(core(*x.jit).canCompile());
    // The extra round with op == numOps writes opcode 200, one outside the table, so the
    // unknown-opcode path runs too.
    for (std::uint8_t op = 0; op < numOps + 1; ++op) {
        for (std::uint32_t immClass : imms) {
            std::vector<instr> prog;
            for (unsigned d = 0; d < 16; ++d)
                for (unsigned s = 0; s < 16; ++s) {
                    const std::uint32_t imm = immClass == 0x12345678 ? rng.u32() : immClass;
                    // Only the low nibble of dst and src names a register; the high nibble gets
                    // random bits, which both executors must handle the same way.
                    prog.push_back(instr{op == numOps ? std::uint8_t{200} : op,
                                         static_cast<std::uint8_t>(d | (rng.u8() & 0xF0)),
                                         static_cast<std::uint8_t>(s | (rng.u8() & 0xF0)), imm});
                }
            fillBoth(x, rng);
            const Registers start = randomRegisters(rng);
            // The loop argument is random in 0..63, since it is passed into each run.
            ASSERT_TRUE(samePass(x, prog, start, rng.next() % 64)) << "opcode " << int(op);
        }
    }
}

// ---- crafted edges --------------------------------------------------------------------

TEST(Compiler, BranchEdges) {
    // Each crafted branch program runs 20 times on fresh random scratchpads, and the branch mask
    // of its record is part of the case.
    REQUIRE_JIT();
    struct Case {
        const char* name;
        std::vector<instr> prog;
        std::uint64_t mask;
    };
    const Case cases[] = {
        {"taken at index 0, eight times", {{opCBRANCH, 0, 0, 0}, {opIADD, 1, 15, 1}}, 0xFF},
        {"imm mod 31 = 0 goes back one", {{opIADD, 1, 15, 1}, {opCBRANCH, 0, 0, 31}}, 0xFF00},
        {"across index 0 lands on 0", {{opIADD, 1, 15, 1}, {opIADD, 2, 15, 3}, {opCBRANCH, 0, 0, 30}}, 0xFF00},
        {"own counts per index",
         {{opIADD, 1, 15, 1}, {opCBRANCH, 0, 0, 0}, {opIADD, 2, 15, 1}, {opCBRANCH, 0, 0, 2}},
         0xFF00},
        {"nested branches",
         {{opIADD, 1, 15, 1},
          {opIADD, 2, 1, 0},
          {opCBRANCH, 3, 0, 1},
          {opIMUL, 4, 1, 0},
          {opCBRANCH, 5, 0, 3},
          {opCBRANCH, 6, 0, 62}},
         0x0},
        {"target is an unknown opcode", {{200, 1, 2, 3}, {opIADD, 1, 15, 5}, {opCBRANCH, 0, 0, 1}}, 0xFF00},
        {"condition on a frame register",
         {{opIADD, 13, 15, 1}, {opCBRANCH, 14, 0, 0x100}, {opCBRANCH, 12, 0, 0}},
         0xFF},
        {"mask at bit 23", {{opIADD, 1, 15, 0x00800000}, {opCBRANCH, 1, 0, 0x7F800000}}, 0x7F800000},
    };
    Rng rng{2};
    for (const auto& c : cases) {
        // ProgSize equals the case's instruction count, so the crafted program fills the VM's
        // program exactly.
        auto x = makePair(craftedParams(static_cast<std::int64_t>(c.prog.size()), c.mask));
        ASSERT_TRUE(x.ref && x.jit);
        for (int trial = 0; trial < 20; ++trial) {
            fillBoth(x, rng);
            // Trial 0 starts from all-zero registers; later trials start from random ones.
            Registers start = trial == 0 ? Registers{} : randomRegisters(rng);
            if (trial % 2) start.r[0] = start.r[14] = start.r[12] = 0;  // conditions that hold
            // The trial number also serves as the loop argument.
            EXPECT_TRUE(samePass(x, c.prog, start, static_cast<std::uint64_t>(trial))) << c.name;
        }
    }
}

TEST(Compiler, FloatRepairsSubnormalsAndOverflow) {
    REQUIRE_JIT();
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const double maxd = std::numeric_limits<double>::max(), tiny = std::numeric_limits<double>::denorm_min();
    struct Case {
        const char* name;
        instr in;
        double fd, fs;
    };
    // dst byte 0x19: f1 repaired from r9 (a machine register); 0x1D: f5 from r13 (a frame
    // slot); 0x0F: f7 from r15.
    const Case cases[] = {
        {"FADD overflow", {opFADD, 0x19, 2, 0}, maxd, maxd},
        {"FADD to zero", {opFADD, 0x1D, 2, 0}, 1.5, -1.5},
        {"FADD inf - inf", {opFADD, 0x0F, 2, 0}, inf, -inf},
        {"FADD same register", {opFADD, 0x19, 0x19, 0}, 1.25, 0},
        {"FMUL underflow to zero", {opFMUL, 0x1D, 2, 0}, 1e-200, 1e-200},
        {"FMUL subnormal kept", {opFMUL, 0x19, 2, 0}, 1e-160, 1e-160},
        {"FMUL -inf", {opFMUL, 0x0F, 2, 0}, -maxd, 2},
        {"FMUL NaN in", {opFMUL, 0x19, 2, 0}, nan, 2},
        {"FDIV by the fraction of zero", {opFDIV, 0x1D, 2, 0}, 3, 0.0},
        {"FDIV by the fraction of -inf", {opFDIV, 0x19, 2, 0}, 3, -inf},
        {"FDIV subnormal kept", {opFDIV, 0x0F, 2, 0}, 3e-308, 1.5},
        {"FDIV of a subnormal", {opFDIV, 0x19, 2, 0}, tiny, 1.999},
        {"FDIV NaN", {opFDIV, 0x1D, 2, 0}, nan, 1},
        {"FSQRT of a negative", {opFSQRT, 0x19, 2, 0}, -6.25, 0},
        {"FSQRT of -0", {opFSQRT, 0x1D, 2, 0}, -0.0, 0},
        {"FSQRT of NaN", {opFSQRT, 0x0F, 2, 0}, nan, 0},
        {"FSQRT of inf", {opFSQRT, 0x19, 2, 0}, inf, 0},
        {"FSQRT of a subnormal", {opFSQRT, 0x19, 2, 0}, tiny, 0},
        {"XDOM odd: overflow stays infinite", {opXDOM, 0x19, 3, 1}, maxd, 0},
        {"XDOM odd: NaN stays", {opXDOM, 0x1D, 3, 0xFFFFFFFF}, nan, 0},
        {"XDOM even: NaN bits into r", {opXDOM, 0x1D, 0x0A, 2}, 1, nan},
    };
    Rng rng{3};
    // Every program here is two instructions long, matching craftedParams(2).
    auto x = makePair(craftedParams(2));
    ASSERT_TRUE(x.ref && x.jit);
    for (const auto& c : cases) {
        Registers start = randomRegisters(rng);
        // The float index is the byte's low three bits: 0x19 & 7 = 1 and 0x1D & 7 = 5, so fd lands
        // in the destination's f register.
        start.f[c.in.dst & 7] = c.fd;
        // When source and destination share an f register, as in the same-register case, fs is
        // never written and fd is the operand on both sides.
        if ((c.in.src & 7) != (c.in.dst & 7)) start.f[c.in.src & 7] = c.fs;
        // r3 is set to all ones; the odd XDOM cases name 3 as their source byte.
        start.r[3] = ~0ull;
        // The operation, then one that reads its result back into an integer register.
        const std::vector<instr> prog = {c.in, {opXDOM, 4, static_cast<std::uint8_t>(c.in.dst & 7), 0}};
        EXPECT_TRUE(samePass(x, prog, start, 0)) << c.name;
    }
}

TEST(Compiler, SameRegisterOperandsAddressesAndAes) {
    REQUIRE_JIT();
    Rng rng{4};
    auto x = makePair(craftedParams(64));
    ASSERT_TRUE(x.ref && x.jit);
    // Every opcode with dst = src, on machine registers and on frame slots.
    for (std::uint8_t op = 0; op < numOps; ++op)
        for (std::uint8_t r : {0, 3, 10, 11, 13, 15}) {
            // A 64-instruction program: the even slots hold the opcode under test with dst = src =
            // r and a random immediate, and the odd slots are IADD fillers.
            std::vector<instr> prog(64, instr{opIADD, 1, 2, 3});
            for (int k = 0; k < 64; k += 2) prog[k] = instr{op, r, r, rng.u32()};
            fillBoth(x, rng);
            EXPECT_TRUE(samePass(x, prog, randomRegisters(rng), 9)) << "opcode " << int(op) << " r" << int(r);
        }
    // The last 16-byte block, the last word, and addresses whose low bits are set.
    auto edges = makePair(craftedParams(6));
    ASSERT_TRUE(edges.ref && edges.jit);
    const std::vector<instr> prog = {{opAESR, 1, 2, 0xF},  {opAESR, 13, 12, 0x1F},        {opLOAD, 3, 2, 0xFFFFFFFF},
                                     {opSTORE, 2, 4, 0x7}, {opSTORE, 12, 14, 0x80000007}, {opLOAD, 11, 12, 0x80000000}};
    for (int trial = 0; trial < 8; ++trial) {
        fillBoth(edges, rng);
        Registers start = randomRegisters(rng);
        // Only the bits from 21 up are random, so the low 21 bits always read 0x1FFFF0.
        start.r[2] = 0x1FFFF0 + (std::uint64_t{rng.u32()} << 21);  // AESR at 0x1FFFF0 + 0xF: the last block
        // r12 is ~0 - 0x1F: its low five bits are clear and every higher bit is set.
        start.r[12] = ~0ull - 0x1F;
        EXPECT_TRUE(samePass(edges, prog, start, static_cast<std::uint64_t>(trial)));
    }
}

TEST(Compiler, ProgramsOfBranchesOnlyKeepEveryCount) {
    REQUIRE_JIT();
    // Every instruction an opCBRANCH: hundreds of counters in the frame (the last ones
    // far from the first), and a program with more than a frame of 12-bit offsets holds,
    // which may be interpreted instead but must hash the same.
    struct Case {
        std::int64_t progSize;
        std::uint64_t mask;
    };
    // Two 768-instruction programs, with masks 0xFF and 0, and one of 5000 instructions.
    const Case cases[] = {{768, 0xFF}, {768, 0}, {5000, 0xFF00}};
    Rng rng{8};
    for (const auto& c : cases) {
        auto p = craftedParams(c.progSize, c.mask);
        p->Loops = 2;
        // Every opcode-table entry maps to CBRANCH, so any generated program is branches only;
        // Loops = 2 gives two passes per hash.
        for (auto& op : p->OpTable) op = opCBRANCH;
        auto x = makePair(p);
        ASSERT_TRUE(x.ref && x.jit);
        for (int k = 0; k < 3; ++k) {
            std::vector<std::uint8_t> header(124);
            for (auto& b : header) b = rng.u8();
            // Whole hashes at height 7, below the dataset height, must match between the compiled
            // and the interpreted VM.
            EXPECT_EQ(twtest::hex(x.jit->Hash(header, 7)), twtest::hex(x.ref->Hash(header, 7)))
                << c.progSize << " branches, mask " << c.mask;
        }
        // For the 768-instruction cases, the reference VM generates a program from an all-zero
        // digest, and that exact program is then compared pass by pass through samePass.
        if (c.progSize == 768) {
            core(*x.ref).genProgram(Digest{});
            const std::vector<instr> prog(core(*x.ref).prog().begin(), core(*x.ref).prog().end());
            fillBoth(x, rng);
            EXPECT_TRUE(samePass(x, prog, randomRegisters(rng), 3)) << "mask " << c.mask;
        }
    }
}

// ---- random programs and whole hashes --------------------------------------------------

TEST(Compiler, RandomProgramsPassByPass) {
    REQUIRE_JIT();
    // Generated programs run pass after pass on one scratchpad: registers, fold and every
    // scratch word compared after each pass, the write-back included.
    Rng rng{5};
    // 42 programs normally, 6 under sanitizers.
    const int programs = 40 / sanitizerDivisor + 2;
    for (int k = 0; k < programs; ++k) {
        // Seeds are 1 to 40 random bytes.
        std::vector<std::uint8_t> seed(1 + rng.next() % 40);
        for (auto& b : seed) b = rng.u8();
        auto p = DeriveParams(seed);
        auto x = makePair(p);
        ASSERT_TRUE(x.ref && x.jit);
        std::array<std::uint8_t, 32> s;
        for (auto& b : s) b = rng.u8();
        Fold fa{}, fb{};
        // Both VMs fill their scratch from the same 32-byte value while keeping their folds, then
        // generate the same program; compilation follows generation, and every pass below runs
        // that compiled code.
        core(*x.ref).fillScratch(s, &fa);
        core(*x.jit).fillScratch(s, &fb);
        core(*x.ref).genProgram(s);
        core(*x.jit).genProgram(s);
        ASSERT_TRUE(core(*x.jit).compileProgram());
        // b starts as a copy of the interpreter's initial registers.
        Registers a = core(*x.ref).initRegisters(s), b = a;
        for (std::uint64_t loop = 0; loop < static_cast<std::uint64_t>(p->Loops); ++loop) {
            core(*x.ref).runProgram(a, loop, nullptr, &fa);
            core(*x.jit).runCompiled(b, loop, fb);
            // endPass runs after each pass on both sides, and what it changes is part of the
            // comparison that follows.
            core(*x.ref).endPass(a, loop, &fa);
            core(*x.jit).endPass(b, loop, &fb);
            ASSERT_EQ(a.r, b.r) << "seed " << twtest::hex(seed) << " pass " << loop;
            for (int j = 0; j < 8; ++j) ASSERT_EQ(bits(a.f[j]), bits(b.f[j])) << "f" << j << " pass " << loop;
            ASSERT_EQ(fa, fb) << "pass " << loop;
        }
        // After the last pass, all ScratchBytes of the two scratchpads must match.
        ASSERT_EQ(std::memcmp(core(*x.ref).scratch().data(), core(*x.jit).scratch().data(), ScratchBytes), 0);
        // The fold kept up to date equals the fold read from the whole scratchpad.
        EXPECT_EQ(fa, core(*x.ref).foldScratch());
    }
}

TEST(Compiler, ThousandsOfRandomHashes) {
    REQUIRE_JIT();
    // Random seeds, headers and heights: below 240 a new seed for every hash; from 240 on a
    // few seeds (their datasets stay cached) under random heights up to 2^64 - 1.
    Rng rng{6};
    // The same digest from a VM of each executor.
    auto digests = [](const Pair& x, const std::vector<std::uint8_t>& header, std::uint64_t height) {
        return std::pair{twtest::hex(x.jit->Hash(header, height)), twtest::hex(x.ref->Hash(header, height))};
    };
    auto randomHeader = [&] {
        // One header in three gets a random length from 0 to 299, possibly empty; the rest are 124
        // bytes.
        std::vector<std::uint8_t> h(rng.next() % 3 == 0 ? rng.next() % 300 : 124);
        for (auto& b : h) b = rng.u8();
        return h;
    };
    // 1500 and 300 hashes normally; 150 and 30 under sanitizers.
    const int below = 1500 / sanitizerDivisor, above = 300 / sanitizerDivisor;
    for (int k = 0; k < below; ++k) {
        // Seed lengths run from 0 to 47 bytes, so the empty seed is drawn too.
        std::vector<std::uint8_t> seed(rng.next() % 48);
        for (auto& b : seed) b = rng.u8();
        auto x = makePair(DeriveParams(seed));
        ASSERT_TRUE(x.ref && x.jit);
        const auto header = randomHeader();
        // Heights in [0, DatasetHeight).
        const std::uint64_t height = rng.next() % DatasetHeight;
        const auto [jit, ref] = digests(x, header, height);
        ASSERT_EQ(jit, ref) << "seed " << twtest::hex(seed) << " header " << twtest::hex(header) << " height "
                            << height;
    }
    std::vector<Pair> pairs;
    for (int k = 0; k < 3; ++k) {
        // Three fixed four-byte seeds that differ only in the first byte; reusing them keeps their
        // datasets cached across hashes.
        std::vector<std::uint8_t> seed{static_cast<std::uint8_t>(k), 0x51, 0x45, 0x4C};
        pairs.push_back(makePair(DeriveParams(seed)));
        ASSERT_TRUE(pairs.back().ref && pairs.back().jit);
    }
    for (int k = 0; k < above; ++k) {
        const Pair& x = pairs[static_cast<std::size_t>(k) % pairs.size()];
        const auto header = randomHeader();
        // One hash in four lands within 3 of DatasetHeight; the rest spread over [DatasetHeight,
        // ~0ull), since the modulus keeps the sum from wrapping.
        const std::uint64_t height = k % 4 == 0 ? DatasetHeight + rng.next() % 4
                                                : DatasetHeight + rng.next() % (~0ull - DatasetHeight);
        const auto [jit, ref] = digests(x, header, height);
        ASSERT_EQ(jit, ref) << "header " << twtest::hex(header) << " height " << height;
    }
}

// ---- the options ---------------------------------------------------------------------

TEST(Compiler, ExecutorSwitchAndMappings) {
    // These first checks need no compiler and run on every processor.
    const auto execs = AvailableExecutors();
    ASSERT_FALSE(execs.empty());
    EXPECT_EQ(execs.front(), Executor::Interpreter);
    // Each executor's name must map back to it, and "fast" names none.
    for (Executor e : execs) EXPECT_EQ(ExecutorFromName(ExecutorName(e)), e);
    EXPECT_FALSE(ExecutorFromName("fast"));
    REQUIRE_JIT();
    EXPECT_EQ(BestExecutor(), Executor::Jit) << "the compiler is the default where it runs";
    // A default-built VMOptions picks Jit wherever Jit is available.
    EXPECT_EQ(VMOptions{}.Executor, Executor::Jit);

    // Both ways of switching the code between writing and running give the vectors.
    const auto vectors = twtest::loadJson("tidewarp.json");
    // Each mapping hashes up to four vectors, each of them twice.
    for (JitMapping m : {JitMapping::Mprotect, JitMapping::DualView}) {
        int checked = 0;
        for (const auto& v : vectors) {
            // Entries without a digest are skipped, and so is everything after the fourth check.
            if (!v.contains("digest") || checked >= 4) continue;
            auto vm = NewVM(DeriveParams(twtest::unhex(v["seed"])), withExecutor(Executor::Jit, m));
            ASSERT_TRUE(vm);
            ASSERT_TRUE(core(*vm).canCompile());
            if (m == JitMapping::Mprotect) {
                // A VM asked for the Mprotect mapping must not use the dual-view ring.
                EXPECT_FALSE(core(*vm).jit.ring->dual);
            }
            for (int twice = 0; twice < 2; ++twice)  // the second compilation reuses the buffer
                EXPECT_EQ(twtest::hex(
                              vm->Hash(twtest::unhex(v["header"]), std::stoull(v["height"].get<std::string>()))),
                          v["digest"].get<std::string>());
            ++checked;
        }
    }

    // A VM keyed for the portable AES path, or asked to interpret, has no compiler.
    for (const VMOptions& o : {twtest::onPath(AesPath::Portable), withExecutor(Executor::Interpreter)}) {
        // Both option sets leave the VM without a compiler, and compileProgram then returns false
        // instead of producing code.
        auto vm = NewVM(DeriveParams(twtest::unhex("c0ffee")), o);
        ASSERT_TRUE(vm);
        EXPECT_FALSE(core(*vm).canCompile());
        EXPECT_FALSE(core(*vm).compileProgram());
    }
}

// Stands in for mprotect: refuses to make anything executable, and counts the requests.
std::atomic<int> execRequests{0};
// Requests without PROT_EXEC go to the real mprotect; each one with PROT_EXEC is counted and fails
// with errno set to EACCES.
int refuseExec(void* p, std::size_t n, int prot) {
    if (prot & PROT_EXEC) {
        ++execRequests;
        errno = EACCES;
        return -1;
    }
    return mprotect(p, n, prot);
}

TEST(Compiler, RefusedExecutableMemoryIsAskedForOnce) {
    REQUIRE_JIT();
    // A system that refuses PROT_EXEC: the VM interprets, with the right digests, and
    // stops compiling after the first refusal instead of compiling every hash in vain.
    const auto vectors = twtest::loadJson("tidewarp.json");
    const nlohmann::json* vec = nullptr;
    for (const auto& v : vectors)
        if (v.contains("digest")) vec = &v;
    // vec is the last vector in the file that has a digest.
    ASSERT_TRUE(vec);
    // The Mprotect mapping is used because the hook stands in for mprotect.
    auto vm = NewVM(DeriveParams(twtest::unhex((*vec)["seed"])), withExecutor(Executor::Jit, JitMapping::Mprotect));
    ASSERT_TRUE(vm);
    ASSERT_TRUE(core(*vm).canCompile());
    // The counter is cleared so that only this VM's requests are counted.
    execRequests = 0;
    // The hook goes in only after the VM exists and can compile, so the refusal meets its first
    // compilation.
    setCodeProtect(refuseExec);
    std::vector<std::string> got;
    for (int k = 0; k < 4; ++k)
        got.push_back(
            twtest::hex(vm->Hash(twtest::unhex((*vec)["header"]), std::stoull((*vec)["height"].get<std::string>()))));
    // The hook is removed before the checks, so a failing expectation cannot leave it in place for
    // later tests.
    setCodeProtect(nullptr);
    for (const auto& d : got) EXPECT_EQ(d, (*vec)["digest"].get<std::string>());
    // Four hashes must have led to exactly one PROT_EXEC request.
    EXPECT_EQ(execRequests.load(), 1) << "compilations that asked for executable memory";
    // After the refusal, the VM reports that it can no longer compile.
    EXPECT_FALSE(core(*vm).canCompile());
    // The refusal belongs to that VM: another one still compiles.
    auto other = NewVM(DeriveParams(twtest::unhex((*vec)["seed"])), withExecutor(Executor::Jit, JitMapping::Mprotect));
    ASSERT_TRUE(other);
    EXPECT_TRUE(core(*other).canCompile());
    EXPECT_TRUE(core(*other).compileProgram());
}

TEST(Compiler, OutOfAddressSpaceNeverCrashes) {
#ifdef TW_SANITIZED
    GTEST_SKIP() << "the sanitizers need their own address space";
#else
    REQUIRE_JIT();
    // In a child process, under address-space limits from tight to loose: NewVM either
    // gives up or makes a VM that hashes right, the compiler's buffer missing or not.
    const auto vectors = twtest::loadJson("tidewarp.json");
    const nlohmann::json* vec = nullptr;
    for (const auto& v : vectors)
        if (v.contains("digest") && std::stoull(v["height"].get<std::string>()) < DatasetHeight) vec = &v;
    // vec is the last vector below DatasetHeight, so its hash needs no dataset.
    ASSERT_TRUE(vec);
    const auto seed = twtest::unhex((*vec)["seed"]);
    const auto header = twtest::unhex((*vec)["header"]);
    const std::uint64_t height = std::stoull((*vec)["height"].get<std::string>());
    const std::string want = (*vec)["digest"];
    auto params = DeriveParams(seed);
    NewVM(params);  // build the process-wide tables before the limits
    // Flushing stdio before fork keeps buffered output from being written twice, once by each
    // process.
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::size_t vmSize = 0;
        {
            // The first field of /proc/self/statm is the total program size in pages; times the
            // page size, it is the child's current address space.
            std::ifstream st("/proc/self/statm");
            st >> vmSize;
        }
        vmSize *= static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        rlimit lim{};
        if (getrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
        int made = 0;
        // The soft limit rises from the current size to 8 MiB above it in 64 KiB steps, 129 tries
        // in all.
        for (std::size_t extra = 0; extra <= (std::size_t{8} << 20); extra += 64 << 10) {
            lim.rlim_cur = vmSize + extra;  // the soft limit only, so that it can rise again
            if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
            auto vm = NewVM(params);
            // A null VM at a tight limit is allowed; only a VM that exists must hash right.
            if (!vm) continue;
            ++made;
            if (twtest::hex(vm->Hash(header, height)) != want) _exit(1);
        }
        // _exit ends the child without running the test framework's exit handlers or destructors;
        // the exit code tells the parent which check failed.
        _exit(made > 0 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Death by a signal means a crash at some limit.
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong digest, 2: no VM at any limit, 3: setrlimit failed";
#endif
}

// ---- the AArch64 encoder and templates, on every host ----------------------------------

// The words of the instructions the AArch64 templates use, as GNU as assembles them.
TEST(A64Encoder, EveryInstructionAsTheAssemblerWritesIt) {
    using namespace twfast::a64;
    // Each case holds the assembler text, a call that emits one instruction, and the expected
    // 32-bit word.
    struct Case {
        const char* text;
        void (*emit)(Writer&);
        std::uint32_t word;
    };
    const Case cases[] = {
        {"movz w9, #0x1234", [](Writer& w) { movz(w, x(9), 0x1234, 0, false); }, 0x52824689},
        {"movk w9, #0xabcd, lsl #16", [](Writer& w) { movk(w, x(9), 0xABCD, 1, false); }, 0x72B579A9},
        {"movz x3, #0xbeef, lsl #48", [](Writer& w) { movz(w, x(3), 0xBEEF, 3); }, 0xD2F7DDE3},
        {"movk x23, #0x7, lsl #32", [](Writer& w) { movk(w, x(23), 7, 2); }, 0xF2C000F7},
        {"movn x9, #0x8010, lsl #48", [](Writer& w) { movn(w, x(9), 0x8010, 3); }, 0x92F00209},
        {"add x4, x5, x22", [](Writer& w) { add(w, x(4), x(5), x(22)); }, 0x8B1600A4},
        {"eor x19, x19, x9", [](Writer& w) { eor(w, x(19), x(19), x(9)); }, 0xCA090273},
        {"mvn x7, x7", [](Writer& w) { mvn(w, x(7), x(7)); }, 0xAA2703E7},
        {"tst x9, x23", [](Writer& w) { tst(w, x(9), x(23)); }, 0xEA17013F},
        {"orr x1, x2, x3", [](Writer& w) { alu(w, Alu::orr, x(1), x(2), x(3)); }, 0xAA030041},
        {"and x1, x2, x3", [](Writer& w) { alu(w, Alu::andr, x(1), x(2), x(3)); }, 0x8A030041},
        {"lsl x14, x14, x11", [](Writer& w) { alu(w, Alu::lslv, x(14), x(14), x(11)); }, 0x9ACB21CE},
        {"lsr x11, x11, x12", [](Writer& w) { alu(w, Alu::lsrv, x(11), x(11), x(12)); }, 0x9ACC256B},
        {"ror x22, x22, x9", [](Writer& w) { alu(w, Alu::rorv, x(22), x(22), x(9)); }, 0x9AC92ED6},
        {"mul x8, x8, x9", [](Writer& w) { alu(w, Alu::mul, x(8), x(8), x(9)); }, 0x9B097D08},
        {"umulh x10, x4, x21", [](Writer& w) { alu(w, Alu::umulh, x(10), x(4), x(21)); }, 0x9BD57C8A},
        {"and x9, x9, #0x1ffff8", [](Writer& w) { logicImm(w, Logic::andr, x(9), x(9), 0x1FFFF8); }, 0x927D4529},
        {"and x9, x9, #0x1ffff0", [](Writer& w) { logicImm(w, Logic::andr, x(9), x(9), 0x1FFFF0); }, 0x927C4129},
        {"and x10, x9, #0x38", [](Writer& w) { logicImm(w, Logic::andr, x(10), x(9), 0x38); }, 0x927D092A},
        {"and x9, x12, #0xfffffffffffff", [](Writer& w) { logicImm(w, Logic::andr, x(9), x(12), 0x000FFFFFFFFFFFFF); },
         0x9240CD89},
        {"orr x9, x9, #0x3ff0000000000000", [](Writer& w) { logicImm(w, Logic::orr, x(9), x(9), 0x3FF0000000000000); },
         0xB24C2529},
        {"orr x9, x4, #0x1", [](Writer& w) { logicImm(w, Logic::orr, x(9), x(4), 1); }, 0xB2400089},
        {"and x10, x9, #0xfffffffffffffff0",
         [](Writer& w) { logicImm(w, Logic::andr, x(10), x(9), 0xFFFFFFFFFFFFFFF0); }, 0x927CED2A},
        {"eor x1, x2, #0x5555555555555555", [](Writer& w) { logicImm(w, Logic::eor, x(1), x(2), 0x5555555555555555); },
         0xD200F041},
        {"tst x3, #0xff00", [](Writer& w) { logicImm(w, Logic::ands, xzr, x(3), 0xFF00); }, 0xF2781C7F},
        {"and x3, x3, #0xf0f0f0f0f0f0f0f0", [](Writer& w) { logicImm(w, Logic::andr, x(3), x(3), 0xF0F0F0F0F0F0F0F0); },
         0x9204CC63},
        {"and x3, x3, #0x8000000000000001", [](Writer& w) { logicImm(w, Logic::andr, x(3), x(3), 0x8000000000000001); },
         0x92410463},
        {"add x26, x0, #0xc0", [](Writer& w) { addImm(w, x(26), x(0), 0xC0); }, 0x9103001A},
        {"add w10, w10, #0x1", [](Writer& w) { addImm(w, x(10), x(10), 1, false); }, 0x1100054A},
        {"sub sp, sp, #0x120", [](Writer& w) { subImm(w, sp, sp, 0x120); }, 0xD10483FF},
        {"add sp, sp, #0x120", [](Writer& w) { addImm(w, sp, sp, 0x120); }, 0x910483FF},
        {"cmp w10, #0x8", [](Writer& w) { cmpImm32(w, x(10), 8); }, 0x7100215F},
        {"lsr x10, x9, #4", [](Writer& w) { lsrImm(w, x(10), x(9), 4); }, 0xD344FD2A},
        {"lsl x11, x9, #3", [](Writer& w) { lslImm(w, x(11), x(9), 3); }, 0xD37DF12B},
        {"ldr x10, [x1, x9]", [](Writer& w) { ldrReg(w, x(10), x(1), x(9)); }, 0xF869682A},
        {"str x11, [x1, x9]", [](Writer& w) { strReg(w, x(11), x(1), x(9)); }, 0xF829682B},
        {"ldr x11, [x24, x10, lsl #3]", [](Writer& w) { ldrReg(w, x(11), x(24), x(10), true); }, 0xF86A7B0B},
        {"str x13, [x24, x12, lsl #3]", [](Writer& w) { strReg(w, x(13), x(24), x(12), true); }, 0xF82C7B0D},
        {"ldr x1, [x0, #256]", [](Writer& w) { ldr(w, x(1), x(0), 256); }, 0xF9408001},
        {"str x2, [x0, #536]", [](Writer& w) { str(w, x(2), x(0), 536); }, 0xF9010C02},
        {"ldrb w10, [sp, #17]", [](Writer& w) { ldrb(w, x(10), sp, 17); }, 0x394047EA},
        {"strb w10, [sp, #4095]", [](Writer& w) { strb(w, x(10), sp, 4095); }, 0x393FFFEA},
        {"stp x29, x30, [sp, #-96]!", [](Writer& w) { stpX(w, x(29), x(30), sp, -96, Index::pre); }, 0xA9BA7BFD},
        {"ldp x29, x30, [sp], #96", [](Writer& w) { ldpX(w, x(29), x(30), sp, 96, Index::post); }, 0xA8C67BFD},
        {"stp x19, x20, [sp, #16]", [](Writer& w) { stpX(w, x(19), x(20), sp, 16); }, 0xA90153F3},
        {"ldp x4, x5, [x0, #8]", [](Writer& w) { ldpX(w, x(4), x(5), x(0), 8); }, 0xA9409404},
        {"stp d0, d1, [x0, #128]", [](Writer& w) { stpD(w, v(0), v(1), x(0), 128); }, 0x6D080400},
        {"ldp d6, d7, [x0, #176]", [](Writer& w) { ldpD(w, v(6), v(7), x(0), 176); }, 0x6D4B1C06},
        {"ldp q16, q17, [x0, #352]", [](Writer& w) { ldpQ(w, v(16), v(17), x(0), 352); }, 0xAD4B4410},
        {"ldr q30, [x1, x9]", [](Writer& w) { ldrQReg(w, v(30), x(1), x(9)); }, 0x3CE9683E},
        {"str q27, [x26, x10]", [](Writer& w) { strQReg(w, v(27), x(26), x(10)); }, 0x3CAA6B5B},
        {"ldr q26, [x0, #512]", [](Writer& w) { ldrQ(w, v(26), x(0), 512); }, 0x3DC0801A},
        {"str q31, [sp, #4080]", [](Writer& w) { strQ(w, v(31), sp, 4080); }, 0x3D83FFFF},
        {"fadd d3, d3, d5", [](Writer& w) { fp(w, Fp::fadd, v(3), v(3), v(5)); }, 0x1E652863},
        {"fmul d0, d7, d2", [](Writer& w) { fp(w, Fp::fmul, v(0), v(7), v(2)); }, 0x1E6208E0},
        {"fdiv d1, d1, d27", [](Writer& w) { fp(w, Fp::fdiv, v(1), v(1), v(27)); }, 0x1E7B1821},
        {"fabs d27, d4", [](Writer& w) { fp1(w, Fp1::fabs, v(27), v(4)); }, 0x1E60C09B},
        {"fsqrt d4, d4", [](Writer& w) { fp1(w, Fp1::fsqrt, v(4), v(4)); }, 0x1E61C084},
        {"fcmp d27, d29", [](Writer& w) { fcmp(w, v(27), v(29)); }, 0x1E7D2360},
        {"fccmp d27, d28, #0x2, ge", [](Writer& w) { fccmp(w, v(27), v(28), 2, Cond::ge); }, 0x1E7CA762},
        {"fmov x9, d5", [](Writer& w) { fmovToX(w, x(9), v(5)); }, 0x9E6600A9},
        {"fmov d27, x9", [](Writer& w) { fmovFromX(w, v(27), x(9)); }, 0x9E67013B},
        {"mov v30.d[1], x12", [](Writer& w) { insD1(w, v(30), x(12)); }, 0x4E181D9E},
        {"mov v31.16b, v30.16b", [](Writer& w) { movV(w, v(31), v(30)); }, 0x4EBE1FDF},
        {"eor v27.16b, v27.16b, v31.16b", [](Writer& w) { eorV(w, v(27), v(27), v(31)); }, 0x6E3F1F7B},
        {"movi v31.2d, #0x0", [](Writer& w) { zeroV(w, v(31)); }, 0x6F00E41F},
        {"aese v30.16b, v16.16b", [](Writer& w) { aese(w, v(30), v(16)); }, 0x4E284A1E},
        {"aesmc v30.16b, v30.16b", [](Writer& w) { aesmc(w, v(30), v(30)); }, 0x4E286BDE},
        {"tbnz w11, #0, .+12", [](Writer& w) { tbnzSkip(w, x(11), 0, 2); }, 0x3700006B},
        {"tbnz x11, #37, .+8", [](Writer& w) { tbnzSkip(w, x(11), 37, 1); }, 0xB728004B},
        {"b.ne .+28", [](Writer& w) { bcondSkip(w, Cond::ne, 6); }, 0x540000E1},
        {"b.hs .+12", [](Writer& w) { bcondSkip(w, Cond::hs, 2); }, 0x54000062},
        {"ret", [](Writer& w) { ret(w); }, 0xD65F03C0},
        {"mov x9, #0x7fefffffffffffff", [](Writer& w) { movImm(w, x(9), 0x7FEFFFFFFFFFFFFF); }, 0x92F00209},
        {"mov x9, #0x1", [](Writer& w) { movImm(w, x(9), 1); }, 0xD2800029},
        {"mov x9, #0x0", [](Writer& w) { movImm(w, x(9), 0); }, 0xD2800009},
        {"mov x9, #0xffffffffffffffff", [](Writer& w) { movImm(w, x(9), ~0ull); }, 0x92800009},
    };
    for (const auto& c : cases) {
        std::uint8_t buf[16] = {};
        Writer w{buf, 0};
        c.emit(w);
        // A helper that wrote more or less than one instruction fails here, before its word is
        // read.
        ASSERT_EQ(w.pos, 4u) << c.text;
        EXPECT_EQ(read32(buf), c.word) << c.text << ": 0x" << std::hex << read32(buf);
    }
}

// The value a run of MOVZ/MOVN/MOVK into one register leaves there.
std::uint64_t movValue(const std::uint8_t* code, std::size_t bytes) {
    // Bits 21-22 (hw) pick the 16-bit piece, bits 5-20 hold it, and the top nine bits tell the
    // 64-bit MOVZ, MOVN and MOVK apart. MOVZ sets v to the piece, MOVN to its complement, and MOVK
    // replaces that piece alone: with hw = 2, bits 32-47 are cleared and the piece is ORed in. The
    // register field is not read, and any other word fails the test.
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < bytes; k += 4) {
        const std::uint32_t insn = twfast::a64::read32(code + k);
        const unsigned hw = (insn >> 21) & 3;
        const std::uint64_t piece = std::uint64_t{(insn >> 5) & 0xFFFF} << (16 * hw);
        switch (insn & 0xFF800000u) {
            case 0xD2800000u: v = piece; break;                                                // movz
            case 0x92800000u: v = ~piece; break;                                               // movn
            case 0xF2800000u: v = (v & ~(std::uint64_t{0xFFFF} << (16 * hw))) | piece; break;  // movk
            default: ADD_FAILURE() << "not a 64-bit move: 0x" << std::hex << insn;
        }
    }
    return v;
}

TEST(A64Encoder, MovImmBuildsEveryConstantInFewPieces) {
    using namespace twfast::a64;
    Rng rng{7};
    std::vector<std::uint64_t> values = {0,
                                         1,
                                         ~0ull,
                                         0x7FEFFFFFFFFFFFFFULL,
                                         0xFFFF,
                                         0xFFFF0000FFFF0000ULL,
                                         0x123456789ABCDEF0ULL,
                                         0x8000000000000000ULL,
                                         0xFFFFFFFF00000000ULL};
    for (int k = 0; k < 2000; ++k) {
        std::uint64_t v = rng.next();
        for (unsigned hw = 0; hw < 4; ++hw)  // pieces of zeros and of ones, as real constants have
            if (rng.next() % 3 == 0)
                v = (rng.next() & 1) ? v | (0xFFFFull << (16 * hw)) : v & ~(0xFFFFull << (16 * hw));
        values.push_back(v);
    }
    for (std::uint64_t v : values) {
        // buf holds eight instructions, twice the four that movImm may need.
        std::uint8_t buf[32];
        Writer w{buf, 0};
        movImm(w, x(9), v);
        int zeros = 0, ones = 0;
        for (unsigned hw = 0; hw < 4; ++hw) {
            zeros += static_cast<std::uint16_t>(v >> (16 * hw)) == 0;
            ones += static_cast<std::uint16_t>(v >> (16 * hw)) == 0xFFFF;
        }
        EXPECT_EQ(movValue(buf, w.pos), v) << std::hex << v;
        // The count is max(1, 4 - max(zeros, ones)), where zeros and ones count the 16-bit pieces
        // that are all zero or all one. 0xFFFF0000FFFF0000 has two of each, so two instructions;
        // ~0 has four all-ones pieces, so one; 0x123456789ABCDEF0 has none, so four.
        EXPECT_EQ(w.pos / 4, static_cast<std::size_t>(std::max(1, 4 - std::max(zeros, ones)))) << std::hex << v;
        // The fixed form, its pieces patched, gives every value in four.
        Writer f{buf, 0};
        // The fixed form is written with the value 0, and patchImm64 then rewrites its pieces in
        // place.
        movImm64Fixed(f, x(27), 0);
        patchImm64(buf, v);
        EXPECT_EQ(movValue(buf, f.pos), v) << std::hex << v;
    }
}

// Every logical immediate there is, decoded as the architecture does, encodes back to its
// fields; a few values that none holds are refused.
TEST(A64Encoder, BitmaskImmediatesRoundTrip) {
    using twfast::a64::bitmask;
    int count = 0;
    // Element sizes 2 to 64, runs of 1 to size - 1 ones, and every rotation give size·(size - 1)
    // values per size: 2 + 12 + 56 + 240 + 992 + 4032 = 5334.
    for (unsigned size = 2; size <= 64; size *= 2)
        for (unsigned ones = 1; ones < size; ++ones)
            for (unsigned r = 0; r < size; ++r) {
                // The mask keeps one element's bits; for size 64 it is written out as all ones,
                // because 1 << 64 is undefined.
                const std::uint64_t mask = size == 64 ? ~0ull : (1ull << size) - 1;
                const std::uint64_t run = (1ull << ones) - 1;
                // The run is rotated right by r inside the element; r == 0 is handled apart
                // because shifting the run left by size would, for size 64, shift by the full
                // width.
                std::uint64_t elem = r == 0 ? run : ((run >> r) | (run << (size - r))) & mask;
                std::uint64_t value = 0;
                // The element is copied into every size-bit slot of the word.
                for (unsigned k = 0; k < 64; k += size) value |= elem << k;
                const std::uint32_t n = size == 64 ? 1 : 0;
                // imms holds the size in its high bits and ones - 1 in its low bits: size 8 with 3
                // ones gives (~15 & 0x3F) | 2 = 0x32. For size 64 the high part is 0, and N = 1
                // marks the size instead.
                const std::uint32_t imms = ((~(size * 2 - 1)) & 0x3F) | (ones - 1);
                const auto got = bitmask(value);
                ASSERT_TRUE(got) << std::hex << value;
                // bitmask must return the N, immr and imms fields already at their instruction
                // positions, bits 22, 16 and 10.
                EXPECT_EQ(*got, n << 22 | r << 16 | imms << 10) << std::hex << value;
                ++count;
            }
    EXPECT_EQ(count, 5334);  // the number of 64-bit logical immediates
    // Zero and all ones have no run shorter than the element; the others are not one rotated run
    // repeated across a power-of-two element.
    for (std::uint64_t bad : {0ull, ~0ull, 5ull, 0x7FEFFFFFFFFFFFFFULL, 0x3FF0000000000001ULL, 0x1234ull})
        EXPECT_FALSE(bitmask(bad)) << std::hex << bad;
}

TEST(A64Encoder, PatchesReachTheirTargets) {
    using namespace twfast::a64;
    // A 2 MiB buffer, so every case's offset and target fit.
    std::vector<std::uint8_t> code(std::size_t{1} << 21);
    struct Case {
        std::size_t at, target;
    };
    // Pairs (at, target) that jump forward, backward, nearly 1 MiB away, and to the branch itself.
    const Case cases[] = {{0, 4}, {4, 0}, {1 << 16, 8}, {8, (1 << 20) - 4}, {(1 << 20) - 4, 0}, {64, 64}};
    for (const auto& c : cases) {
        Writer w{code.data(), c.at};
        b(w);
        patchBranch26(code.data(), c.at, c.target);
        const std::uint32_t b26 = read32(code.data() + c.at);
        EXPECT_EQ(b26 & 0xFC000000u, 0x14000000u);
        // Shifting left 6, then arithmetic right 6, sign-extends the 26-bit field; times 4, it is
        // the byte distance from the branch.
        const auto d26 = static_cast<std::int64_t>(static_cast<std::int32_t>(b26 << 6) >> 6) * 4;
        EXPECT_EQ(static_cast<std::int64_t>(c.at) + d26, static_cast<std::int64_t>(c.target));
        w.pos = c.at;
        // The same slot is overwritten with a b.hi and patched as a 19-bit branch.
        bcond(w, Cond::hi);
        patchBranch19(code.data(), c.at, c.target);
        const std::uint32_t b19 = read32(code.data() + c.at);
        // The mask keeps the opcode byte and the condition field, which must still be hi (8) after
        // patching.
        EXPECT_EQ(b19 & 0xFF00001Fu, 0x54000008u) << "b.hi kept";
        // Shifting left 8 puts field bit 23 at bit 31; an arithmetic shift right by 13 then brings
        // bit 5 to bit 0, sign-extended.
        const auto d19 = static_cast<std::int64_t>(static_cast<std::int32_t>(b19 << 8) >> 13) * 4;
        EXPECT_EQ(static_cast<std::int64_t>(c.at) + d19, static_cast<std::int64_t>(c.target));
    }
    // A patched pair equals the pair written with the value; so does a patched offset.
    for (std::uint32_t imm : {0u, 1u, 0xFFFFu, 0x10000u, 0x80000000u, 0xFFFFFFFFu, 0x9ABCDEF1u}) {
        std::uint8_t a[8], p[8];
        Writer wa{a, 0}, wp{p, 0};
        movImm32(wa, x(9), imm);
        movImm32(wp, x(9), 0x5A5A5A5Au);
        patchImm32(p, imm);
        EXPECT_EQ(std::memcmp(a, p, 8), 0) << std::hex << imm;
    }
    std::uint8_t a[4], p[4];
    Writer wa{a, 0}, wp{p, 0};
    ldrb(wa, x(10), sp, 4095);
    ldrb(wp, x(10), sp, 17);
    // ldrb's offset field holds 0..4095, so 4095 patches and 4096 is refused.
    EXPECT_TRUE(patchImm12(p, 4095));
    EXPECT_EQ(std::memcmp(a, p, 4), 0);
    EXPECT_FALSE(patchImm12(p, 4096));
}

// The AArch64 templates have the shape the compiler patches: whole instructions, the
// immediate a MOVZ/MOVK pair, the float check a b.hi, the touch a bl, the branch's counter
// an ldrb and an strb and its take a b at its end; and no fused multiply-add anywhere.
TEST(A64Templates, EveryTemplateHasTheShapeItsPatchesExpect) {
    const Templates& t = a64Templates();
    // Reads the 32-bit instruction at a byte offset into the shared template pool.
    auto word = [&](std::uint32_t off) { return twfast::a64::read32(t.pool.data() + off); };
    // Any word with bits 24-28 all set counts as a fused multiply-add and fails the check.
    auto noFusedMultiplyAdd = [&](std::uint32_t off, std::size_t len) {
        for (std::size_t k = 0; k < len; k += 4)
            if ((word(static_cast<std::uint32_t>(off + k)) & 0x1F000000u) == 0x1F000000u) return false;
        return true;
    };
    // Every mode, table opcode, variant and register pair; ds >> 4 is dst and ds & 15 is src.
    for (unsigned mode = 0; mode < scratchModes; ++mode)
        for (unsigned op = 0; op < tableOps; ++op)
            for (unsigned v = 0; v < variants; ++v)
                for (unsigned ds = 0; ds < 256; ++ds) {
                    const Tpl& tpl = t.body[bodyIndex(mode, op, v, ds >> 4, ds & 15)];
                    const std::string where = "mode " + std::to_string(mode) + " op " + std::to_string(op) +
                                              " variant " + std::to_string(v) + " regs " + std::to_string(ds);
                    ASSERT_EQ(tpl.len % 4, 0u) << where;
                    // insns must count the template's words, len / 4.
                    ASSERT_EQ(t.insns[bodyIndex(mode, op, v, ds >> 4, ds & 15)], tpl.len / 4) << where;
                    ASSERT_TRUE(noFusedMultiplyAdd(tpl.off, tpl.len)) << where;
                    // imm below len marks a template that carries an immediate: a MOVZ into w9,
                    // then a MOVK into w9 at lsl 16, with the masks keeping the opcode, shift and
                    // destination register.
                    if (tpl.imm < tpl.len) {
                        EXPECT_EQ(word(tpl.off + tpl.imm) & 0xFFE0001Fu, 0x52800009u) << where << ": movz w9";
                        EXPECT_EQ(word(tpl.off + tpl.imm + 4) & 0xFFE0001Fu, 0x72A00009u) << where << ": movk w9";
                    }
                    if (tpl.flags & isFloatCheck) {
                        // check points at the b.hi of the float check; the mask keeps the opcode
                        // and condition 8.
                        EXPECT_EQ(word(tpl.off + tpl.check) & 0xFF00001Fu, 0x54000008u) << where << ": b.hi";
                    }
                    if (tpl.flags & isTouch) {
                        // For touch templates, the word at check must be a BL, 0x94000000 in the
                        // top six bits.
                        EXPECT_EQ(word(tpl.off + tpl.check) & 0xFC000000u, 0x94000000u) << where;
                    }
                    // Only mode 1's LOAD, STORE and AESR templates carry the touch flag, and all
                    // of them must.
                    EXPECT_EQ((tpl.flags & isTouch) != 0, mode == 1 && (op == opLOAD || op == opSTORE || op == opAESR))
                        << where;
                    if (tpl.flags & isBranch) {
                        // Branch templates: an ldrb at imm + a64BranchCounterAt, an strb at imm +
                        // a64BranchCounter2At, and an unconditional b as the last word.
                        EXPECT_EQ(word(tpl.off + tpl.imm + a64BranchCounterAt) & 0xFFC00000u, 0x39400000u) << where;
                        EXPECT_EQ(word(tpl.off + tpl.imm + a64BranchCounter2At) & 0xFFC00000u, 0x39000000u) << where;
                        EXPECT_EQ(word(tpl.off + tpl.len - 4) & 0xFC000000u, 0x14000000u) << where;
                    }
                    // tpl.len cancels on both sides, so this requires a64BranchCounter2At + 4 <=
                    // a64PatchReach.
                    EXPECT_LE(tpl.len + a64BranchCounter2At + 4, tpl.len + a64PatchReach);
                }
    // Each of the 16 stubs must end with an unconditional b.
    for (unsigned d = 0; d < 16; ++d) {
        EXPECT_EQ(word(t.stub[d].off + t.stub[d].len - 4u) & 0xFC000000u, 0x14000000u) << "stub " << d;
        EXPECT_TRUE(noFusedMultiplyAdd(t.stub[d].off, t.stub[d].len));
    }
    EXPECT_TRUE(noFusedMultiplyAdd(t.prologue.off, t.prologue.len));
    EXPECT_TRUE(noFusedMultiplyAdd(t.touch.off, t.touch.len));
}

// The code per VM instruction of both families, printed for the record; the counts agree
// with the templates' bytes where instructions have one width.
TEST(JitCodeSizes, BothFamiliesPerOpcode) {
    // Code sizes per VM opcode for the x86 and AArch64 families.
    const JitCodeSizes x = x86CodeSizes(), a = a64CodeSizes();
    for (unsigned op = 0; op < numOps; ++op) {
        for (const JitCodeSizes* f : {&x, &a}) {
            // Every opcode has code in both families, and the on-demand scratch form is never
            // smaller than the filled one.
            EXPECT_GT(f->filled[op].insns, 0) << f->family << " op " << op;
            EXPECT_GE(f->onDemand[op].bytes, f->filled[op].bytes) << f->family << " op " << op;
        }
        // AArch64 instructions are four bytes each, so bytes must be exactly four times the count.
        EXPECT_DOUBLE_EQ(a.filled[op].bytes, 4 * a.filled[op].insns) << op;
        EXPECT_DOUBLE_EQ(a.onDemand[op].bytes, 4 * a.onDemand[op].insns) << op;
    }
    // Entry numOps, the unknown opcode, has no code in the filled form.
    EXPECT_EQ(a.filled[numOps].bytes, 0);
    EXPECT_EQ(x.filled[numOps].bytes, 0);
    // The printed table must have a row that names AESR.
    const std::string table = jitCodeSizeTable();
    EXPECT_NE(table.find("AESR"), std::string::npos);
    std::cout << table;
}

}  // namespace
