// Hash rates over sliding windows. The monitoring thread samples the hash counters (the
// total and one per worker) about once a second; a rate over a window is the growth of a
// counter since the newest sample at least that old, divided by the time between them.
// Two rings keep the samples: a fine one (every second, a minute and a bit) and a coarse
// one (every 10 seconds, a quarter of an hour and a bit), so that memory stays small even
// with a thousand workers. Until a window has passed since the first sample, the rate
// covers the time since the first sample.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

namespace qel {

using steadyTime = std::chrono::steady_clock::time_point;

// The windows reported, and their names in labels and JSON keys.
struct rateWindow {
    std::chrono::seconds Length;
    std::string_view Name;
};
inline constexpr std::array<rateWindow, 3> rateWindows{
    {{std::chrono::seconds(15), "15s"}, {std::chrono::seconds(60), "1m"}, {std::chrono::seconds(900), "15m"}}};

struct rateSample {
    steadyTime At;
    std::vector<std::uint64_t> Counts;
};

struct rateRing {
    std::chrono::seconds Step;  // least time between two samples kept
    std::size_t Capacity;
    std::deque<rateSample> Samples;  // oldest first
};

struct rateSampler {
    rateRing Fine{std::chrono::seconds(1), 62, {}};
    rateRing Coarse{std::chrono::seconds(10), 92, {}};
};

// Records the counters as read at `now`; each ring keeps the sample when its step has
// passed since its newest one.
void addSample(rateSampler& s, steadyTime now, const std::vector<std::uint64_t>& counts);

// Per counter, its growth per second over `window` up to `now`, where `counts` were
// read. Zero for every counter when there is no earlier sample; a counter without an
// earlier value (a longer vector than the samples') counts from zero.
std::vector<double> ratesOver(const rateSampler& s, steadyTime now, const std::vector<std::uint64_t>& counts,
                              std::chrono::seconds window);

}  // namespace qel
