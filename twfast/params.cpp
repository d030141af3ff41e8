/*
 * Turns a seed into its Params record by hashing the seed three times under distinct tags and
 * letting paramsFromDigests pick each field from bytes of those digests, including a weighted
 * opcode table built by buildOpTable.
 */
#include "twfast/params.h"

#include <new>

#include "twfast/bytes.h"
#include "twfast/derive.h"
#include "twfast/sha256.h"

namespace twfast {

std::array<std::uint8_t, 256> buildOpTable(const std::array<std::uint8_t, numOps>& weights) {
    unsigned total = 0;
    for (auto w : weights) total += w;
    std::array<std::uint8_t, 256> table{};
    unsigned idx = 0;
    for (unsigned i = 0; i + 1 < numOps; ++i) {
        // Floors leave slots over. With all 15 weights 1, total is 15, opcodes 0..13 get 256/15 =
        // 17 slots each (238), and the loop below gives opcode 14 the remaining 18.
        const unsigned n = weights[i] * 256u / total;
        for (unsigned k = 0; k < n && idx < 256; ++k) table[idx++] = static_cast<std::uint8_t>(i);
    }
    while (idx < 256) table[idx++] = numOps - 1;
    return table;
}

Params paramsFromDigests(const Digest& h, const Digest& dk, const Digest& wh) {
    Params p;
    // x is h[0..1] read little-endian (0..65535), so ProgSize falls in 384..768; Loops is 32..64,
    // and BranchMask is eight set bits shifted left by 0..23.
    const unsigned x = h[0] + 256u * h[1];
    p.ProgSize = 384 + x % 385;
    p.Loops = 32 + h[2] % 33;
    p.BranchMask = std::uint64_t{255} << (h[3] % 24);
    p.RotSalt = load64le(&h[4]);
    // RotSalt takes h[4..11] and AesKey takes h[12..27], so no byte of h feeds two fields.
    for (int i = 0; i < 16; ++i) p.AesKey[i] = h[12 + i];
    for (int i = 0; i < 16; ++i) p.DatasetKey[i] = dk[i];

    std::array<std::uint8_t, numOps> weights{};
    // Each weight is 1..8, so total is at least 15 and buildOpTable never divides by zero.
    for (int i = 0; i < numOps; ++i) weights[i] = static_cast<std::uint8_t>(wh[i] % 8 + 1);
    p.OpTable = buildOpTable(weights);
    return p;
}

std::shared_ptr<const Params> DeriveParams(std::span<const std::uint8_t> epochSeed) {
    const Digest h = sha256(asBytes("tw-params|"), epochSeed);
    const Digest dk = sha256(asBytes("tw-dataset|"), epochSeed);
    const Digest wh = sha256(asBytes("tw-weights|"), epochSeed);
    // Only a failed allocation is caught here.
    try {
        return std::make_shared<const Params>(paramsFromDigests(h, dk, wh));
    } catch (const std::bad_alloc&) {
        return nullptr;  // NewVM turns this into an empty VM, which the caller already handles
    }
}

}  // namespace twfast
