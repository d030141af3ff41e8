#include "twfast/sha256.h"

// The low-level SHA-256 interface works on a stack context and never allocates, unlike
// EVP_MD_CTX_new; OpenSSL 3 marks it deprecated, so the warning is silenced here only.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace twfast {

Digest sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, a.data(), a.size());
    if (!b.empty()) SHA256_Update(&ctx, b.data(), b.size());
    Digest out;
    SHA256_Final(out.data(), &ctx);
    return out;
}

}  // namespace twfast
