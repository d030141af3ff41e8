// The signals an operator sends. A clean stop on SIGTERM, SIGINT, SIGHUP or SIGQUIT (a
// service manager's stop, Ctrl-C, a closed terminal, Ctrl-\): the signals are blocked in
// every thread and taken by one thread of their own. On the first, the mining workers stop
// hashing at their next batch, the batches and submissions under way are given up to
// stopGrace to be answered, one line with the totals is logged and given up to 2 s more to
// be written, and the process ends by the same signal, so that its exit status is the one
// that signal gives. Logging never waits for the output (logger.h), so an output that is
// not being read delays the end by those 2 s at most. A second signal meanwhile ends the
// wait at once: the last line (naming the submissions left unanswered) is logged all the
// same, and the process ends by that second signal. SIGUSR1 logs one line with the totals so far and mining goes on;
// SIGUSR2 and SIGALRM are ignored. A signal that was ignored when the program started stays ignored.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "miner/state.h"

namespace qel {

inline constexpr std::chrono::seconds stopGrace{5};

// A stop sets the rig's StopRequested (state.h); the workers look at it between batches.

// Something a stop waits for, counted in `count` for as long as one of these lives:
//   a batch under way, which may find solutions (rig.InBatch): a worker counts itself in
//     before it looks at the stop flag, and out once the solutions the batch found have
//     their verdicts. A stop waits (up to stopGrace) until none is counted, so a solution
//     found in the batch that was running when the signal came is not lost;
//   solutions under way to the node (rig.Submitting): a worker counts itself in from the
//     first solution of a batch until their verdicts are in.
struct underWay {
    explicit underWay(std::atomic<std::int64_t>& count);
    ~underWay();
    underWay(const underWay&) = delete;
    underWay& operator=(const underWay&) = delete;
    std::atomic<std::int64_t>& Count;
};
// How many workers are in a batch now, and how many are submitting.
std::int64_t workersInBatch(const minerState& rig);
std::int64_t submittingWorkers(const minerState& rig);

// Blocks the stop signals and SIGUSR1 (those not ignored) in the calling thread, ignores
// SIGUSR2 and SIGALRM, and starts the thread that waits for them. Call it on the main thread before any other thread
// starts (but the log writer, which blocks every signal itself), so that every thread inherits the mask. The uptime of
// the last line counts from here. When that thread cannot be started, the signals are let through again and end the
// process at once, as without it.
void startStopWatch(minerState& rig);

// "1h02m03s", "4m05s" or "7s": a duration in whole seconds.
std::string uptimeText(std::chrono::nanoseconds uptime);

// The last line: "stopped by SIGTERM after 1h02m03s: 123 hashes, 4 shares, 1 blocks,
// 0 rejected, 3 stale, 0 duplicate, 0 failed", with the process's counters (the
// submissions the node called stale or a duplicate, and those that got no verdict),
// followed by ", 2 unanswered" when submissions were still out as the wait ended.
std::string stopLine(const minerState& rig, int signal, std::chrono::nanoseconds uptime, std::int64_t unanswered = 0);

// The line SIGUSR1 asks for: "totals after 1h02m03s: 123 hashes, 4 shares, 1 blocks,
// 0 rejected, 3 stale, 0 duplicate, 0 failed".
std::string totalsLine(const minerState& rig, std::chrono::nanoseconds uptime);

}  // namespace qel
