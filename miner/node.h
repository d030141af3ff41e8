// The node protocol client: the getwork and heartbeat exchanges and the work poller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "miner/error.h"
#include "miner/state.h"

namespace qel {

// The full getwork URL: the base URL of the node in use (nodeURL without backups) +
// "/getwork?addr=" + escaped addr [+ "&worker=" + escaped worker].
std::string getworkURL(const minerState& rig);

// Fetches the job of the node in use and publishes it through `current`, marked with that
// node's base URL, when its ID, Header or node differs from the current record. Returns
// the failure, or nothing on success.
std::optional<failure> fetchWork(minerState& rig);

// Polls for work every 3 seconds, forever; logs each failure.
[[noreturn]] void workLoop(minerState& rig);

// Failed polls in a row after which the poller moves on to the next node, when there are
// backups: nodeURL, BackupURLs[0], ..., and round again to nodeURL.
inline constexpr std::uint64_t failoverAfter = 5;
// Of the last recentExchanges exchanges with the node in use (fetches and submissions,
// state.h), failed ones after which the poller moves on as well.
inline constexpr unsigned failoverOfRecent = 5;
// How often the poller asks nodeURL for work while it is on a backup.
inline constexpr std::chrono::minutes mainNodeCheck{1};
// How long the poll that starts that look waits for it before it polls the backup: well under the
// interval, so that a main node that hangs never holds the backup's polls up. A look
// that has not answered by then is taken at a later poll.
inline constexpr std::chrono::seconds lookWait{1};

// The poller's loop with its interval and number of polls given: sleep, fetch, log a
// failure; `polls` times. workLoop is this with 3 seconds, forever. With backups, a poll
// on a backup is preceded, once every `mainCheck`, by a fetch from nodeURL on a thread of
// its own (waited for up to lookWait) that brings the poller back there when it hands
// out a job; the poller moves on to the next node after failoverAfter failed polls in a
// row, or when failoverOfRecent of the latest exchanges with the node failed; and a move
// to another node is followed by a poll of that node at once (counted among the
// `polls`). Each move is logged. A look still under way at the end is waited for.
void workLoopFor(minerState& rig, std::chrono::nanoseconds interval, std::uint64_t polls,
                 std::chrono::nanoseconds mainCheck = mainNodeCheck);

// Sends the solo heartbeat to the node in use; every failure is silent.
void sendSoloHeartbeat(const minerState& rig, double hashrate);

}  // namespace qel
