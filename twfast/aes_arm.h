// The ARMv8 AES path (AESE/AESMC of the crypto extension, AArch64 only); its row is
// armv8AesRow (aes_path.h), which says it is not supported where the build does not carry
// the path (TWFAST_ARMV8_AES undefined).
//
// AESE is AddRoundKey, ShiftRows and SubBytes; AESMC is MixColumns. FIPS 197's
// AddRoundKey(k0), nine rounds of SubBytes, ShiftRows, MixColumns and AddRoundKey(ki),
// and a last round without MixColumns are therefore AESE(k0), AESMC, ..., AESE(k8),
// AESMC, AESE(k9) and an XOR with k10: the same 11 round keys as the x86 paths, in the
// same byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "twfast/aes.h"

#if defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define TWFAST_ARMV8_AES 1

namespace twfast {

// Words per iteration of armv8Fill's loop: 8 blocks in flight.
inline constexpr std::size_t armv8Chunk = 16;

}  // namespace twfast

#endif
