// Parameter derivation: the opcode table and the fields taken from the digests.
#include <gtest/gtest.h>

#include <random>

#include "support.h"
#include "twfast/derive.h"

namespace {

using namespace twfast;

// Counts how many of the 256 table slots each opcode holds; at() throws if an opcode falls outside
// 0..numOps-1.
std::array<int, numOps> slotCounts(const std::array<std::uint8_t, 256>& table) {
    std::array<int, numOps> n{};
    for (auto op : table) ++n.at(op);
    return n;
}

// Every weight is set to all, except entry index, which gets that; the default index -1 leaves
// them all equal.
std::array<std::uint8_t, numOps> weightsOf(std::uint8_t all, int index = -1, std::uint8_t that = 0) {
    std::array<std::uint8_t, numOps> w;
    w.fill(all);
    if (index >= 0) w[index] = that;
    return w;
}

TEST(OpTable, DistributionExamples) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, numOps> weights;
        int first;  // slots of opcodes 0..13 (one value), or -1 when listed separately
        int op0;
        int op14;
    };
    // First case: the weights total 22, so opcode 0 gets 8*256/22 = 93 slots, each of opcodes
    // 1..13 gets 256/22 = 11, and opcode 14 takes the remaining 256 - 93 - 143 = 20.
    const Case cases[] = {
        {"w(0) = 8, others 1", weightsOf(1, 0, 8), 11, 93, 20},
        {"w(14) = 8, others 1", weightsOf(1, 14, 8), 11, 11, 102},
        {"w(14) = 1, others 8", weightsOf(8, 14, 1), 18, 18, 4},
    };
    for (const auto& c : cases) {
        const auto n = slotCounts(buildOpTable(c.weights));
        EXPECT_EQ(n[0], c.op0) << c.name;
        for (int i = 1; i < 14; ++i) EXPECT_EQ(n[i], c.first) << c.name << " opcode " << i;
        EXPECT_EQ(n[14], c.op14) << c.name;
    }
    // With equal weights, opcodes 0..13 get 17 slots each, 238 in all, and opcode 14 gets the last
    // 18, whatever w is.
    for (std::uint8_t w = 1; w <= 8; ++w) {
        const auto table = buildOpTable(weightsOf(w));
        for (int slot = 0; slot < 256; ++slot)
            EXPECT_EQ(table[slot], slot < 238 ? slot / 17 : 14) << "weight " << int(w);
    }
}

TEST(OpTable, AnyWeightsFillEveryOpcodeInOrder) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 2000; ++trial) {
        std::array<std::uint8_t, numOps> w;
        unsigned total = 0;
        // Weights lie in 1..8, so the total is at most 113 and every share of 256 is at least 2.
        for (auto& x : w) total += x = static_cast<std::uint8_t>(rng() % 8 + 1);
        const auto table = buildOpTable(w);
        const auto n = slotCounts(table);
        for (int i = 0; i < 14; ++i) {
            // Opcodes 0..13 get their floored proportional share, and opcode 14 takes whatever
            // rounding leaves.
            EXPECT_EQ(n[i], static_cast<int>(w[i] * 256 / total));
            EXPECT_GE(n[i], 2);
        }
        EXPECT_GE(n[14], 3);
        // Sorted order means each opcode holds one contiguous run of slots.
        EXPECT_TRUE(std::is_sorted(table.begin(), table.end()));
    }
}

TEST(Params, FieldsFromTheDigests) {
    Digest h{}, dk{}, wh{};
    for (int i = 0; i < 32; ++i) {
        h[i] = static_cast<std::uint8_t>(0x40 + i);
        dk[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    struct Case {
        unsigned x;
        std::int64_t progSize;
    };
    // These follow ProgSize = 384 + x % 385, with x read little-endian from h[0..1].
    for (const Case c : {Case{384, 768}, Case{385, 384}, Case{0, 384}, Case{65535, 384 + 65535 % 385}}) {
        h[0] = static_cast<std::uint8_t>(c.x & 0xFF);
        h[1] = static_cast<std::uint8_t>(c.x >> 8);
        EXPECT_EQ(paramsFromDigests(h, dk, wh).ProgSize, c.progSize) << "x = " << c.x;
    }
    struct MaskCase {
        std::uint8_t h3;
        std::uint64_t mask;
    };
    // The masks are 0xFF shifted left by h[3] % 24, so 24 wraps to 0xFF and 255 shifts by 15.
    for (const MaskCase c :
         {MaskCase{0, 0xFF}, MaskCase{23, 0x7F800000}, MaskCase{24, 0xFF}, MaskCase{255, 0xFFull << 15}}) {
        h[3] = c.h3;
        EXPECT_EQ(paramsFromDigests(h, dk, wh).BranchMask, c.mask) << "h[3] = " << int(c.h3);
    }
    for (std::uint8_t h2 : {0, 32, 33, 255}) {
        h[2] = h2;
        // Loops lies in 32..64.
        EXPECT_EQ(paramsFromDigests(h, dk, wh).Loops, 32 + h2 % 33);
    }
    const Params p = paramsFromDigests(h, dk, wh);
    EXPECT_EQ(p.RotSalt, 0x4B4A494847464544ULL);  // h[4..11], little-endian
    // AesKey is h[12..27] and DatasetKey is dk[0..15].
    EXPECT_EQ(twtest::hex(p.AesKey), "4c5d346e86618ec84b9f2167dab81980");
    EXPECT_EQ(twtest::hex(p.DatasetKey), "808182838485868788898a8b8c8d8e8f");
    // wh all zero: every weight is 1.
    EXPECT_EQ(p.OpTable, buildOpTable(weightsOf(1)));
}

}  // namespace
