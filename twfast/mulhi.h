// The high 64 bits of the unsigned 128-bit product of two 64-bit words (opIMULH), with
// the compiler's 128-bit integers where it has them and from 32-bit halves where it does
// not (32-bit targets).
#pragma once

#include <cstdint>

namespace twfast {

// From four 32 × 32-bit products; what mulhi64 is without 128-bit integers (offered
// everywhere, so that the tests compare it with them).
inline std::uint64_t mulhi64Halves(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t aLo = a & 0xFFFFFFFFu, aHi = a >> 32, bLo = b & 0xFFFFFFFFu, bHi = b >> 32;
    const std::uint64_t lolo = aLo * bLo, hilo = aHi * bLo, lohi = aLo * bHi, hihi = aHi * bHi;
    // The middle column: the two cross products' low halves and the carry out of lolo.
    const std::uint64_t mid = (lolo >> 32) + (hilo & 0xFFFFFFFFu) + (lohi & 0xFFFFFFFFu);
    return hihi + (hilo >> 32) + (lohi >> 32) + (mid >> 32);
}

inline std::uint64_t mulhi64(std::uint64_t a, std::uint64_t b) {
#ifdef __SIZEOF_INT128__
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
#else
    return mulhi64Halves(a, b);
#endif
}

}  // namespace twfast
