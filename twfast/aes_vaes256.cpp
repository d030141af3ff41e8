// The VAES path on 256-bit (ymm) registers: the fill's loop with VAES, everything else with AES-NI.
#include "twfast/aes_path.h"
#include "twfast/aes_x86.h"
#include "twfast/cpu.h"

namespace twfast {

#ifdef TWFAST_X86

namespace {

// Each 256-bit register holds two blocks, so 8 registers cover 32 words per iteration.
template <bool Chain, bool Store>
TW_TARGET_VAES256 void vaes256Fill(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to,
                                   std::uint64_t high, std::uint64_t* acc, AesChainJob* job) {
    __m256i k[11];
    // Each round key is copied into both 128-bit halves, because VAES encrypts each half with its
    // own half of the key.
    for (int i = 0; i < 11; ++i)
        k[i] =
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.schedule.data() + 16 * i)));
    const auto hi = static_cast<long long>(high);
    constexpr int lanes = 8;  // registers in flight, two blocks each
    // Adds 4 to each counter lane: one register covers two blocks, which is four words.
    const __m256i step = _mm256_set_epi64x(0, 4, 0, 4);
    __m256i f0 = _mm256_setzero_si256(), f1 = f0;  // words 0..3 and 4..7 of each group of eight
    ChainStep ch{};
    if constexpr (Chain) ch = chainStart(*job);
    for (std::size_t i = from; i < to; i += 4 * lanes) {
        __m256i b[lanes];
        // _mm256_set_epi64x takes the highest lane first, so the low half is the block at word i
        // and the high half the block at i + 2.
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
        // Register j holds words i + 4j to i + 4j + 3. With i a multiple of 32, even j gives words
        // 0..3 mod 8 and odd j gives words 4..7 mod 8.
        f0 = _mm256_xor_si256(f0, _mm256_xor_si256(_mm256_xor_si256(b[0], b[2]), _mm256_xor_si256(b[4], b[6])));
        f1 = _mm256_xor_si256(f1, _mm256_xor_si256(_mm256_xor_si256(b[1], b[3]), _mm256_xor_si256(b[5], b[7])));
        if constexpr (Chain) chainAdvance(ch);
    }
    if constexpr (Chain) chainFinish(ch, *job);
    alignas(32) std::uint64_t lanesOut[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanesOut), f0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanesOut + 4), f1);
    // lanesOut is in word order 0..7, the same layout as acc.
    for (int j = 0; j < 8; ++j) acc[j] ^= lanesOut[j];
}

void fill(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to, std::uint64_t high,
          std::uint64_t* fold, AesChainJob* chain) {
    if (out)
        return chain ? vaes256Fill<true, true>(c, out, from, to, high, fold, chain)
                     : vaes256Fill<false, true>(c, out, from, to, high, fold, nullptr);
    return chain ? vaes256Fill<true, false>(c, out, from, to, high, fold, chain)
                 : vaes256Fill<false, false>(c, out, from, to, high, fold, nullptr);
}

bool supported() {
    const CpuFeatures& f = cpuFeatures();
    // AES-NI is required too, because keying, single blocks, chains and the reads reuse the AES-NI
    // functions.
    return aesniSupported() && f.vaes && f.avx2;
}

}  // namespace

// The wideChunk of 32 matches the loop's step of 4 * lanes words.
const AesPathRow vaes256AesRow = {"vaes256", supported,        aesniSetKey, aesniEncryptBlock, aesniChain, 32,
                                  fill,      aesniMixComputed, true};

#else

const AesPathRow vaes256AesRow = {"vaes256", aesPathAbsent, nullptr, nullptr, nullptr, 0, nullptr, nullptr, false};

#endif

}  // namespace twfast
