// The ARMv8 AES path; see aes_arm.h. Only these functions carry the crypto extension
// (a target attribute), so the rest of the build stays baseline ARMv8-A and a processor
// without the extension never runs them.
#include "twfast/aes_arm.h"
#include "twfast/aes_path.h"
#include "twfast/cpu.h"
#include "twfast/isa.h"

#ifdef TWFAST_ARMV8_AES

#include <arm_neon.h>

#include <bit>
#include <cstring>

#ifdef __clang__
// The spelling of the crypto target attribute is chosen by whether the compiler is clang.
#define TW_TARGET_ARMV8 __attribute__((target("crypto")))
#else
#define TW_TARGET_ARMV8 __attribute__((target("+crypto")))
#endif

namespace twfast {

namespace {

// SubBytes of every byte of w: AESE with a zero key on four copies of w, whose
// ShiftRows then moves equal bytes onto each other.
TW_TARGET_ARMV8 std::uint32_t subWord(std::uint32_t w) {
    const uint8x16_t s = vaeseq_u8(vreinterpretq_u8_u32(vdupq_n_u32(w)), vdupq_n_u8(0));
    return vgetq_lane_u32(vreinterpretq_u32_u8(s), 0);
}

// The 11 round keys are loaded once per call and kept in registers for every block.
struct RoundKeys {
    uint8x16_t k[11];
};

TW_TARGET_ARMV8 inline RoundKeys loadRoundKeys(const Aes128& c) {
    RoundKeys r;
    for (int i = 0; i < 11; ++i) r.k[i] = vld1q_u8(c.schedule.data() + 16 * i);
    return r;
}

TW_TARGET_ARMV8 inline uint8x16_t encrypt1(const RoundKeys& r, uint8x16_t b) {
    for (int i = 0; i < 9; ++i) b = vaesmcq_u8(vaeseq_u8(b, r.k[i]));
    return veorq_u8(vaeseq_u8(b, r.k[9]), r.k[10]);
}

// Bytes 0..7 of a block read as a little-endian word are the low lane: adds one there,
// with no carry into the high lane.
TW_TARGET_ARMV8 inline uint8x16_t nextChainInput(uint8x16_t b) {
    // A low word of 2^64 − 1 wraps to 0, while the high word stays the same.
    return vreinterpretq_u8_u64(vaddq_u64(vreinterpretq_u64_u8(b), vcombine_u64(vcreate_u64(1), vcreate_u64(0))));
}

// The fill's working copy of an AesChainJob, with the chain cipher's own round keys loaded.
struct ChainStep {
    RoundKeys k;
    uint8x16_t block;
    std::uint8_t* out;
    std::size_t left;
};

TW_TARGET_ARMV8 inline void chainAdvance(ChainStep& c) {
    // Once the chain is done, the fill's later iterations skip it, so a chain shorter than the
    // loop is fine.
    if (c.left == 0) return;
    c.block = encrypt1(c.k, c.block);
    vst1q_u8(c.out, c.block);
    c.block = nextChainInput(c.block);
    c.out += 16;
    --c.left;
}

template <bool Chain, bool Store>
TW_TARGET_ARMV8 void fill(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to, std::uint64_t high,
                          std::uint64_t* acc, AesChainJob* job) {
    const RoundKeys r = loadRoundKeys(c);
    const uint64x1_t hi = vcreate_u64(high);
    uint64x2_t f[4];
    for (int j = 0; j < 4; ++j) f[j] = vdupq_n_u64(0);
    ChainStep ch{};
    // The chain's keys come from its own cipher. aesFillRange passes a chain here only when that
    // cipher's path is armv8, so its schedule has this layout.
    if constexpr (Chain) ch = {loadRoundKeys(*job->cipher), vld1q_u8(job->block), job->out, job->blocks};
    // `from` is a multiple of armv8Chunk and the range holds whole chunks, 8 blocks per iteration.
    // At i = 32 the counters are 32, 34 and so on up to 46.
    for (std::size_t i = from; i < to; i += armv8Chunk) {
        uint8x16_t b[8];
        // On this little-endian target the low lane is bytes 0..7, so the block is LE64(i + 2j) ||
        // LE64(high).
        for (int j = 0; j < 8; ++j) b[j] = vreinterpretq_u8_u64(vcombine_u64(vcreate_u64(i + 2 * j), hi));
        for (int round = 0; round < 9; ++round)
            for (int j = 0; j < 8; ++j) b[j] = vaesmcq_u8(vaeseq_u8(b[j], r.k[round]));
        for (int j = 0; j < 8; ++j) {
            // The last round is AESE with k9 and then XOR with k10, with no AESMC.
            const uint64x2_t w = vreinterpretq_u64_u8(veorq_u8(vaeseq_u8(b[j], r.k[9]), r.k[10]));
            if constexpr (Store) vst1q_u64(out + i + 2 * j, w);
            // Since i is a multiple of 16, block j holds words whose index mod 8 is 2(j & 3) and
            // 2(j & 3) + 1, matching the acc lanes below.
            f[j & 3] = veorq_u64(f[j & 3], w);
        }
        if constexpr (Chain) chainAdvance(ch);
    }
    if constexpr (Chain) {
        // The chain's state is written back so that the caller can finish what is left.
        vst1q_u8(job->block, ch.block);
        job->out = ch.out;
        job->blocks = ch.left;
    }
    for (int j = 0; j < 4; ++j) {
        acc[2 * j] ^= vgetq_lane_u64(f[j], 0);
        acc[2 * j + 1] ^= vgetq_lane_u64(f[j], 1);
    }
}

bool armv8SetKey(Aes128& c, const std::uint8_t* key) {
    static constexpr std::uint8_t rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
    // Words as FIPS 197 numbers them, byte 0 the lowest: RotWord is a rotation right by 8.
    std::uint32_t w[44];
    // The build is little-endian only, so key bytes 0..3 form w[0] with byte 0 as its lowest byte.
    std::memcpy(w, key, 16);
    for (int i = 4; i < 44; ++i) {
        std::uint32_t t = w[i - 1];
        // SubWord works byte by byte, so doing it before the rotation gives the same word as
        // RotWord followed by SubWord. rcon XORs into byte 0, the lowest.
        if (i % 4 == 0) t = std::rotr(subWord(t), 8) ^ rcon[i / 4 - 1];
        w[i] = w[i - 4] ^ t;
    }
    // 44 words are 176 bytes: round keys k0..k10 at the start of the schedule.
    std::memcpy(c.schedule.data(), w, sizeof w);
    return true;
}

TW_TARGET_ARMV8 void armv8EncryptBlock(const Aes128& c, std::uint8_t* block) {
    vst1q_u8(block, encrypt1(loadRoundKeys(c), vld1q_u8(block)));
}

void armv8Fill(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to, std::uint64_t high,
               std::uint64_t* acc, AesChainJob* chain) {
    if (out) {
        // The choice between the four instantiations is made once per call, so the loop itself has
        // no checks on `out` or `chain`.
        if (chain) fill<true, true>(c, out, from, to, high, acc, chain);
        else fill<false, true>(c, out, from, to, high, acc, nullptr);
    } else {
        if (chain) fill<true, false>(c, out, from, to, high, acc, chain);
        else fill<false, false>(c, out, from, to, high, acc, nullptr);
    }
}

TW_TARGET_ARMV8 void armv8Chain(const Aes128& c, std::uint8_t* block, std::uint8_t* out, std::size_t blocks) {
    const RoundKeys r = loadRoundKeys(c);
    uint8x16_t b = vld1q_u8(block);
    // Each input depends on the previous output, so this loop is serial; the fill carries it to
    // keep the units busy.
    for (std::size_t j = 0; j < blocks; ++j) {
        b = encrypt1(r, b);
        vst1q_u8(out + 16 * j, b);
        b = nextChainInput(b);
    }
    vst1q_u8(block, b);
}

// The reads alone: the path weaves no stream between them.
TW_TARGET_ARMV8 void armv8MixComputed(const Aes128& dataset, std::uint64_t* const* r, std::size_t n,
                                      std::uint64_t rotSalt, std::uint64_t loop, FillStream* const*) {
    const RoundKeys k = loadRoundKeys(dataset);
    std::uint64_t addr[16];
    for (std::size_t i = 0; i < n; ++i) addr[i] = (r[i][1] ^ rotSalt) & datasetMask;
    for (int j = 0; j < datasetReadsPerLoop; ++j)
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t w = addr[i] >> 3;
            const uint8x16_t in =
                vreinterpretq_u8_u64(vcombine_u64(vcreate_u64(w & ~std::uint64_t{1}), vcreate_u64(0)));
            const uint64x2_t e = vreinterpretq_u64_u8(encrypt1(k, in));
            // An odd index takes the high lane, which is bytes 8..15.
            const std::uint64_t v = (w & 1) ? vgetq_lane_u64(e, 1) : vgetq_lane_u64(e, 0);
            r[i][j & 15] ^= v;
            addr[i] = (v + r[i][(j + 1) & 15] + loop) & datasetMask;
        }
}

bool supported() { return cpuFeatures().aes; }

}  // namespace

const AesPathRow armv8AesRow = {"armv8",   supported,        armv8SetKey, armv8EncryptBlock, armv8Chain, armv8Chunk,
                                armv8Fill, armv8MixComputed, true};

}  // namespace twfast

#else

namespace twfast {

// supported() is false, so aesSetKey returns before it reaches the null setKey.
const AesPathRow armv8AesRow = {"armv8", aesPathAbsent, nullptr, nullptr, nullptr, 0, nullptr, nullptr, false};

}  // namespace twfast

#endif  // TWFAST_ARMV8_AES
