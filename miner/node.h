// The node protocol client: the getwork and heartbeat exchanges and the work poller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "miner/error.h"

namespace qel {

// The full getwork URL: nodeURL + "/getwork?addr=" + escaped addr [+ "&worker=" + escaped worker].
std::string getworkURL();

// Fetches the node's job and publishes it through `current` when its ID or Header differs
// from the current record. Returns the failure, or nothing on success.
std::optional<failure> fetchWork();

// Polls for work every 3 seconds, forever; logs each failure.
[[noreturn]] void workLoop();

// The poller's loop with its interval and number of polls given: sleep, fetch, log a
// failure; `polls` times. workLoop is this with 3 seconds, forever.
void workLoopFor(std::chrono::nanoseconds interval, std::uint64_t polls);

// Sends the solo heartbeat; every failure is silent.
void sendSoloHeartbeat(double hashrate);

}  // namespace qel
