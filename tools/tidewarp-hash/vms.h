// The VMs of one run of the hash tool, by seed bytes, so that a list of vectors builds
// one VM per seed; the datasets are shared through the engine's own cache.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "twfast/tidewarp.h"

namespace twhash {

class VMs {
public:
    // Every VM of the run hashes with these options.
    explicit VMs(const twfast::VMOptions& options) : options_(options) {}

    // The VM of `seed`; ends the tool (exitFailed) when no VM can be allocated.
    twfast::VM& forSeed(const std::vector<std::uint8_t>& seed);

private:
    static constexpr std::size_t maxVMs = 16;
    twfast::VMOptions options_;
    std::map<std::string, std::unique_ptr<twfast::VM>> vms_;
};

// The digest as 64 hex digits; ends the tool (exitFailed) when the dataset that the
// height needs cannot be allocated.
std::string hashOne(VMs& vms, const std::vector<std::uint8_t>& seed, const std::vector<std::uint8_t>& header,
                    std::uint64_t height);

}  // namespace twhash
