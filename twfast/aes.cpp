#include "twfast/aes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "twfast/aes_arm.h"
#include "twfast/bytes.h"
#include "twfast/cpu.h"
#include "twfast/isa.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TWFAST_X86 1
#define TW_TARGET_AESNI __attribute__((target("aes,sse2")))
#define TW_TARGET_VAES256 __attribute__((target("aes,vaes,avx2")))
#define TW_TARGET_VAES512 __attribute__((target("aes,vaes,avx512f")))
#endif

namespace twfast {

void EvpContextFree::operator()(evp_cipher_ctx_st* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

namespace {

// ---- portable path ----------------------------------------------------------------

// Blocks per call of the cipher in a fill: 1 KiB of counters written, encrypted in place
// and folded while they are still in the cache.
constexpr std::size_t portableBatch = 64;

// A new context for AES-128 in ECB mode without padding (its key comes later), or empty.
std::unique_ptr<evp_cipher_ctx_st, EvpContextFree> newPortableContext() {
    std::unique_ptr<evp_cipher_ctx_st, EvpContextFree> ctx(EVP_CIPHER_CTX_new());
    if (ctx && EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_ecb(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1)
        return ctx;
    return nullptr;
}

bool portableSetKey(Aes128& c, const std::uint8_t* key) {
    auto fresh = c.evp ? nullptr : newPortableContext();
    evp_cipher_ctx_st* ctx = c.evp ? c.evp.get() : fresh.get();
    if (!ctx || EVP_EncryptInit_ex2(ctx, nullptr, key, nullptr, nullptr) != 1) return false;
    if (fresh) c.evp = std::move(fresh);
    return true;
}

// n whole blocks in place. A keyed ECB context without padding encrypts whole blocks and
// cannot fail.
void portableEncrypt(const Aes128& c, std::uint8_t* bytes, std::size_t blocks) {
    int len = 0;
    EVP_EncryptUpdate(c.evp.get(), bytes, &len, bytes, static_cast<int>(16 * blocks));
}

// The counter blocks are written into the output words themselves and encrypted there.
// Without `out` (only the fold), the blocks go through a buffer of the call's own.
void portableFill(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to, std::uint64_t high,
                  std::uint64_t* acc) {
    std::uint64_t own[2 * portableBatch];
    for (std::size_t i = from; i + 1 < to;) {
        const std::size_t blocks = std::min(portableBatch, (to - i) / 2);
        std::uint64_t* const words = out ? out + i : own;
        auto* bytes = reinterpret_cast<std::uint8_t*>(words);
        for (std::size_t j = 0; j < blocks; ++j) {
            store64le(bytes + 16 * j, i + 2 * j);
            store64le(bytes + 16 * j + 8, high);
        }
        portableEncrypt(c, bytes, blocks);
        for (std::size_t k = 0; k < 2 * blocks; ++k) {
            words[k] = load64le(reinterpret_cast<const std::uint8_t*>(words + k));
            acc[(i + k) & 7] ^= words[k];
        }
        i += 2 * blocks;
    }
}

void portableChain(const Aes128& c, std::uint8_t* block, std::uint8_t* out, std::size_t blocks) {
    for (std::size_t j = 0; j < blocks; ++j) {
        std::uint8_t* o = out + 16 * j;
        std::memcpy(o, block, 16);
        portableEncrypt(c, o, 1);
        std::memcpy(block, o, 16);
        store64le(block, load64le(o) + 1);
    }
}

#ifdef TWFAST_X86

// ---- AES-NI -------------------------------------------------------------------------

TW_TARGET_AESNI inline __m128i expandStep(__m128i key, __m128i assist) {
    assist = _mm_shuffle_epi32(assist, 0xff);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

TW_TARGET_AESNI void aesniSetKey(Aes128& c, const std::uint8_t* key) {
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
}

struct RoundKeys {
    __m128i k[11];
};

TW_TARGET_AESNI inline RoundKeys loadRoundKeys(const Aes128& c) {
    RoundKeys r;
    for (int i = 0; i < 11; ++i) r.k[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(c.schedule.data() + 16 * i));
    return r;
}

TW_TARGET_AESNI inline __m128i encrypt1(const RoundKeys& r, __m128i b) {
    b = _mm_xor_si128(b, r.k[0]);
    for (int i = 1; i < 10; ++i) b = _mm_aesenc_si128(b, r.k[i]);
    return _mm_aesenclast_si128(b, r.k[10]);
}

TW_TARGET_AESNI void aesniEncryptBlock(const Aes128& c, std::uint8_t* block) {
    const RoundKeys r = loadRoundKeys(c);
    auto* p = reinterpret_cast<__m128i*>(block);
    _mm_storeu_si128(p, encrypt1(r, _mm_loadu_si128(p)));
}

// One block of a chained stream (see aesChain), advanced by the wide fills alongside
// their own work: the chain is a run of dependent encryptions, and its latency hides
// behind the fill's independent ones.
struct ChainStep {
    RoundKeys k;
    __m128i block;
    std::uint8_t* out;
    std::size_t left;
};

TW_TARGET_AESNI inline ChainStep chainStart(const AesChainJob& job) {
    return {loadRoundKeys(*job.cipher), _mm_loadu_si128(reinterpret_cast<const __m128i*>(job.block)), job.out,
            job.blocks};
}

TW_TARGET_AESNI inline void chainAdvance(ChainStep& c) {
    if (c.left == 0) return;
    c.block = encrypt1(c.k, c.block);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c.out), c.block);
    c.block = _mm_add_epi64(c.block, _mm_set_epi64x(0, 1));  // low lane plus one, no carry
    c.out += 16;
    --c.left;
}

TW_TARGET_AESNI inline void chainFinish(const ChainStep& c, AesChainJob& job) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(job.block), c.block);
    job.out = c.out;
    job.blocks = c.left;
}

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

// ---- computed dataset reads ----------------------------------------------------------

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

// One wide iteration of a stream's fill (out of line: the reads' loop stays small).
[[gnu::noinline]] void streamStep(FillStream& s);

// The reads of n lanes side by side, every word computed; a step of a stream after each
// round of reads, on one of at most two lanes.
TW_TARGET_AESNI void mixComputedX86(const Aes128& dataset, std::uint64_t* const* r, std::size_t n,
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
        if (weave) streamStep(*streams[static_cast<std::size_t>(j) % n]);
    }
}

// ---- VAES, 256-bit ---------------------------------------------------------------

template <bool Chain, bool Store>
TW_TARGET_VAES256 void vaes256Fill(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to,
                                   std::uint64_t high, std::uint64_t* acc, AesChainJob* job) {
    __m256i k[11];
    for (int i = 0; i < 11; ++i)
        k[i] =
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.schedule.data() + 16 * i)));
    const auto hi = static_cast<long long>(high);
    constexpr int lanes = 8;  // registers in flight, two blocks each
    const __m256i step = _mm256_set_epi64x(0, 4, 0, 4);
    __m256i f0 = _mm256_setzero_si256(), f1 = f0;  // words 0..3 and 4..7 of each group of eight
    ChainStep ch{};
    if constexpr (Chain) ch = chainStart(*job);
    for (std::size_t i = from; i < to; i += 4 * lanes) {
        __m256i b[lanes];
        __m256i ctr = _mm256_set_epi64x(hi, static_cast<long long>(i) + 2, hi, static_cast<long long>(i));
        for (int j = 0; j < lanes; ++j) {
            b[j] = _mm256_xor_si256(ctr, k[0]);
            ctr = _mm256_add_epi64(ctr, step);
        }
        for (int round = 1; round < 10; ++round)
            for (int j = 0; j < lanes; ++j) b[j] = _mm256_aesenc_epi128(b[j], k[round]);
        for (int j = 0; j < lanes; ++j) {
            b[j] = _mm256_aesenclast_epi128(b[j], k[10]);
            if constexpr (Store) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 4 * j), b[j]);
        }
        f0 = _mm256_xor_si256(f0, _mm256_xor_si256(_mm256_xor_si256(b[0], b[2]), _mm256_xor_si256(b[4], b[6])));
        f1 = _mm256_xor_si256(f1, _mm256_xor_si256(_mm256_xor_si256(b[1], b[3]), _mm256_xor_si256(b[5], b[7])));
        if constexpr (Chain) chainAdvance(ch);
    }
    if constexpr (Chain) chainFinish(ch, *job);
    alignas(32) std::uint64_t lanesOut[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanesOut), f0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanesOut + 4), f1);
    for (int j = 0; j < 8; ++j) acc[j] ^= lanesOut[j];
}

// ---- VAES, 512-bit ---------------------------------------------------------------

template <bool Chain, bool Store>
TW_TARGET_VAES512 void vaes512Fill(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to,
                                   std::uint64_t high, std::uint64_t* acc, AesChainJob* job) {
    __m512i k[11];
    for (int i = 0; i < 11; ++i)
        k[i] = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_load_si128(
                                                        reinterpret_cast<const __m128i*>(c.schedule.data() + 16 * i)));
    const auto hi = static_cast<long long>(high);
    constexpr int lanes = 8;  // registers in flight, four blocks each
    const __m512i step = _mm512_set_epi64(0, 8, 0, 8, 0, 8, 0, 8);
    __m512i f = _mm512_setzero_si512();  // one register holds eight words: the fold's lanes
    ChainStep ch{};
    if constexpr (Chain) ch = chainStart(*job);
    for (std::size_t i = from; i < to; i += 8 * lanes) {
        __m512i b[lanes];
        const auto base = static_cast<long long>(i);
        __m512i ctr = _mm512_set_epi64(hi, base + 6, hi, base + 4, hi, base + 2, hi, base);
        for (int j = 0; j < lanes; ++j) {
            b[j] = _mm512_xor_si512(ctr, k[0]);
            ctr = _mm512_add_epi64(ctr, step);
        }
        for (int round = 1; round < 10; ++round)
            for (int j = 0; j < lanes; ++j) b[j] = _mm512_aesenc_epi128(b[j], k[round]);
        for (int j = 0; j < lanes; ++j) {
            b[j] = _mm512_aesenclast_epi128(b[j], k[10]);
            if constexpr (Store) _mm512_storeu_si512(out + i + 8 * j, b[j]);
        }
        f = _mm512_ternarylogic_epi64(f, _mm512_xor_si512(b[0], b[1]), _mm512_xor_si512(b[2], b[3]), 0x96);
        f = _mm512_ternarylogic_epi64(f, _mm512_xor_si512(b[4], b[5]), _mm512_xor_si512(b[6], b[7]), 0x96);
        if constexpr (Chain) chainAdvance(ch);
    }
    if constexpr (Chain) chainFinish(ch, *job);
    alignas(64) std::uint64_t lanesOut[8];
    _mm512_store_si512(lanesOut, f);
    for (int j = 0; j < 8; ++j) acc[j] ^= lanesOut[j];
}

#endif  // TWFAST_X86

bool supported(AesPath p) {
    [[maybe_unused]] const CpuFeatures& cpu = cpuFeatures();
    switch (p) {
        case AesPath::Portable: return true;
#ifdef TWFAST_X86
        case AesPath::AesNi: return cpu.aes && cpu.sse2;
        case AesPath::Vaes256: return cpu.aes && cpu.vaes && cpu.avx2;
        case AesPath::Vaes512: return cpu.aes && cpu.vaes && cpu.avx512f;
#endif
#ifdef TWFAST_ARMV8_AES
        case AesPath::Armv8: return cpu.aes;
#endif
        default: return false;
    }
}

// Words from..to of a fill, block by block (the parts the wide loops leave over).
void fillBlocks(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to, std::uint64_t high,
                std::uint64_t* acc) {
    for (std::size_t i = from; i + 1 < to; i += 2) {
        std::uint8_t b[16];
        store64le(b, i);
        store64le(b + 8, high);
        aesEncryptBlock(c, b);
        const std::uint64_t lo = load64le(b), hi = load64le(b + 8);
        if (out) {
            out[i] = lo;
            out[i + 1] = hi;
        }
        acc[i & 7] ^= lo;
        acc[(i + 1) & 7] ^= hi;
    }
}

// Words per iteration of the path's wide loop; 0 for the portable path, which has none.
std::size_t wideChunk(AesPath p) {
    switch (p) {
#ifdef TWFAST_X86
        case AesPath::Vaes512: return 64;
        case AesPath::Vaes256: return 32;
        case AesPath::AesNi: return 16;
#endif
#ifdef TWFAST_ARMV8_AES
        case AesPath::Armv8: return armv8Chunk;
#endif
        default: return 0;
    }
}

// The wide loop of `Fill` over words from..to, with or without the chained stream.
template <template <bool, bool> class Fill, bool Store>
void wideWith(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to, std::uint64_t high,
              std::uint64_t* fold, AesChainJob* chain) {
    if (chain) Fill<true, Store>::run(c, out, from, to, high, fold, chain);
    else Fill<false, Store>::run(c, out, from, to, high, fold, nullptr);
}

#ifdef TWFAST_X86
template <bool Chain, bool Store>
struct AesNiFill {
    static void run(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to, std::uint64_t high,
                    std::uint64_t* fold, AesChainJob* chain) {
        aesniFill<Chain, Store>(c, out, from, to, high, fold, chain);
    }
};
template <bool Chain, bool Store>
struct Vaes256Fill {
    static void run(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to, std::uint64_t high,
                    std::uint64_t* fold, AesChainJob* chain) {
        vaes256Fill<Chain, Store>(c, out, from, to, high, fold, chain);
    }
};
template <bool Chain, bool Store>
struct Vaes512Fill {
    static void run(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to, std::uint64_t high,
                    std::uint64_t* fold, AesChainJob* chain) {
        vaes512Fill<Chain, Store>(c, out, from, to, high, fold, chain);
    }
};
#endif

// The wide loop of c's path over words from..to, whole chunks from a multiple of one (a
// processor without a wide path never gets here); without `out`, only the fold.
void wideFill(const Aes128& c, [[maybe_unused]] std::uint64_t* out, [[maybe_unused]] std::size_t from,
              [[maybe_unused]] std::size_t to, [[maybe_unused]] std::uint64_t high,
              [[maybe_unused]] std::uint64_t* fold, [[maybe_unused]] AesChainJob* chain) {
    [[maybe_unused]] const bool store = out != nullptr;
    switch (c.path) {
#ifdef TWFAST_X86
        case AesPath::Vaes512:
            return store ? wideWith<Vaes512Fill, true>(c, out, from, to, high, fold, chain)
                         : wideWith<Vaes512Fill, false>(c, out, from, to, high, fold, chain);
        case AesPath::Vaes256:
            return store ? wideWith<Vaes256Fill, true>(c, out, from, to, high, fold, chain)
                         : wideWith<Vaes256Fill, false>(c, out, from, to, high, fold, chain);
        case AesPath::AesNi:
            return store ? wideWith<AesNiFill, true>(c, out, from, to, high, fold, chain)
                         : wideWith<AesNiFill, false>(c, out, from, to, high, fold, chain);
#endif
#ifdef TWFAST_ARMV8_AES
        case AesPath::Armv8: return armv8Fill(c, out, from, to, high, fold, chain);
#endif
        default: return;
    }
}

}  // namespace

bool aesPathSupported(AesPath path) { return supported(path); }

bool aesSetKey(Aes128& c, const std::uint8_t* key, AesPath path) {
    if (!supported(path)) return false;
    switch (path) {
#ifdef TWFAST_X86
        case AesPath::AesNi:
        case AesPath::Vaes256:
        case AesPath::Vaes512: aesniSetKey(c, key); break;
#endif
#ifdef TWFAST_ARMV8_AES
        case AesPath::Armv8: armv8SetKey(c, key); break;
#endif
        default:
            if (!portableSetKey(c, key)) return false;
            break;
    }
    c.path = path;
    return true;
}

void aesEncryptBlock(const Aes128& c, std::uint8_t* block) {
    switch (c.path) {
#ifdef TWFAST_X86
        case AesPath::AesNi:
        case AesPath::Vaes256:
        case AesPath::Vaes512: return aesniEncryptBlock(c, block);
#endif
#ifdef TWFAST_ARMV8_AES
        case AesPath::Armv8: return armv8EncryptBlock(c, block);
#endif
        default: return portableEncrypt(c, block, 1);
    }
}

void aesFillRange(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to, std::uint64_t high,
                  std::uint64_t* fold, AesChainJob* chain) {
    const std::size_t chunk = wideChunk(c.path);
    if (chain && (chain->blocks == 0 || chunk == 0 || chain->cipher->path != c.path)) {
        // Nothing to interleave with, or no wide loop to carry it: the stream on its own.
        aesFinishChain(*chain);
        chain = nullptr;
    }
    if (chunk == 0) return portableFill(c, out, from, to, high, fold);
    const std::size_t head = std::min(to, (from + chunk - 1) / chunk * chunk);
    const std::size_t bulk = head + (to - head) / chunk * chunk;
    fillBlocks(c, out, from, head, high, fold);
    if (bulk > head) wideFill(c, out, head, bulk, high, fold, chain);
    fillBlocks(c, out, bulk, to, high, fold);
}

void aesFinishChain(AesChainJob& job) {
    aesChain(*job.cipher, job.block, job.out, job.blocks);
    job.out += 16 * job.blocks;
    job.blocks = 0;
}

void aesFillCounter(const Aes128& c, std::uint64_t* out, std::size_t words, std::uint64_t high, std::uint64_t* fold) {
    std::uint64_t acc[8] = {};
    aesFillRange(c, out, 0, words, high, acc);
    if (fold)
        for (int j = 0; j < 8; ++j) fold[j] = acc[j];
}

void aesChain(const Aes128& c, std::uint8_t* block, std::uint8_t* out, std::size_t blocks) {
    switch (c.path) {
#ifdef TWFAST_X86
        case AesPath::AesNi:
        case AesPath::Vaes256:
        case AesPath::Vaes512: return aesniChain(c, block, out, blocks);
#endif
#ifdef TWFAST_ARMV8_AES
        case AesPath::Armv8: return armv8Chain(c, block, out, blocks);
#endif
        default: return portableChain(c, block, out, blocks);
    }
}

void aesFillBlock(const Aes128& c, std::size_t b, std::uint64_t high, std::uint64_t* out) {
    std::uint8_t block[16];
    store64le(block, 2 * static_cast<std::uint64_t>(b));
    store64le(block + 8, high);
    aesEncryptBlock(c, block);
    out[0] = load64le(block);
    out[1] = load64le(block + 8);
}

std::uint64_t aesDatasetWord(const Aes128& dataset, std::uint64_t w) {
    std::uint8_t block[16] = {};
    store64le(block, w & ~std::uint64_t{1});
    aesEncryptBlock(dataset, block);
    return load64le(block + 8 * (w & 1));
}

namespace {

// The reads with one encryption call per word, and no stream beside them: the portable
// path (and any path without reads of its own).
void mixComputedGeneric(const Aes128& dataset, std::uint64_t* const* r, std::size_t n, std::uint64_t rotSalt,
                        std::uint64_t loop) {
    std::uint64_t addr[16];
    for (std::size_t i = 0; i < n; ++i) addr[i] = (r[i][1] ^ rotSalt) & datasetMask;
    for (int j = 0; j < datasetReadsPerLoop; ++j)
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t v = aesDatasetWord(dataset, addr[i] >> 3);
            r[i][j & 15] ^= v;
            addr[i] = (v + r[i][(j + 1) & 15] + loop) & datasetMask;
        }
}

}  // namespace

void aesMixComputed(const Aes128& dataset, std::uint64_t* const* r, std::size_t n, std::uint64_t rotSalt,
                    std::uint64_t loop, [[maybe_unused]] FillStream* const* streams) {
    switch (dataset.path) {
#ifdef TWFAST_X86
        case AesPath::AesNi:
        case AesPath::Vaes256:
        case AesPath::Vaes512: return mixComputedX86(dataset, r, n, rotSalt, loop, streams);
#endif
#ifdef TWFAST_ARMV8_AES
        case AesPath::Armv8: return armv8MixComputed(dataset, r, n, rotSalt, loop);
#endif
        default: return mixComputedGeneric(dataset, r, n, rotSalt, loop);
    }
}

void aesFinishStream(FillStream& s) {
    if (s.next < s.end) aesFillRange(*s.cipher, s.out, s.next, s.end, s.high, s.fold, s.chain);
    s.next = s.end;
}

namespace {

void streamStep(FillStream& s) {
    const std::size_t chunk = std::max<std::size_t>(wideChunk(s.cipher->path), 2);
    const std::size_t to = std::min(s.end, s.next + chunk);
    if (s.next < to) aesFillRange(*s.cipher, s.out, s.next, to, s.high, s.fold, s.chain);
    s.next = to;
}

}  // namespace

}  // namespace twfast
