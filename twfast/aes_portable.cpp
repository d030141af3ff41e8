// The portable path: OpenSSL's EVP cipher (AES-128, ECB, no padding), which brings its
// own code for every processor it knows; batches of blocks per call in the fill.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "twfast/aes_path.h"
#include "twfast/bytes.h"

namespace twfast {

void EvpContextFree::operator()(evp_cipher_ctx_st* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

namespace {

// Blocks per call of the cipher in a fill: 1 KiB of counters written, encrypted in place
// and folded while they are still in the cache.
constexpr std::size_t portableBatch = 64;

// A new context for AES-128 in ECB mode without padding (its key comes later), or empty.
std::unique_ptr<evp_cipher_ctx_st, EvpContextFree> newPortableContext() {
    std::unique_ptr<evp_cipher_ctx_st, EvpContextFree> ctx(EVP_CIPHER_CTX_new());
    if (ctx && EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_ecb(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1)
        return ctx;
    return nullptr;
}

bool portableSetKey(Aes128& c, const std::uint8_t* key) {
    auto fresh = c.evp ? nullptr : newPortableContext();
    evp_cipher_ctx_st* ctx = c.evp ? c.evp.get() : fresh.get();
    if (!ctx || EVP_EncryptInit_ex2(ctx, nullptr, key, nullptr, nullptr) != 1) return false;
    if (fresh) c.evp = std::move(fresh);
    return true;
}

// n whole blocks in place. A keyed ECB context without padding encrypts whole blocks and
// cannot fail.
void portableEncrypt(const Aes128& c, std::uint8_t* bytes, std::size_t blocks) {
    int len = 0;
    EVP_EncryptUpdate(c.evp.get(), bytes, &len, bytes, static_cast<int>(16 * blocks));
}

// The counter blocks are written into the output words themselves and encrypted there.
// Without `out` (only the fold), the blocks go through a buffer of the call's own.
void portableFill(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to, std::uint64_t high,
                  std::uint64_t* acc) {
    std::uint64_t own[2 * portableBatch];
    for (std::size_t i = from; i + 1 < to;) {
        const std::size_t blocks = std::min(portableBatch, (to - i) / 2);
        std::uint64_t* const words = out ? out + i : own;
        auto* bytes = reinterpret_cast<std::uint8_t*>(words);
        for (std::size_t j = 0; j < blocks; ++j) {
            store64le(bytes + 16 * j, i + 2 * j);
            store64le(bytes + 16 * j + 8, high);
        }
        portableEncrypt(c, bytes, blocks);
        for (std::size_t k = 0; k < 2 * blocks; ++k) {
            words[k] = load64le(reinterpret_cast<const std::uint8_t*>(words + k));
            acc[(i + k) & 7] ^= words[k];
        }
        i += 2 * blocks;
    }
}

void portableChain(const Aes128& c, std::uint8_t* block, std::uint8_t* out, std::size_t blocks) {
    for (std::size_t j = 0; j < blocks; ++j) {
        std::uint8_t* o = out + 16 * j;
        std::memcpy(o, block, 16);
        portableEncrypt(c, o, 1);
        std::memcpy(block, o, 16);
        store64le(block, load64le(o) + 1);
    }
}

void encryptBlock(const Aes128& c, std::uint8_t* block) { portableEncrypt(c, block, 1); }

// The fill takes any even range; the chained stream is made before it (see aesFillRange).
void fill(const Aes128& c, std::uint64_t* out, std::size_t from, std::size_t to, std::uint64_t high,
          std::uint64_t* fold, AesChainJob*) {
    portableFill(c, out, from, to, high, fold);
}

bool always() { return true; }

}  // namespace

const AesPathRow portableAesRow = {"portable", always, portableSetKey, encryptBlock, portableChain,
                                   0,          fill,   nullptr,        false};

}  // namespace twfast
