// What the x86 AES paths share (AES-NI, VAES on 256 and 512 bits): the target attributes,
// the round keys in registers, one block's encryption, and the chained stream that the
// wide fills advance beside their own work. The VAES rows key, encrypt single blocks, make
// chains and compute dataset reads with AES-NI (aes_aesni.cpp). Only x86 builds carry it.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#define TWFAST_X86 1

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "twfast/aes.h"

#define TW_TARGET_AESNI __attribute__((target("aes,sse2")))
#define TW_TARGET_VAES256 __attribute__((target("aes,vaes,avx2")))
#define TW_TARGET_VAES512 __attribute__((target("aes,vaes,avx512f")))

namespace twfast {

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

// The AES-NI row's functions, which the VAES rows share.
bool aesniSetKey(Aes128& c, const std::uint8_t* key);
void aesniEncryptBlock(const Aes128& c, std::uint8_t* block);
void aesniChain(const Aes128& c, std::uint8_t* block, std::uint8_t* out, std::size_t blocks);
void aesniMixComputed(const Aes128& dataset, std::uint64_t* const* r, std::size_t n, std::uint64_t rotSalt,
                      std::uint64_t loop, FillStream* const* streams);

// Whether the processor runs AES-NI: every x86 row needs it.
bool aesniSupported();

}  // namespace twfast

#endif
