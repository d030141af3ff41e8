// The engine's AES paths, one row each: everything the rest of the engine asks of a path,
// so that aes.cpp dispatches through the row of a cipher's path and no other file knows
// the paths by hand. Each row lives in a file of its own: aes_portable.cpp, aes_aesni.cpp,
// aes_vaes256.cpp, aes_vaes512.cpp and aes_arm.cpp. A row whose code the build cannot
// carry (another processor family) is there too, and says it is not supported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "twfast/aes.h"
#include "twfast/options.h"

namespace twfast {

struct AesPathRow {
    const char* name;  // as AesPathName gives it
    bool (*supported)();
    // Keys `c` (false when its context cannot be had); encrypts one block in place; makes
    // a chained stream (aesChain).
    bool (*setKey)(Aes128& c, const std::uint8_t* key);
    void (*encryptBlock)(const Aes128& c, std::uint8_t* block);
    void (*chain)(const Aes128& c, std::uint8_t* block, std::uint8_t* out, std::size_t blocks);
    // The path's fill loop over words from..to: whole chunks of `wideChunk` words from a
    // multiple of one, or any even range where wideChunk is 0 (the chained stream is then
    // made before it). Without `out`, only the fold (fold[i & 7] ^= word i).
    std::size_t wideChunk;
    void (*fill)(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to, std::uint64_t high,
                 std::uint64_t* fold, AesChainJob* chain);
    // The computed dataset reads of a pass (aesMixComputed), or empty: a call of the
    // cipher per word then, which costs more than reading a stored dataset.
    void (*mixComputed)(const Aes128& dataset, std::uint64_t* const* r, std::size_t n, std::uint64_t rotSalt,
                        std::uint64_t loop, FillStream* const* streams);
    // Whether the schedule holds the 11 round keys in its first 176 bytes, as the compiled
    // code takes them.
    bool roundKeys;
};

extern const AesPathRow portableAesRow, aesniAesRow, vaes256AesRow, vaes512AesRow, armv8AesRow;

// The row of `path`.
const AesPathRow& aesPathRow(AesPath path);

// One step of a fill made between the reads of a mixComputed: one iteration of the path's
// fill loop, or what is left of the fill when less.
void aesStreamStep(FillStream& s);

// A row that the build does not carry.
inline bool aesPathAbsent() { return false; }

}  // namespace twfast
