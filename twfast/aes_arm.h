// The ARMv8 AES path (AESE/AESMC of the crypto extension, AArch64 only): the pieces that
// aes.cpp dispatches to when a cipher is keyed for AesPath::Armv8. The functions exist
// only where TWFAST_ARMV8_AES is defined; aes.cpp asks aesPathSupported first.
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

// The 11 round keys of `key` into the first 176 bytes of c.schedule.
void armv8SetKey(Aes128& c, const std::uint8_t* key);
void armv8EncryptBlock(const Aes128& c, std::uint8_t* block);
// The counter fill of words from..to (to - from a multiple of armv8Chunk), folded into
// acc[i & 7]; with `chain`, a block of the chained stream per iteration (as the x86 wide
// loops do).
void armv8Fill(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to, std::uint64_t high,
               std::uint64_t* acc, AesChainJob* chain);
void armv8Chain(const Aes128& c, std::uint8_t* block, std::uint8_t* out, std::size_t blocks);
// The 64 dependent dataset reads of a pass for n lanes, every word computed (aesMixComputed).
void armv8MixComputed(const Aes128& dataset, std::uint64_t* const* r, std::size_t n, std::uint64_t rotSalt,
                      std::uint64_t loop);

}  // namespace twfast

#endif
