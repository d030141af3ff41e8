// The status report of the main thread: one line every interval with the hash rate, the
// block being mined and the counts of shares and blocks; in solo mode also a heartbeat.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "miner/state.h"

namespace qel {

inline constexpr std::chrono::seconds statusInterval{15};

// The rate is always the growth of hashCount divided by 15.0, whatever the interval.
inline constexpr double hashRateDivisor = 15.0;

// Where the status loop takes its time from: the steady clock, unless a test gives its own.
struct statusClock {
    std::function<std::chrono::steady_clock::time_point()> Now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::steady_clock::time_point)> SleepUntil =
        [](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); };
};

// Reports one interval after it begins, and then one interval after each report began:
// the time a report takes (a slow heartbeat) comes out of the wait for the next one, so
// that the growth of hashCount between two reports is that of one interval. Runs forever
// unless `reports` bounds the number of reports. `mode` is the mode option: exactly "solo"
// sends a heartbeat after every report that has work, and waits for it. A report that
// fails (for want of memory) is logged and the loop goes on.
void statusLoop(minerState& rig, const std::string& mode, std::chrono::nanoseconds interval = statusInterval,
                std::optional<std::uint64_t> reports = std::nullopt, const statusClock& clock = {});

}  // namespace qel
