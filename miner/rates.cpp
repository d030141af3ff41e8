#include "miner/rates.h"

namespace qel {

namespace {

void keep(rateRing& ring, steadyTime now, const std::vector<std::uint64_t>& counts) {
    if (!ring.Samples.empty() && now - ring.Samples.back().At < ring.Step) return;
    ring.Samples.push_back({now, counts});
    while (ring.Samples.size() > ring.Capacity) ring.Samples.pop_front();
}

// The newest sample at least `window` old, or the oldest one when none is that old.
const rateSample* baseline(const rateRing& ring, steadyTime now, std::chrono::seconds window) {
    const rateSample* found = nullptr;
    for (const rateSample& s : ring.Samples) {
        if (now - s.At < window) break;
        found = &s;
    }
    if (!found && !ring.Samples.empty()) found = &ring.Samples.front();
    return found;
}

}  // namespace

void addSample(rateSampler& s, steadyTime now, const std::vector<std::uint64_t>& counts) {
    keep(s.Fine, now, counts);
    keep(s.Coarse, now, counts);
}

std::vector<double> ratesOver(const rateSampler& s, steadyTime now, const std::vector<std::uint64_t>& counts,
                              std::chrono::seconds window) {
    std::vector<double> rates(counts.size(), 0.0);
    // The fine ring serves every window it spans; the coarse one the longer ones.
    const rateRing& fine = s.Fine;
    const bool fineSpans = window <= fine.Step * static_cast<long>(fine.Capacity - 2);
    const rateSample* base = baseline(fineSpans ? fine : s.Coarse, now, window);
    if (!base) return rates;
    const double seconds = std::chrono::duration<double>(now - base->At).count();
    if (seconds <= 0) return rates;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const std::uint64_t then = i < base->Counts.size() ? base->Counts[i] : 0;
        rates[i] = counts[i] >= then ? static_cast<double>(counts[i] - then) / seconds : 0.0;
    }
    return rates;
}

}  // namespace qel
