// The VAES path on 512-bit (zmm) registers: the fill's loop with VAES, everything else with AES-NI.
#include "twfast/aes_path.h"
#include "twfast/aes_x86.h"
#include "twfast/cpu.h"

namespace twfast {

#ifdef TWFAST_X86

namespace {

// Encrypts counter blocks for scratch words from..to, two words per block. Each loop turn covers
// 64 words: eight registers of four blocks each. Output is stored only when Store is set, and the
// program chain advances one block per turn when Chain is set.
template <bool Chain, bool Store>
TW_TARGET_VAES512 void vaes512Fill(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to,
                                   std::uint64_t high, std::uint64_t* acc, AesChainJob* job) {
    // Each round key is broadcast to all four 128-bit lanes, so a single aesenc acts on four
    // blocks.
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
        // Low halves are the even word indices. For example, with i = 64, register 0 holds 64, 66,
        // 68 and 70, and register 1 holds 72 through 78.
        __m512i ctr = _mm512_set_epi64(hi, base + 6, hi, base + 4, hi, base + 2, hi, base);
        for (int j = 0; j < lanes; ++j) {
            b[j] = _mm512_xor_si512(ctr, k[0]);
            ctr = _mm512_add_epi64(ctr, step);
        }
        // Rounds run in the outer loop, so eight independent encryptions are in flight at each
        // round.
        for (int round = 1; round < 10; ++round)
            for (int j = 0; j < lanes; ++j) b[j] = _mm512_aesenc_epi128(b[j], k[round]);
        for (int j = 0; j < lanes; ++j) {
            b[j] = _mm512_aesenclast_epi128(b[j], k[10]);
            if constexpr (Store) _mm512_storeu_si512(out + i + 8 * j, b[j]);
        }
        // 0x96 is a three-way XOR. Lane k of f gathers word i + 8j + k, so it folds every scratch
        // word whose index is k mod 8.
        f = _mm512_ternarylogic_epi64(f, _mm512_xor_si512(b[0], b[1]), _mm512_xor_si512(b[2], b[3]), 0x96);
        f = _mm512_ternarylogic_epi64(f, _mm512_xor_si512(b[4], b[5]), _mm512_xor_si512(b[6], b[7]), 0x96);
        if constexpr (Chain) chainAdvance(ch);
    }
    if constexpr (Chain) chainFinish(ch, *job);
    alignas(64) std::uint64_t lanesOut[8];
    _mm512_store_si512(lanesOut, f);
    // XOR rather than assign, so successive ranges build up in the same fold.
    for (int j = 0; j < 8; ++j) acc[j] ^= lanesOut[j];
}

// A null out folds without storing. A null chain picks the instantiation that never touches a job.
void fill(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to, std::uint64_t high,
          std::uint64_t* fold, AesChainJob* chain) {
    if (out)
        return chain ? vaes512Fill<true, true>(c, out, from, to, high, fold, chain)
                     : vaes512Fill<false, true>(c, out, from, to, high, fold, nullptr);
    return chain ? vaes512Fill<true, false>(c, out, from, to, high, fold, chain)
                 : vaes512Fill<false, false>(c, out, from, to, high, fold, nullptr);
}

// AES-NI is also required, because this row keys, encrypts single blocks and chains through the
// AES-NI functions.
bool supported() {
    const CpuFeatures& f = cpuFeatures();
    return aesniSupported() && f.vaes && f.avx512f;
}

}  // namespace

const AesPathRow vaes512AesRow = {"vaes512", supported,        aesniSetKey, aesniEncryptBlock, aesniChain, 64,
                                  fill,      aesniMixComputed, true};

#else

const AesPathRow vaes512AesRow = {"vaes512", aesPathAbsent, nullptr, nullptr, nullptr, 0, nullptr, nullptr, false};

#endif

}  // namespace twfast
