// The status report of the main thread: one line every interval with the hash rate, the
// block being mined and the counts of shares and blocks; in solo mode also a heartbeat.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qel {

inline constexpr std::chrono::seconds statusInterval{15};

// The rate is always the growth of hashCount divided by 15.0, whatever the interval.
inline constexpr double hashRateDivisor = 15.0;

// Sleeps `interval`, then reports; again and again. Runs forever unless `reports` bounds
// the number of reports. `mode` is the mode option: exactly "solo" sends a heartbeat after
// every report that has work, and waits for it.
void statusLoop(const std::string& mode, std::chrono::nanoseconds interval = statusInterval,
                std::optional<std::uint64_t> reports = std::nullopt);

}  // namespace qel
