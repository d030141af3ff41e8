// The Tidewarp virtual machine: the working state of the hash for one seed on one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "twfast/options.h"
#include "twfast/params.h"

namespace twfast {

struct VMCore;

// Returned by Hash when it could not be computed: the dataset that the height needs
// could not be allocated. As a big-endian number it is the largest possible digest, so
// it meets no target below the maximum; the caller can also compare against it. The
// next call tries again.
inline constexpr Digest FailedDigest = [] {
    Digest d{};
    for (auto& b : d) b = 0xFF;
    return d;
}();

class VM {
public:
    VM(const VM&) = delete;
    VM& operator=(const VM&) = delete;
    ~VM();

    // The Tidewarp digest of `header` (any length) at `height`. Attaches the seed's
    // dataset on the first call at a height of DatasetHeight or more. Allocates nothing
    // after that.
    Digest Hash(std::span<const std::uint8_t> header, std::uint64_t height);

    // The options the VM was built with.
    const VMOptions& Options() const;

private:
    friend std::unique_ptr<VM> NewVM(std::shared_ptr<const Params> p, const VMOptions& options);
    // The seam of twfast/testing.h, for tests and benchmarks: not offered to miners.
    friend VMCore& core(VM& vm);  // NOLINT(readability-identifier-naming)
    VM();
    std::unique_ptr<VMCore> core_;
};

// Builds a VM for the given parameters: scratch, prog and taken allocated once and zero,
// no dataset. Returns an empty pointer when `p` is empty, the processor cannot run the AES
// path of `options`, or the buffers cannot be allocated.
std::unique_ptr<VM> NewVM(std::shared_ptr<const Params> p, const VMOptions& options = {});

// The digests of several headers at one height, on as many distinct VMs (one per header,
// all built from the same Params record): out[i] = vms[i]->Hash(headers[i], height). From
// DatasetHeight on, the VMs run their passes side by side, so that their dependent
// dataset reads wait on memory together instead of one after another; below it, or for
// VMs of different records, they hash one after the other. Each VM costs its own
// scratchpad: this trades memory per worker for hash rate where the dataset's latency
// bounds a single hash. At most MaxBatch VMs.
inline constexpr std::size_t MaxBatch = 16;
void HashBatch(std::span<VM* const> vms, std::span<const std::span<const std::uint8_t>> headers, std::uint64_t height,
               std::span<Digest> out);

}  // namespace twfast
