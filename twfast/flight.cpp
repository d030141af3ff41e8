// Hashes in flight (stub: lock-step batches until the scheduler lands).
#include "twfast/flight.h"

#include <algorithm>

#include "twfast/core.h"
#include "twfast/share.h"

namespace twfast {

struct FlightLanes {
    std::array<VM*, maxBatch> vms{};
    std::size_t width = 0;
    std::array<std::array<std::uint8_t, HeaderLen>, maxBatch> headers{};
    std::uint64_t height = 0;
    NonceRun run;
};

Flight::Flight() : lanes(std::make_unique<FlightLanes>()) {}
Flight::~Flight() = default;
Flight::Flight(Flight&&) noexcept = default;
Flight& Flight::operator=(Flight&&) noexcept = default;

bool FlightBegin(Flight& flight, std::span<VM* const> vms, std::span<const std::uint8_t> header, std::uint64_t height,
                 NonceRun run) {
    FlightLanes& f = *flight.lanes;
    if (vms.empty() || vms.size() > maxBatch || header.size() != HeaderLen) return false;
    for (std::size_t i = 0; i < vms.size(); ++i) {
        if (!vms[i] || core(*vms[i]).params != core(*vms[0]).params) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (vms[j] == vms[i]) return false;
    }
    if (height >= DatasetHeight)
        for (VM* vm : vms)
            if (!core(*vm).attachDataset()) return false;
    f.width = vms.size();
    for (std::size_t i = 0; i < f.width; ++i) {
        f.vms[i] = vms[i];
        std::copy(header.begin(), header.end(), f.headers[i].begin());
    }
    f.height = height;
    f.run = run;
    return true;
}

void FlightRun(Flight& flight, std::span<Hashed> out) {
    FlightLanes& f = *flight.lanes;
    for (std::size_t done = 0; done < out.size();) {
        const std::size_t n = std::min(f.width, out.size() - done);
        std::array<std::span<const std::uint8_t>, maxBatch> spans;
        std::array<Digest, maxBatch> digests;
        for (std::size_t k = 0; k < n; ++k) {
            out[done + k].nonce = f.run.base | ((f.run.counter + k) & f.run.mask);
            SetNonce(f.headers[k], out[done + k].nonce);
            spans[k] = f.headers[k];
        }
        HashBatch(std::span(f.vms.data(), n), std::span(spans.data(), n), f.height, std::span(digests.data(), n));
        for (std::size_t k = 0; k < n; ++k) out[done + k].digest = digests[k];
        f.run.counter += n;
        done += n;
    }
}

}  // namespace twfast
