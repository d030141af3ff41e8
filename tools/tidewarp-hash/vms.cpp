/*
 * Keeps one VM per distinct seed, keyed by the seed bytes as a string, and hashes headers through
 * them.
 */
#include "vms.h"

#include "common/hex.h"
#include "text.h"

namespace twhash {

twfast::VM& VMs::forSeed(const std::vector<std::uint8_t>& seed) {
    const std::string key(seed.begin(), seed.end());
    if (auto it = vms_.find(key); it != vms_.end()) return *it->second;
    // Reaching 16 VMs drops the whole map, so the seventeenth distinct seed starts from an empty
    // cache.
    if (vms_.size() >= maxVMs) vms_.clear();
    auto vm = twfast::NewVM(twfast::DeriveParams(seed), options_);
    if (!vm) fail(exitFailed, "out of memory");
    return *vms_.emplace(key, std::move(vm)).first->second;
}

std::string hashOne(VMs& vms, const std::vector<std::uint8_t>& seed, const std::vector<std::uint8_t>& header,
                    std::uint64_t height) {
    const twfast::Digest d = vms.forSeed(seed).Hash(header, height);
    if (d == twfast::FailedDigest) fail(exitFailed, "out of memory for the dataset");
    return qel::encodeHex(d);
}

}  // namespace twhash
