// AES-128 encryption for the engine: AES-NI, VAES on 256- or 512-bit registers, the ARMv8
// crypto extension, and a portable path (OpenSSL's EVP cipher, which brings its own code
// for every processor it knows) for the rest. A cipher is keyed for one path and
// remembers it, so ciphers of different paths never mix key schedule formats.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "twfast/options.h"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace twfast {

struct EvpContextFree {
    void operator()(evp_cipher_ctx_st* ctx) const noexcept;
};

// One AES-128 cipher. The hardware paths keep the 11 round keys in the first 176 bytes of
// the schedule; the portable path keeps an OpenSSL context (ECB, no padding), made by the
// first aesSetKey and keyed again, without allocating, by every later one. So a cipher
// that is keyed anew for every hash is made once and kept.
struct Aes128 {
    AesPath path = AesPath::Portable;
    alignas(64) std::array<std::uint8_t, 256> schedule{};
    std::unique_ptr<evp_cipher_ctx_st, EvpContextFree> evp;
};

// Whether this processor runs `path`.
bool aesPathSupported(AesPath path);

// Keys `c` with a 16-byte key for `path`; false (and `c` untouched) when the processor
// cannot run it or the portable path's context cannot be had.
bool aesSetKey(Aes128& c, const std::uint8_t* key, AesPath path);

// Encrypts one 16-byte block in place.
void aesEncryptBlock(const Aes128& c, std::uint8_t* block);

// Counter fill: for every even i < words, out[i] and out[i + 1] become the two
// little-endian halves of the encryption of the block LE64(i) || LE64(high).
// `words` must be even. With `fold`, also sets fold[j] to the XOR of out[8m + j] over
// every m (words must then be a multiple of 8), at the cost of a few XORs beside the
// cipher's work instead of a second pass over the output.
void aesFillCounter(const Aes128& c, std::uint64_t* out, std::size_t words, std::uint64_t high,
                    std::uint64_t* fold = nullptr);

// A chained stream (as aesChain makes it) to be produced alongside a fill. The fill
// advances it as it goes and leaves `block`, `out` and `blocks` where it stopped (0
// blocks left once done).
struct AesChainJob {
    const Aes128* cipher = nullptr;
    std::uint8_t* block = nullptr;  // the next input, 16 bytes
    std::uint8_t* out = nullptr;    // where the next output goes
    std::size_t blocks = 0;         // outputs still to make
};

// Counter fill of the words from..to (both even) of `out`, the counter being the word
// index: the words written are those aesFillCounter writes at the same places. Each
// word written is also XORed into fold[i & 7]. With `chain`, the chained stream
// advances too, a block per iteration of the fill's wide loop (on the portable path all
// of it, before the fill); what is left of it is the caller's, see aesFinishChain.
void aesFillRange(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to, std::uint64_t high,
                  std::uint64_t* fold, AesChainJob* chain = nullptr);
// Makes what is left of a chained stream.
void aesFinishChain(AesChainJob& job);

// The fold of a counter fill still to be made, a few blocks at a time between other work,
// with nothing stored (a hash whose scratchpad is made on demand): the words next..end
// (both even) of the fill of `cipher` under `high`, each XORed into fold[i & 7].
struct FillStream {
    const Aes128* cipher = nullptr;
    std::uint64_t high = 0;
    std::size_t next = 0, end = 0;
    std::uint64_t* fold = nullptr;
};

// Words 2b and 2b + 1 of a counter fill (aesFillCounter's block b) into out[0..1].
void aesFillBlock(const Aes128& c, std::size_t b, std::uint64_t high, std::uint64_t* out);

// Word w of the dataset of the key `dataset` is keyed with: the low (w even) or the high
// half of the encryption of LE64(w AND NOT 1) followed by eight zero bytes.
std::uint64_t aesDatasetWord(const Aes128& dataset, std::uint64_t w);

// The 64 dependent dataset reads of a pass (as mixLanes makes them) for n (at most 16)
// lanes side by side, each word computed under `dataset` instead of read. With `streams`
// (one per lane: the lane's own fill made on demand), one wide iteration of a stream's
// fill follows each read, on one or two lanes, where the
// reads' chains of dependent encryptions leave the AES units idle; a stream comes out of
// it advanced.
void aesMixComputed(const Aes128& dataset, std::uint64_t* const* r, std::size_t n, std::uint64_t rotSalt,
                    std::uint64_t loop, FillStream* const* streams);

// Makes what is left of a stream, with the path's wide loop.
void aesFinishStream(FillStream& s);

// Chained stream: `blocks` times, encrypt `block` into the next 16 bytes of `out`, then
// make the next input from that output with its low 64 bits (little-endian) plus one
// and its high 64 bits unchanged. `block` is left holding the next input, so a long
// stream may be produced in pieces.
void aesChain(const Aes128& c, std::uint8_t* block, std::uint8_t* out, std::size_t blocks);

}  // namespace twfast
