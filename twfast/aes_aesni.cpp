// The AES-NI path: AES-NI for everything, eight blocks in flight in the fill's loop.
#include "twfast/aes_path.h"
#include "twfast/aes_x86.h"
#include "twfast/cpu.h"
#include "twfast/isa.h"

namespace twfast {

#ifdef TWFAST_X86

namespace {

TW_TARGET_AESNI inline __m128i expandStep(__m128i key, __m128i assist) {
    assist = _mm_shuffle_epi32(assist, 0xff);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

}  // namespace

TW_TARGET_AESNI bool aesniSetKey(Aes128& c, const std::uint8_t* key) {
    __m128i rk[11];
    rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
#define TW_EXPAND(i, rcon) rk[(i)] = expandStep(rk[(i)-1], _mm_aeskeygenassist_si128(rk[(i)-1], (rcon)))
    TW_EXPAND(1, 0x01);
    TW_EXPAND(2, 0x02);
    TW_EXPAND(3, 0x04);
    TW_EXPAND(4, 0x08);
    TW_EXPAND(5, 0x10);
    TW_EXPAND(6, 0x20);
    TW_EXPAND(7, 0x40);
    TW_EXPAND(8, 0x80);
    TW_EXPAND(9, 0x1b);
    TW_EXPAND(10, 0x36);
#undef TW_EXPAND
    for (int i = 0; i < 11; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(c.schedule.data() + 16 * i), rk[i]);
    return true;
}

TW_TARGET_AESNI void aesniEncryptBlock(const Aes128& c, std::uint8_t* block) {
    const RoundKeys r = loadRoundKeys(c);
    auto* p = reinterpret_cast<__m128i*>(block);
    _mm_storeu_si128(p, encrypt1(r, _mm_loadu_si128(p)));
}

TW_TARGET_AESNI void aesniChain(const Aes128& c, std::uint8_t* block, std::uint8_t* out, std::size_t blocks) {
    const RoundKeys r = loadRoundKeys(c);
    const __m128i one = _mm_set_epi64x(0, 1);
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    for (std::size_t j = 0; j < blocks; ++j) {
        b = encrypt1(r, b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), b);
        b = _mm_add_epi64(b, one);  // low lane plus one, no carry into the high lane
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), b);
}

bool aesniSupported() { return cpuFeatures().aes && cpuFeatures().sse2; }

namespace {

// The x86 paths store the cipher output straight into the words: x86 is little-endian,
// so output bytes 0..7 read as a little-endian word are the low lane. Each path also
// XORs its output registers into accumulators laid out like the fold (word i goes to
// lane i mod 8), which costs one XOR beside ten AES rounds. The wide loops take word
// ranges that start on a multiple of their chunk and hold whole chunks.
template <bool Chain, bool Store>
TW_TARGET_AESNI void aesniFill(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to,
                               std::uint64_t high, std::uint64_t* acc, AesChainJob* job) {
    const RoundKeys r = loadRoundKeys(c);
    const auto hi = static_cast<long long>(high);
    __m128i f[4];
    for (int j = 0; j < 4; ++j) f[j] = _mm_setzero_si128();
    ChainStep ch{};
    if constexpr (Chain) ch = chainStart(*job);
    for (std::size_t i = from; i < to; i += 16) {
        __m128i b[8];
        for (int j = 0; j < 8; ++j) b[j] = _mm_xor_si128(_mm_set_epi64x(hi, static_cast<long long>(i) + 2 * j), r.k[0]);
        for (int round = 1; round < 10; ++round)
            for (int j = 0; j < 8; ++j) b[j] = _mm_aesenc_si128(b[j], r.k[round]);
        for (int j = 0; j < 8; ++j) {
            b[j] = _mm_aesenclast_si128(b[j], r.k[10]);
            if constexpr (Store) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 2 * j), b[j]);
            f[j & 3] = _mm_xor_si128(f[j & 3], b[j]);
        }
        if constexpr (Chain) chainAdvance(ch);
    }
    if constexpr (Chain) chainFinish(ch, *job);
    for (int j = 0; j < 4; ++j) {
        alignas(16) std::uint64_t lanes[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), f[j]);
        acc[2 * j] ^= lanes[0];
        acc[2 * j + 1] ^= lanes[1];
    }
}

void fill(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to, std::uint64_t high,
          std::uint64_t* fold, AesChainJob* chain) {
    if (out)
        return chain ? aesniFill<true, true>(c, out, from, to, high, fold, chain)
                     : aesniFill<false, true>(c, out, from, to, high, fold, nullptr);
    return chain ? aesniFill<true, false>(c, out, from, to, high, fold, chain)
                 : aesniFill<false, false>(c, out, from, to, high, fold, nullptr);
}

// A dataset word from its encrypted block: the high half for an odd index.
TW_TARGET_AESNI inline std::uint64_t wordOf(__m128i block, std::uint64_t w) {
    const auto lo = static_cast<std::uint64_t>(_mm_cvtsi128_si64(block));
    const auto hi = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(block, block)));
    return (w & 1) ? hi : lo;
}

TW_TARGET_AESNI inline std::uint64_t computedWord(const RoundKeys& k, std::uint64_t w) {
    return wordOf(encrypt1(k, _mm_cvtsi64_si128(static_cast<long long>(w & ~std::uint64_t{1}))), w);
}

// Streams that the reads of a pass carry: one lane or two; with more, the lanes' own
// chains keep the AES units busy.
constexpr std::size_t streamLanesMax = 2;

}  // namespace

// The reads of n lanes side by side, every word computed; a step of a stream after each
// round of reads, on one of at most two lanes.
TW_TARGET_AESNI void aesniMixComputed(const Aes128& dataset, std::uint64_t* const* r, std::size_t n,
                                      std::uint64_t rotSalt, std::uint64_t loop, FillStream* const* streams) {
    const RoundKeys k = loadRoundKeys(dataset);
    std::uint64_t addr[16];
    for (std::size_t i = 0; i < n; ++i) addr[i] = (r[i][1] ^ rotSalt) & datasetMask;
    const bool weave = streams && n <= streamLanesMax;
    for (int j = 0; j < datasetReadsPerLoop; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t v = computedWord(k, addr[i] >> 3);
            r[i][j & 15] ^= v;
            addr[i] = (v + r[i][(j + 1) & 15] + loop) & datasetMask;
        }
        if (weave) aesStreamStep(*streams[static_cast<std::size_t>(j) % n]);
    }
}

const AesPathRow aesniAesRow = {"aesni", aesniSupported,   aesniSetKey, aesniEncryptBlock, aesniChain, 16,
                                fill,    aesniMixComputed, true};

#else

const AesPathRow aesniAesRow = {"aesni", aesPathAbsent, nullptr, nullptr, nullptr, 0, nullptr, nullptr, false};

#endif

}  // namespace twfast
