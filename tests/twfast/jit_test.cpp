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
#include <limits>
#include <vector>

#include "sanitizers.h"
#include "support.h"
#include "twfast/testing.h"

#if TOV_SANITIZED
#define TW_SANITIZED 1
constexpr int sanitizerDivisor = 10;
#else
constexpr int sanitizerDivisor = 1;
#endif

namespace {

using namespace twfast;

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

bool jitAvailable() {
    for (Executor e : availableExecutors())
        if (e == Executor::Jit) return true;
    return false;
}

#define REQUIRE_JIT()                                                         \
    do {                                                                      \
        if (!jitAvailable()) GTEST_SKIP() << "no compiler on this processor"; \
    } while (0)

VMOptions withExecutor(Executor e, JitMapping m = JitMapping::DualView) {
    VMOptions o;
    o.executor = e;
    o.mapping = m;
    return o;
}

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
    std::unique_ptr<VM> ref, jit;
};

Pair makePair(std::shared_ptr<const Params> p) {
    Pair x{NewVM(p, withExecutor(Executor::Interpreter)), NewVM(p, withExecutor(Executor::Jit))};
    return x;
}

void setProgram(Pair& x, const std::vector<instr>& prog) {
    std::copy(prog.begin(), prog.end(), core(*x.ref).prog().begin());
    std::copy(prog.begin(), prog.end(), core(*x.jit).prog().begin());
}

void fillBoth(Pair& x, Rng& rng) {
    auto a = core(*x.ref).scratch(), b = core(*x.jit).scratch();
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[i] = rng.next();
}

// Float values that reach every corner of the float check, and ordinary ones.
double interestingDouble(Rng& rng) {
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

Registers randomRegisters(Rng& rng) {
    Registers r;
    for (auto& x : r.r) x = rng.next() % 4 == 0 ? rng.next() & 0xFF : rng.next();
    for (auto& f : r.f) f = interestingDouble(rng);
    return r;
}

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
    setProgram(x, prog);
    Registers a = start, b = start;
    Fold fa{}, fb{};
    fa[3] = fb[3] = 0x5555;  // whatever the fold held before: both must change it alike
    core(*x.ref).runProgram(a, loop, nullptr, &fa);
    if (!core(*x.jit).compileProgram()) return ::testing::AssertionFailure() << "compilation failed";
    core(*x.jit).runCompiled(b, loop, fb);
    for (int i = 0; i < 16; ++i)
        if (a.r[i] != b.r[i])
            return ::testing::AssertionFailure() << "r" << i << ": interpreter " << twtest::hex64(a.r[i])
                                                 << ", compiled " << twtest::hex64(b.r[i]) << " in " << describe(prog);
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
    REQUIRE_JIT();
    // One program per opcode and immediate class: 256 instructions, one per (dst, src)
    // pair, selector bytes with random high bits; immediates on both sides of 2^31 and
    // both parities, so that every template and both variants run.
    Rng rng{1};
    const std::uint32_t imms[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x12345678, 0x9ABCDEF1};
    auto x = makePair(craftedParams(256, 0xFF00));
    ASSERT_TRUE(x.ref && x.jit);
    ASSERT_TRUE(core(*x.jit).canCompile());
    for (std::uint8_t op = 0; op < numOps + 1; ++op) {
        for (std::uint32_t immClass : imms) {
            std::vector<instr> prog;
            for (unsigned d = 0; d < 16; ++d)
                for (unsigned s = 0; s < 16; ++s) {
                    const std::uint32_t imm = immClass == 0x12345678 ? rng.u32() : immClass;
                    prog.push_back(instr{op == numOps ? std::uint8_t{200} : op,
                                         static_cast<std::uint8_t>(d | (rng.u8() & 0xF0)),
                                         static_cast<std::uint8_t>(s | (rng.u8() & 0xF0)), imm});
                }
            fillBoth(x, rng);
            const Registers start = randomRegisters(rng);
            ASSERT_TRUE(samePass(x, prog, start, rng.next() % 64)) << "opcode " << int(op);
        }
    }
}

// ---- crafted edges --------------------------------------------------------------------

TEST(Compiler, BranchEdges) {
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
        auto x = makePair(craftedParams(static_cast<std::int64_t>(c.prog.size()), c.mask));
        ASSERT_TRUE(x.ref && x.jit);
        for (int trial = 0; trial < 20; ++trial) {
            fillBoth(x, rng);
            Registers start = trial == 0 ? Registers{} : randomRegisters(rng);
            if (trial % 2) start.r[0] = start.r[14] = start.r[12] = 0;  // conditions that hold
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
    auto x = makePair(craftedParams(2));
    ASSERT_TRUE(x.ref && x.jit);
    for (const auto& c : cases) {
        Registers start = randomRegisters(rng);
        start.f[c.in.dst & 7] = c.fd;
        if ((c.in.src & 7) != (c.in.dst & 7)) start.f[c.in.src & 7] = c.fs;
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
        start.r[2] = 0x1FFFF0 + (std::uint64_t{rng.u32()} << 21);  // AESR at 0x1FFFF0 + 0xF: the last block
        start.r[12] = ~0ull - 0x1F;
        EXPECT_TRUE(samePass(edges, prog, start, static_cast<std::uint64_t>(trial)));
    }
}

// ---- random programs and whole hashes --------------------------------------------------

TEST(Compiler, RandomProgramsPassByPass) {
    REQUIRE_JIT();
    // Generated programs run pass after pass on one scratchpad: registers, fold and every
    // scratch word compared after each pass, the write-back included.
    Rng rng{5};
    const int programs = 40 / sanitizerDivisor + 2;
    for (int k = 0; k < programs; ++k) {
        std::vector<std::uint8_t> seed(1 + rng.next() % 40);
        for (auto& b : seed) b = rng.u8();
        auto p = DeriveParams(seed);
        auto x = makePair(p);
        ASSERT_TRUE(x.ref && x.jit);
        std::array<std::uint8_t, 32> s;
        for (auto& b : s) b = rng.u8();
        Fold fa{}, fb{};
        core(*x.ref).fillScratch(s, &fa);
        core(*x.jit).fillScratch(s, &fb);
        core(*x.ref).genProgram(s);
        core(*x.jit).genProgram(s);
        ASSERT_TRUE(core(*x.jit).compileProgram());
        Registers a = core(*x.ref).initRegisters(s), b = a;
        for (std::uint64_t loop = 0; loop < static_cast<std::uint64_t>(p->Loops); ++loop) {
            core(*x.ref).runProgram(a, loop, nullptr, &fa);
            core(*x.jit).runCompiled(b, loop, fb);
            core(*x.ref).endPass(a, loop, &fa);
            core(*x.jit).endPass(b, loop, &fb);
            ASSERT_EQ(a.r, b.r) << "seed " << twtest::hex(seed) << " pass " << loop;
            for (int j = 0; j < 8; ++j) ASSERT_EQ(bits(a.f[j]), bits(b.f[j])) << "f" << j << " pass " << loop;
            ASSERT_EQ(fa, fb) << "pass " << loop;
        }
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
        std::vector<std::uint8_t> h(rng.next() % 3 == 0 ? rng.next() % 300 : 124);
        for (auto& b : h) b = rng.u8();
        return h;
    };
    const int below = 1500 / sanitizerDivisor, above = 300 / sanitizerDivisor;
    for (int k = 0; k < below; ++k) {
        std::vector<std::uint8_t> seed(rng.next() % 48);
        for (auto& b : seed) b = rng.u8();
        auto x = makePair(DeriveParams(seed));
        ASSERT_TRUE(x.ref && x.jit);
        const auto header = randomHeader();
        const std::uint64_t height = rng.next() % DatasetHeight;
        const auto [jit, ref] = digests(x, header, height);
        ASSERT_EQ(jit, ref) << "seed " << twtest::hex(seed) << " header " << twtest::hex(header) << " height "
                            << height;
    }
    std::vector<Pair> pairs;
    for (int k = 0; k < 3; ++k) {
        std::vector<std::uint8_t> seed{static_cast<std::uint8_t>(k), 0x51, 0x45, 0x4C};
        pairs.push_back(makePair(DeriveParams(seed)));
        ASSERT_TRUE(pairs.back().ref && pairs.back().jit);
    }
    for (int k = 0; k < above; ++k) {
        const Pair& x = pairs[static_cast<std::size_t>(k) % pairs.size()];
        const auto header = randomHeader();
        const std::uint64_t height = k % 4 == 0 ? DatasetHeight + rng.next() % 4
                                                : DatasetHeight + rng.next() % (~0ull - DatasetHeight);
        const auto [jit, ref] = digests(x, header, height);
        ASSERT_EQ(jit, ref) << "header " << twtest::hex(header) << " height " << height;
    }
}

// ---- the options ---------------------------------------------------------------------

TEST(Compiler, ExecutorSwitchAndMappings) {
    const auto execs = availableExecutors();
    ASSERT_FALSE(execs.empty());
    EXPECT_EQ(execs.front(), Executor::Interpreter);
    for (Executor e : execs) EXPECT_EQ(executorFromName(executorName(e)), e);
    EXPECT_FALSE(executorFromName("fast"));
    REQUIRE_JIT();
    EXPECT_EQ(bestExecutor(), Executor::Jit) << "the compiler is the default where it runs";
    EXPECT_EQ(VMOptions{}.executor, Executor::Jit);

    // Both ways of switching the code between writing and running give the vectors.
    const auto vectors = twtest::loadJson("tidewarp.json");
    for (JitMapping m : {JitMapping::Mprotect, JitMapping::DualView}) {
        int checked = 0;
        for (const auto& v : vectors) {
            if (!v.contains("digest") || checked >= 4) continue;
            auto vm = NewVM(DeriveParams(twtest::unhex(v["seed"])), withExecutor(Executor::Jit, m));
            ASSERT_TRUE(vm);
            ASSERT_TRUE(core(*vm).canCompile());
            if (m == JitMapping::Mprotect) {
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
        auto vm = NewVM(DeriveParams(twtest::unhex("c0ffee")), o);
        ASSERT_TRUE(vm);
        EXPECT_FALSE(core(*vm).canCompile());
        EXPECT_FALSE(core(*vm).compileProgram());
    }
}

// Stands in for mprotect: refuses to make anything executable, and counts the requests.
std::atomic<int> execRequests{0};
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
    ASSERT_TRUE(vec);
    auto vm = NewVM(DeriveParams(twtest::unhex((*vec)["seed"])), withExecutor(Executor::Jit, JitMapping::Mprotect));
    ASSERT_TRUE(vm);
    ASSERT_TRUE(core(*vm).canCompile());
    execRequests = 0;
    setCodeProtect(refuseExec);
    std::vector<std::string> got;
    for (int k = 0; k < 4; ++k)
        got.push_back(
            twtest::hex(vm->Hash(twtest::unhex((*vec)["header"]), std::stoull((*vec)["height"].get<std::string>()))));
    setCodeProtect(nullptr);
    for (const auto& d : got) EXPECT_EQ(d, (*vec)["digest"].get<std::string>());
    EXPECT_EQ(execRequests.load(), 1) << "compilations that asked for executable memory";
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
    ASSERT_TRUE(vec);
    const auto seed = twtest::unhex((*vec)["seed"]);
    const auto header = twtest::unhex((*vec)["header"]);
    const std::uint64_t height = std::stoull((*vec)["height"].get<std::string>());
    const std::string want = (*vec)["digest"];
    auto params = DeriveParams(seed);
    NewVM(params);  // build the process-wide tables before the limits
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::size_t vmSize = 0;
        {
            std::ifstream st("/proc/self/statm");
            st >> vmSize;
        }
        vmSize *= static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        rlimit lim{};
        if (getrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
        int made = 0;
        for (std::size_t extra = 0; extra <= (std::size_t{8} << 20); extra += 64 << 10) {
            lim.rlim_cur = vmSize + extra;  // the soft limit only, so that it can rise again
            if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
            auto vm = NewVM(params);
            if (!vm) continue;
            ++made;
            if (twtest::hex(vm->Hash(header, height)) != want) _exit(1);
        }
        _exit(made > 0 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong digest, 2: no VM at any limit, 3: setrlimit failed";
#endif
}

}  // namespace
