#include "measure.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "twfast/aes.h"
#include "twfast/hash.h"
#include "twfast/testing.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace speed {

using namespace twfast;

const std::vector<std::uint8_t> benchSeed = {0x3f, 0x1c, 0x0a, 0x9d, 0x5e, 0x7b, 0x28, 0x46, 0xc0, 0xff, 0xee,
                                             0x11, 0xd0, 0x0d, 0xfe, 0xed, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                                             0xcd, 0xef, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

int rounds = 7;
double seconds = 0.6;
volatile std::uint64_t sink = 0;
VMOptions chosen;

double nowNs() { return std::chrono::duration<double, std::nano>(Clock::now().time_since_epoch()).count(); }

Figure measure(const std::function<void()>& fn, double secs) {
    std::vector<double> per;
    for (int r = 0; r < rounds; ++r) {
        std::uint64_t n = 0;
        const double t0 = nowNs();
        double t1 = t0;
        do {
            for (int k = 0; k < 4; ++k) fn();
            n += 4;
            t1 = nowNs();
        } while (t1 - t0 < secs * 1e9);
        per.push_back((t1 - t0) / static_cast<double>(n));
    }
    std::sort(per.begin(), per.end());
    return {per.front(), per[per.size() / 2]};
}

namespace {

// ---- F: the fill's AES work alone ------------------------------------------------------

constexpr std::size_t fillBlocks = scratchWords / 2;  // 131,072

#if defined(__x86_64__)
__attribute__((target("aes,sse2"))) std::uint64_t aesFloorAesNi(const Aes128& c) {
    __m128i k[11];
    for (int i = 0; i < 11; ++i) k[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(c.schedule.data() + 16 * i));
    __m128i acc = _mm_setzero_si128();
    for (std::size_t i = 0; i < fillBlocks; i += 8) {
        __m128i b[8];
        for (int j = 0; j < 8; ++j)
            b[j] = _mm_xor_si128(_mm_set_epi64x(7, static_cast<long long>(2 * i) + 2 * j), k[0]);
        for (int r = 1; r < 10; ++r)
            for (int j = 0; j < 8; ++j) b[j] = _mm_aesenc_si128(b[j], k[r]);
        for (int j = 0; j < 8; ++j) acc = _mm_xor_si128(acc, _mm_aesenclast_si128(b[j], k[10]));
    }
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc));
}

__attribute__((target("aes,vaes,avx2"))) std::uint64_t aesFloorVaes256(const Aes128& c) {
    __m256i k[11];
    for (int i = 0; i < 11; ++i)
        k[i] =
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.schedule.data() + 16 * i)));
    __m256i acc = _mm256_setzero_si256();
    const __m256i step = _mm256_set_epi64x(0, 4, 0, 4);
    __m256i ctr = _mm256_set_epi64x(7, 2, 7, 0);
    for (std::size_t i = 0; i < fillBlocks; i += 16) {
        __m256i b[8];
        for (int j = 0; j < 8; ++j) {
            b[j] = _mm256_xor_si256(ctr, k[0]);
            ctr = _mm256_add_epi64(ctr, step);
        }
        for (int r = 1; r < 10; ++r)
            for (int j = 0; j < 8; ++j) b[j] = _mm256_aesenc_epi128(b[j], k[r]);
        for (int j = 0; j < 8; ++j) acc = _mm256_xor_si256(acc, _mm256_aesenclast_epi128(b[j], k[10]));
    }
    return static_cast<std::uint64_t>(_mm256_extract_epi64(acc, 0) ^ _mm256_extract_epi64(acc, 2));
}

__attribute__((target("aes,vaes,avx512f"))) std::uint64_t aesFloorVaes512(const Aes128& c) {
    __m512i k[11];
    for (int i = 0; i < 11; ++i)
        k[i] = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_load_si128(
                                                        reinterpret_cast<const __m128i*>(c.schedule.data() + 16 * i)));
    __m512i acc = _mm512_setzero_si512();
    const __m512i step = _mm512_set_epi64(0, 8, 0, 8, 0, 8, 0, 8);
    __m512i ctr = _mm512_set_epi64(7, 6, 7, 4, 7, 2, 7, 0);
    for (std::size_t i = 0; i < fillBlocks; i += 32) {
        __m512i b[8];
        for (int j = 0; j < 8; ++j) {
            b[j] = _mm512_xor_si512(ctr, k[0]);
            ctr = _mm512_add_epi64(ctr, step);
        }
        for (int r = 1; r < 10; ++r)
            for (int j = 0; j < 8; ++j) b[j] = _mm512_aesenc_epi128(b[j], k[r]);
        for (int j = 0; j < 8; ++j) acc = _mm512_xor_si512(acc, _mm512_aesenclast_epi128(b[j], k[10]));
    }
    alignas(64) std::uint64_t lanes[8];
    _mm512_store_si512(lanes, acc);
    return lanes[0] ^ lanes[3] ^ lanes[7];
}
#endif

}  // namespace

Floor measureFloor() {
    Floor best{1e300, AesPath::Portable};
#if defined(__x86_64__)
    std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (AesPath p : availableAesPaths()) {
        if (p == AesPath::Portable) continue;
        Aes128 c;
        if (!aesSetKey(c, key, p)) continue;
        std::function<void()> fn;
        if (p == AesPath::AesNi) fn = [&] { sink = sink + aesFloorAesNi(c); };
        if (p == AesPath::Vaes256) fn = [&] { sink = sink + aesFloorVaes256(c); };
        if (p == AesPath::Vaes512) fn = [&] { sink = sink + aesFloorVaes512(c); };
        const Figure f = measure(fn);
        std::printf("  %-8s %8.1f us  (median %.1f)\n", std::string(aesPathName(p)).c_str(), f.best / 1e3,
                    f.median / 1e3);
        if (f.best < best.ns) best = {f.best, p};
    }
#endif
    if (best.ns == 1e300) {  // no x86 hardware path: the fill of the chosen path (armv8, portable) stands in
        auto vm = NewVM(DeriveParams(benchSeed), chosen);
        std::array<std::uint8_t, 32> s{};
        best = {measure([&] { core(*vm).fillScratch(s); }).best, chosen.aes};
    }
    return best;
}

void select(const Setup& s) {
    chosen.aes = s.aes;
    chosen.executor = s.exec;
}

std::string setupName(const Setup& s) {
    return std::string(aesPathName(s.aes)) + "+" + std::string(executorName(s.exec));
}

std::vector<std::uint8_t> headerFor(unsigned thread) {
    std::vector<std::uint8_t> h(124, 0x42);
    h[0] = static_cast<std::uint8_t>(thread);
    return h;
}

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

}  // namespace speed
