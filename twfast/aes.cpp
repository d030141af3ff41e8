// AES-128 for the engine, whatever the path: each call goes to the row of the cipher's
// path (aes_path.h), and the pieces that are the same for every path are here.
#include "twfast/aes.h"

#include <algorithm>

#include "twfast/aes_path.h"
#include "twfast/bytes.h"
#include "twfast/isa.h"

namespace twfast {

// Falls back to the portable row when `path` holds a value that no case names, so a caller always
// gets a row it can read.
const AesPathRow& aesPathRow(AesPath path) {
    switch (path) {
        case AesPath::Portable: return portableAesRow;
        case AesPath::AesNi: return aesniAesRow;
        case AesPath::Vaes256: return vaes256AesRow;
        case AesPath::Vaes512: return vaes512AesRow;
        case AesPath::Armv8: return armv8AesRow;
    }
    return portableAesRow;
}

namespace {

// Words from..to of a fill, block by block (the parts the wide loops leave over).
void fillBlocks(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to, std::uint64_t high,
                std::uint64_t* acc) {
    // Stops at i + 1 < to, so an odd last word is left alone. The counter block is LE64(i) ||
    // LE64(high), as in aesFillCounter: for from = 6 and to = 16 it encrypts blocks for words 6,
    // 8, 10, 12 and 14.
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
        // Folds word i into lane i & 7 whether or not the words are stored, the same layout the
        // wide loops use.
        acc[i & 7] ^= lo;
        acc[(i + 1) & 7] ^= hi;
    }
}

// The reads with one encryption call per word, and no stream beside them: a path
// without reads of its own.
void mixComputedGeneric(const Aes128& dataset, std::uint64_t* const* r, std::size_t n, std::uint64_t rotSalt,
                        std::uint64_t loop) {
    std::uint64_t addr[16];
    // The start address of each lane is its word 1 XOR the salt, masked. `addr` holds 16 entries,
    // so n must be at most 16.
    for (std::size_t i = 0; i < n; ++i) addr[i] = (r[i][1] ^ rotSalt) & datasetMask;
    for (int j = 0; j < datasetReadsPerLoop; ++j)
        for (std::size_t i = 0; i < n; ++i) {
            // Encrypts one block per read, and returns the low or high half of it by the parity of
            // the word index.
            const std::uint64_t v = aesDatasetWord(dataset, addr[i] >> 3);
            r[i][j & 15] ^= v;
            // The next address comes from the value just read, so each lane's reads are serial.
            // The lanes sit in the inner loop so their encryptions can overlap.
            addr[i] = (v + r[i][(j + 1) & 15] + loop) & datasetMask;
        }
}

}  // namespace

bool aesPathSupported(AesPath path) { return aesPathRow(path).supported(); }

bool aesSetKey(Aes128& c, const std::uint8_t* key, AesPath path) {
    const AesPathRow& row = aesPathRow(path);
    // `c.path` is set only after the row's setKey succeeds, so a failed call does not change which
    // path a cipher claims.
    if (!row.supported() || !row.setKey(c, key)) return false;
    c.path = path;
    return true;
}

void aesEncryptBlock(const Aes128& c, std::uint8_t* block) { aesPathRow(c.path).encryptBlock(c, block); }

void aesFillRange(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to, std::uint64_t high,
                  std::uint64_t* fold, AesChainJob* chain) {
    const AesPathRow& row = aesPathRow(c.path);
    const std::size_t chunk = row.wideChunk;
    // A chain whose cipher is on another path is finished here, because the wide loops load the
    // chain's round keys in their own layout.
    if (chain && (chain->blocks == 0 || chunk == 0 || chain->cipher->path != c.path)) {
        // Nothing to interleave with, or no wide loop to carry it: the stream on its own.
        aesFinishChain(*chain);
        chain = nullptr;
    }
    // With no wide loop, for example on the portable path, the row's fill takes the whole even
    // range at once.
    if (chunk == 0) return row.fill(c, out, from, to, high, fold, nullptr);
    // For chunk = 16, from = 6 and to = 50: head = 16 and bulk = 16 + 2·16 = 48, so blocks 6..16,
    // wide 16..48, blocks 48..50.
    const std::size_t head = std::min(to, (from + chunk - 1) / chunk * chunk);
    const std::size_t bulk = head + (to - head) / chunk * chunk;
    fillBlocks(c, out, from, head, high, fold);
    // Only the wide middle carries the chain; whatever it has not produced stays in `chain` for
    // the caller.
    if (bulk > head) row.fill(c, out, head, bulk, high, fold, chain);
    fillBlocks(c, out, bulk, to, high, fold);
}

void aesFinishChain(AesChainJob& job) {
    aesChain(*job.cipher, job.block, job.out, job.blocks);
    // The output pointer moves past the blocks just made, and blocks goes to 0, so a second call
    // makes nothing more.
    job.out += 16 * job.blocks;
    job.blocks = 0;
}

void aesFillCounter(const Aes128& c, std::uint64_t* out, std::size_t words, std::uint64_t high, std::uint64_t* fold) {
    std::uint64_t acc[8] = {};
    // aesFillRange XORs into its fold, so a zeroed local accumulator is used. `fold` is then
    // overwritten, not XORed, and only when it was asked for.
    aesFillRange(c, out, 0, words, high, acc);
    if (fold)
        for (int j = 0; j < 8; ++j) fold[j] = acc[j];
}

void aesChain(const Aes128& c, std::uint8_t* block, std::uint8_t* out, std::size_t blocks) {
    aesPathRow(c.path).chain(c, block, out, blocks);
}

void aesFillBlock(const Aes128& c, std::size_t b, std::uint64_t high, std::uint64_t* out) {
    std::uint8_t block[16];
    // Block b covers words 2b and 2b + 1, so its counter is the word index 2b.
    store64le(block, 2 * static_cast<std::uint64_t>(b));
    store64le(block + 8, high);
    aesEncryptBlock(c, block);
    out[0] = load64le(block);
    out[1] = load64le(block + 8);
}

std::uint64_t aesDatasetWord(const Aes128& dataset, std::uint64_t w) {
    std::uint8_t block[16] = {};
    // Both words of a pair share one block: w = 5 encrypts LE64(4) and returns bytes 8..15.
    store64le(block, w & ~std::uint64_t{1});
    aesEncryptBlock(dataset, block);
    return load64le(block + 8 * (w & 1));
}

void aesMixComputed(const Aes128& dataset, std::uint64_t* const* r, std::size_t n, std::uint64_t rotSalt,
                    std::uint64_t loop, FillStream* const* streams) {
    const AesPathRow& row = aesPathRow(dataset.path);
    if (row.mixComputed) return row.mixComputed(dataset, r, n, rotSalt, loop, streams);
    // The generic reads take no streams, so any streams passed in are left where they were.
    mixComputedGeneric(dataset, r, n, rotSalt, loop);
}

void aesFinishStream(FillStream& s) {
    // With no output only the fold is made; next is then set to end even if the range was empty.
    if (s.next < s.end) aesFillRange(*s.cipher, nullptr, s.next, s.end, s.high, s.fold);
    s.next = s.end;
}

void aesStreamStep(FillStream& s) {
    // A chunk of at least 2 lets the portable path, whose wideChunk is 0, still advance a block
    // per step. With chunk 32, next = 0 and end = 40, the steps make 0..32 and then 32..40.
    const std::size_t chunk = std::max<std::size_t>(aesPathRow(s.cipher->path).wideChunk, 2);
    const std::size_t to = std::min(s.end, s.next + chunk);
    if (s.next < to) aesFillRange(*s.cipher, nullptr, s.next, to, s.high, s.fold);
    s.next = to;
}

}  // namespace twfast
