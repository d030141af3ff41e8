// The VM on crafted programs and registers: one pass at a time through the interpreter,
// the write-back, and the program generator.
#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

#include "support.h"
#include "twfast/bytes.h"
#include "twfast/dataset.h"
#include "twfast/hash.h"
#include "twfast/mulhi.h"
#include "twfast/sha256.h"
#include "twfast/testing.h"

namespace {

using namespace twfast;

constexpr std::uint64_t salt = 0x1000;

std::unique_ptr<VM> craftedVM(std::int64_t progSize, std::uint64_t branchMask = 0xFF) {
    auto p = std::make_shared<Params>();
    p->ProgSize = progSize;
    p->Loops = 1;
    p->BranchMask = branchMask;
    p->RotSalt = salt;
    for (int i = 0; i < 16; ++i) p->AesKey[i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 256; ++i) p->OpTable[i] = static_cast<std::uint8_t>(i % numOps);
    return NewVM(p);
}

void load(VM& vm, std::initializer_list<instr> program) {
    ASSERT_EQ(core(vm).prog().size(), program.size());
    std::copy(program.begin(), program.end(), core(vm).prog().begin());
}

// ---- one instruction at a time ----------------------------------------------------------

struct OneOp {
    const char* name;
    instr in;
    Registers before;
    int reg;          // integer register to check, or -1
    std::uint64_t r;  // its expected value
};

Registers regs(std::initializer_list<std::pair<int, std::uint64_t>> r,
               std::initializer_list<std::pair<int, double>> f = {}) {
    Registers x;
    for (auto [i, v] : r) x.r[i] = v;
    for (auto [i, v] : f) x.f[i] = v;
    return x;
}

TEST(Interpreter, IntegerOperations) {
    const std::uint64_t big = 0x8000000000000000ULL;
    const OneOp cases[] = {
        {"IADD, imm zero-extended", {opIADD, 1, 2, 0xFFFFFFFF}, regs({{1, 5}, {2, 7}}), 1, 12 + 0xFFFFFFFFull},
        {"IADD, same register", {opIADD, 1, 1, 3}, regs({{1, 7}}), 1, 17},
        {"IADD, selector bytes keep only four bits", {opIADD, 0xF1, 0x32, 0}, regs({{1, 5}, {2, 7}}), 1, 12},
        {"IMUL by zero multiplies by one", {opIMUL, 1, 2, 0}, regs({{1, 9}, {2, 0}}), 1, 9},
        {"IMUL by an even value adds one", {opIMUL, 1, 2, 0}, regs({{1, 9}, {2, 6}}), 1, 63},
        {"IMUL, same register", {opIMUL, 3, 3, 0}, regs({{3, 4}}), 3, 20},
        {"IMUL wraps", {opIMUL, 1, 2, 0}, regs({{1, big}, {2, 3}}), 1, big},
        {"IMULH high half XOR imm", {opIMULH, 1, 2, 0x80000000}, regs({{1, big}, {2, 4}}), 1, 2 ^ 0x80000000ull},
        {"IMULH, same register", {opIMULH, 1, 1, 0}, regs({{1, 1ull << 40}}), 1, 1ull << 16},
        {"IXOR adds the salt to the source", {opIXOR, 1, 2, 0}, regs({{1, 1}, {2, 2}}), 1, 1 ^ (2 + salt)},
        {"IXOR, same register", {opIXOR, 1, 1, 0}, regs({{1, 6}}), 1, 6 ^ (6 + salt)},
        {"IROTR by (imm XOR src) mod 64", {opIROTR, 1, 2, 1}, regs({{1, 3}, {2, 64}}), 1, big | 1},
        {"IROTR by zero", {opIROTR, 1, 2, 0xFFFFFFFF}, regs({{1, 0x1234}, {2, 0x3F}}), 1, 0x1234},
        {"INEG with imm 1 negates", {opINEG, 1, 2, 1}, regs({{1, 5}}), 1, static_cast<std::uint64_t>(-5)},
        {"INEG with imm 0 complements", {opINEG, 1, 2, 0}, regs({{1, 5}}), 1, ~5ull},
        {"INEG, imm zero-extended", {opINEG, 1, 2, 0xFFFFFFFF}, regs({{1, 0}}), 1, ~0ull + 0xFFFFFFFFull},
        {"XDOM even: float bits into the integer", {opXDOM, 1, 0x0A, 2}, regs({{1, 1}}, {{2, 1.5}}), 1, 1 ^ bits(1.5)},
        {"opcode above 14 does nothing", {200, 1, 2, 7}, regs({{1, 5}, {2, 7}}), 1, 5},
    };
    for (const auto& c : cases) {
        auto vm = craftedVM(1);
        ASSERT_TRUE(vm);
        load(*vm, {c.in});
        Registers x = c.before;
        core(*vm).runProgram(x, 0);
        EXPECT_EQ(x.r[c.reg], c.r) << c.name;
        for (int i = 0; i < 16; ++i) {
            if (i == c.reg) continue;
            EXPECT_EQ(x.r[i], c.before.r[i]) << c.name << ": r" << i << " changed";
        }
    }
}

TEST(Interpreter, HighHalfOfTheProductWithoutWideIntegers) {
    // The form 32-bit targets use, on the carries that cross each column.
    struct Case {
        std::uint64_t a, b, high;
    };
    constexpr std::uint64_t m = ~0ull;
    for (const Case c : {Case{0, m, 0}, Case{1, m, 0}, Case{m, m, m - 1}, Case{1ull << 32, 1ull << 32, 1},
                         Case{0xFFFFFFFFull, 0xFFFFFFFFull, 0}, Case{m, 2, 1}, Case{0x8000000000000000ull, 2, 1},
                         Case{0x123456789ABCDEF0ull, 0xFEDCBA9876543210ull, 0x121FA00AD77D7422ull}}) {
        EXPECT_EQ(mulhi64Halves(c.a, c.b), c.high) << twtest::hex64(c.a) << " * " << twtest::hex64(c.b);
        EXPECT_EQ(mulhi64(c.a, c.b), c.high) << twtest::hex64(c.a) << " * " << twtest::hex64(c.b);
        EXPECT_EQ(mulhi64Halves(c.b, c.a), c.high);
    }
    std::uint64_t x = 0x9E3779B97F4A7C15ull, y = 0xD1B54A32D192ED03ull;
    for (int i = 0; i < 1000; ++i, x = x * 6364136223846793005ull + 1, y ^= y << 13, y ^= y >> 7, y ^= y << 17)
        ASSERT_EQ(mulhi64Halves(x, y), mulhi64(x, y)) << twtest::hex64(x) << " * " << twtest::hex64(y);
}

TEST(Interpreter, LoadStoreAndAesrAddresses) {
    auto vm = craftedVM(1);
    ASSERT_TRUE(vm);
    auto s = core(*vm).scratch();
    s[1] = 0x1111;
    s[scratchWords - 1] = 0x2222;

    // LOAD: (src + imm) masked to an 8-byte-aligned offset; the low bits never matter.
    load(*vm, {{opLOAD, 1, 2, 0x80000009}});
    Registers x = regs({{1, 0xF0}, {2, 0}});
    core(*vm).runProgram(x, 0);
    EXPECT_EQ(x.r[1], 0xF0u ^ 0x1111u);
    load(*vm, {{opLOAD, 1, 2, 0}});
    x = regs({{1, 0}, {2, ~0ull}});
    core(*vm).runProgram(x, 0);
    EXPECT_EQ(x.r[1], 0x2222u);

    // STORE: address from dst, value src + loop.
    load(*vm, {{opSTORE, 1, 2, 16}});
    x = regs({{1, 0x200000}, {2, 40}});
    core(*vm).runProgram(x, 5);
    EXPECT_EQ(s[2], 45u);
    load(*vm, {{opSTORE, 3, 3, 0}});  // same register: address and value are its old value
    x = regs({{3, 24}});
    core(*vm).runProgram(x, 0);
    EXPECT_EQ(s[3], 24u);

    // AESR at the masked address 0x1FFFF0 encrypts the last two words.
    const std::uint64_t w0 = 0x0706050403020100ULL, w1 = 0x0F0E0D0C0B0A0908ULL;
    s[scratchWords - 2] = w0;
    s[scratchWords - 1] = w1;
    std::uint8_t in[16], out[16];
    store64le(in, w0);
    store64le(in + 8, w1);
    AES_KEY k;
    AES_set_encrypt_key(core(*vm).params->AesKey.data(), 128, &k);
    AES_encrypt(in, out, &k);
    for (const unsigned dst : {1u, 2u}) {  // a distinct and the same register
        s[scratchWords - 2] = w0;
        s[scratchWords - 1] = w1;
        load(*vm, {{opAESR, static_cast<std::uint8_t>(dst), 2, 0xF}});
        x = regs({{1, 0x55}, {2, 0x1FFFF0 + 0x10000000}});
        const std::uint64_t before = x.r[dst];
        core(*vm).runProgram(x, 0);
        EXPECT_EQ(s[scratchWords - 2], load64le(out));
        EXPECT_EQ(s[scratchWords - 1], load64le(out + 8));
        EXPECT_EQ(x.r[dst], before ^ load64le(out)) << "dst r" << dst;
    }
}

TEST(Interpreter, FloatCheckRepairsAndKeeps) {
    const double maxd = std::numeric_limits<double>::max();
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::uint64_t rd = 0x123456789ABCDEF0ULL;  // r9, the repair source for dst byte 0x19
    const double repaired = normFloat(rd | 1);
    struct Case {
        const char* name;
        instr in;
        double fd, fs;
        double want;  // NaN where the result must be a NaN
    };
    const Case cases[] = {
        {"FADD overflow", {opFADD, 0x19, 2, 0}, maxd, maxd, repaired},
        {"FADD to zero", {opFADD, 0x19, 2, 0}, 1.5, -1.5, repaired},
        {"FADD inf - inf", {opFADD, 0x19, 2, 0}, inf, -inf, repaired},
        {"FADD same register", {opFADD, 0x19, 0x19, 0}, 1.25, 0, 2.5},
        {"FMUL underflow to zero", {opFMUL, 0x19, 2, 0}, 1e-200, 1e-200, repaired},
        {"FMUL subnormal kept", {opFMUL, 0x19, 2, 0}, 1e-160, 1e-160, 1e-160 * 1e-160},
        {"FMUL -inf", {opFMUL, 0x19, 2, 0}, -maxd, 2, repaired},
        {"FDIV by the fraction of a zero", {opFDIV, 0x19, 2, 0}, 3, 0.0, 3},
        {"FDIV by the fraction of -inf", {opFDIV, 0x19, 2, 0}, 3, -inf, 3},
        {"FDIV divisor in [1, 2)", {opFDIV, 0x19, 2, 0}, 3, 6.0, 2},
        {"FDIV NaN", {opFDIV, 0x19, 2, 0}, nan, 1, repaired},
        {"FDIV subnormal kept", {opFDIV, 0x19, 2, 0}, 3e-308, 1.5, 3e-308 / 1.5},
        {"FSQRT of a negative", {opFSQRT, 0x19, 2, 0}, -6.25, 0, 2.5},
        {"FSQRT of -0", {opFSQRT, 0x19, 2, 0}, -0.0, 0, repaired},
        {"FSQRT of NaN", {opFSQRT, 0x19, 2, 0}, nan, 0, repaired},
        {"XDOM odd: no check, infinity stays", {opXDOM, 0x19, 3, 1}, maxd, 0, inf},
        {"XDOM odd: multiply by normFloat(src)", {opXDOM, 0x19, 3, 1}, 2, 0, 2 * normFloat(0xFFFFFFFFFFFFFFFFULL)},
    };
    for (const auto& c : cases) {
        auto vm = craftedVM(1);
        ASSERT_TRUE(vm);
        load(*vm, {c.in});
        Registers x;
        x.r[9] = rd;
        x.r[3] = ~0ull;
        x.f[1] = c.fd;
        if ((c.in.src & 7) != 1) x.f[c.in.src & 7] = c.fs;
        PassStats stats;
        core(*vm).runProgram(x, 0, &stats);
        EXPECT_EQ(bits(x.f[1]), bits(c.want)) << c.name << ": got " << x.f[1] << ", want " << c.want;
        EXPECT_EQ(stats.floatRepairs, c.want == repaired && c.in.op != opXDOM ? 1u : 0u) << c.name;
        EXPECT_EQ(stats.subnormalsKept, std::fpclassify(c.want) == FP_SUBNORMAL ? 1u : 0u) << c.name;
    }
    // A repaired value lies strictly between 1 and 2.
    EXPECT_EQ(normFloat(0 | 1), 1.0 + DBL_EPSILON);
}

// ---- branches ----------------------------------------------------------------------

TEST(Interpreter, BranchAtIndexZeroIsTakenEightTimes) {
    auto vm = craftedVM(2);
    ASSERT_TRUE(vm);
    load(*vm, {{opCBRANCH, 0, 0, 0}, {opIADD, 1, 15, 1}});
    Registers x;  // r0 = 0: (0 + 0) AND mask = 0 holds
    PassStats stats;
    core(*vm).runProgram(x, 0, &stats);
    EXPECT_EQ(stats.ops[opCBRANCH], 9u);
    EXPECT_EQ(stats.branchesTaken, 8u);
    EXPECT_EQ(core(*vm).taken()[0], 8);
    EXPECT_EQ(x.r[1], 1u);
}

TEST(Interpreter, BranchTargetsAndCounts) {
    struct Case {
        const char* name;
        std::uint64_t mask;
        std::vector<instr> program;
        std::uint64_t r1, r2;
        std::vector<std::uint8_t> taken;
    };
    const Case cases[] = {
        // imm mod 31 = 0 goes back one instruction.
        {"back one", 0xFF00, {{opIADD, 1, 15, 1}, {opCBRANCH, 0, 0, 31}}, 9, 0, {0, 8}},
        // (imm mod 31) + 1 reaches before index 0: lands on 0.
        {"clamped to 0", 0xFF00, {{opIADD, 1, 15, 1}, {opIADD, 2, 15, 1}, {opCBRANCH, 0, 0, 30}}, 9, 9, {0, 0, 8}},
        // Each index counts its own takes; an exhausted branch falls through.
        {"own counts",
         0xFF00,
         {{opIADD, 1, 15, 1}, {opCBRANCH, 0, 0, 0}, {opIADD, 2, 15, 1}, {opCBRANCH, 0, 0, 2}},
         17,
         9,
         {0, 8, 0, 8}},
        // The condition does not hold: (r0 + imm) AND mask = 0x100.
        {"not taken", 0xFF00, {{opIADD, 1, 15, 1}, {opCBRANCH, 0, 0, 0x100}}, 1, 0, {0, 0}},
        // imm is zero-extended into the condition.
        {"imm zero-extended", 0x7F800000, {{opIADD, 1, 15, 1}, {opCBRANCH, 0, 0, 0x807FFFFF}}, 9, 0, {0, 8}},
    };
    for (const auto& c : cases) {
        auto vm = craftedVM(static_cast<std::int64_t>(c.program.size()), c.mask);
        ASSERT_TRUE(vm);
        std::copy(c.program.begin(), c.program.end(), core(*vm).prog().begin());
        for (int pass = 0; pass < 2; ++pass) {  // counts start afresh in every pass
            Registers x;
            core(*vm).runProgram(x, pass);
            EXPECT_EQ(x.r[1], c.r1) << c.name << ", pass " << pass;
            EXPECT_EQ(x.r[2], c.r2) << c.name << ", pass " << pass;
            EXPECT_EQ(std::vector<std::uint8_t>(core(*vm).taken().begin(), core(*vm).taken().end()), c.taken) << c.name;
        }
    }
}

// ---- end of a pass -----------------------------------------------------------------

TEST(Pass, WriteBackWrapsAndUsesRegistersBeforeTheFloatFold) {
    for (const std::uint64_t loop : {0u, 3u}) {
        auto vm = craftedVM(1);
        ASSERT_TRUE(vm);
        Registers x;
        // base = ((loop * multiplier) XOR r0) AND scratchMask, in words: 262,140.
        x.r[0] = ((loop * writeBackMultiplier) & scratchMask) ^ (262'140ull * 8) ^ 0xFFFFFFFF00000007ULL;
        for (int i = 1; i < 16; ++i) x.r[i] = 0x100 + i;
        for (int j = 0; j < 8; ++j) x.f[j] = 1.0 + j;
        const Registers before = x;
        core(*vm).endPass(x, loop);
        auto s = core(*vm).scratch();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(s[262'140 + i], before.r[i]) << "loop " << loop << " r" << i;
        for (int i = 4; i < 16; ++i) EXPECT_EQ(s[i - 4], before.r[i]) << "loop " << loop << " r" << i;
        EXPECT_EQ(s[12], 0u);
        EXPECT_EQ(s[262'139], 0u);
        for (int j = 0; j < 8; ++j) EXPECT_EQ(x.r[8 + j], before.r[8 + j] ^ bits(before.f[j]));
        for (int i = 0; i < 8; ++i) EXPECT_EQ(x.r[i], before.r[i]);
    }
}

TEST(Pass, DatasetMixingReadsAChain) {
    auto vm = NewVM(DeriveParams(twtest::unhex("c0ffee")), twtest::storedDataset());
    ASSERT_TRUE(vm);
    ASSERT_TRUE(core(*vm).attachDataset());
    Registers x;
    for (int i = 0; i < 16; ++i) x.r[i] = 0x9E3779B97F4A7C15ULL * (i + 1);
    Registers want = x;
    const std::uint64_t* ds = core(*vm).dataset->words();
    std::uint64_t addr = (want.r[1] ^ core(*vm).params->RotSalt) & datasetMask;
    const std::uint64_t loop = 7;
    for (int k = 0; k < 64; ++k) {
        const std::uint64_t v = ds[addr / 8];
        want.r[k % 16] ^= v;
        addr = (v + want.r[(k + 1) % 16] + loop) & datasetMask;
    }
    Registers computed = x;
    core(*vm).mixDataset(x, loop);
    EXPECT_EQ(x.r, want.r);
    // Every word computed from the DatasetKey, on every path: the same chain, no dataset.
    for (const AesPath path : AvailableAesPaths()) {
        VMOptions o = twtest::onPath(path);
        o.Dataset = DatasetMode::Computed;
        auto c = NewVM(DeriveParams(twtest::unhex("c0ffee")), o);
        ASSERT_TRUE(c);
        Registers y = computed;
        core(*c).mixDataset(y, loop);
        EXPECT_EQ(y.r, want.r) << AesPathName(path);
        EXPECT_FALSE(core(*c).dataset);
    }
}

// ---- program generation --------------------------------------------------------------

TEST(Program, OddSizesAndTheOpTable) {
    std::array<std::uint8_t, 32> seed{};
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(3 * i);
    for (const std::int64_t size : {384, 385, 1, 129}) {
        auto p = std::make_shared<Params>();
        p->ProgSize = size;
        for (int i = 0; i < 256; ++i) p->OpTable[i] = i < 100 ? 3 : 9;  // only opcodes 3 and 9
        auto vm = NewVM(p);
        ASSERT_TRUE(vm);
        core(*vm).genProgram(seed);

        // The stream from the key SHA-256(seed || "P"), computed here block by block.
        const std::uint8_t tag = 'P';
        const Digest key = sha256(seed, {&tag, 1});
        AES_KEY k;
        AES_set_encrypt_key(key.data(), 128, &k);
        std::uint8_t block[16], out[16];
        std::memcpy(block, &key[16], 16);
        std::vector<std::uint8_t> stream;
        while (stream.size() < static_cast<std::size_t>(size) * 8) {
            AES_encrypt(block, out, &k);
            stream.insert(stream.end(), out, out + 16);
            std::memcpy(block, out, 16);
            store64le(block, load64le(out) + 1);
        }
        EXPECT_EQ(stream.size() / 16, static_cast<std::size_t>((size + 1) / 2));
        for (std::int64_t i = 0; i < size; ++i) {
            const std::uint8_t* b = &stream[8 * i];
            const instr in = core(*vm).prog()[i];
            ASSERT_EQ(in.op, p->OpTable[b[0]]) << "size " << size << " instruction " << i;
            ASSERT_EQ(in.dst, b[1]);
            ASSERT_EQ(in.src, b[2]);
            ASSERT_EQ(in.imm, load32le(b + 4));
            ASSERT_TRUE(in.op == 3 || in.op == 9);
        }
    }
}

TEST(VM, FreshVMIsZeroAndHoldsNoDataset) {
    auto vm = NewVM(DeriveParams(twtest::unhex("c0ffee")));
    ASSERT_TRUE(vm);
    EXPECT_FALSE(core(*vm).dataset);
    EXPECT_EQ(core(*vm).prog().size(), static_cast<std::size_t>(core(*vm).params->ProgSize));
    EXPECT_EQ(core(*vm).taken().size(), core(*vm).prog().size());
    for (auto w : core(*vm).scratch()) ASSERT_EQ(w, 0u);
    for (auto in : core(*vm).prog()) ASSERT_TRUE(in.op == 0 && in.dst == 0 && in.src == 0 && in.imm == 0);
    for (auto t : core(*vm).taken()) ASSERT_EQ(t, 0);
    EXPECT_FALSE(NewVM(nullptr));
}

}  // namespace
