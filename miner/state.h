// Process-wide state of the miner: the configuration written once by start-up before
// any other thread exists, the newest published job (a `work`, see replies.h), the three
// counters of the status line and the counters that only the monitoring reads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "miner/replies.h"

namespace qel {

// Written by start-up before any other thread starts; read without a lock afterwards.
extern std::string nodeURL;
extern std::string addr;
extern std::string worker;

// The backup nodes of TOV_QEL_BACKUP, in order; empty without it. Written by start-up
// before any other thread starts; read without a lock afterwards.
extern std::vector<std::string> backupURLs;
// The node that fetches go to: 0 for nodeURL, k for backupURLs[k - 1]. Changed only by
// the work poller; always 0 without backups.
extern std::atomic<std::size_t> nodeInUse;
// The base URL of node k in that numbering.
const std::string& nodeURLAt(std::size_t k);

// The outcomes of the latest exchanges with the node in use, fetches and submissions
// alike, for the poller's move to another node: at most recentExchanges, forgotten on a
// move.
inline constexpr unsigned recentExchanges = 8;
struct exchangeTally {
    unsigned failed = 0;  // of them, those that failed
    unsigned of = 0;      // exchanges remembered
};
// Records one exchange with the node of base URL `node`; ignored unless that is the node
// in use.
void noteExchange(const std::string& node, bool ok);
exchangeTally recentExchangeTally();
// Forgets them all: called by whoever changes nodeInUse, right after it.
void forgetExchanges();

// The newest published job, empty until the first one arrives. Written only by
// fetchWork; readers tell a new record from the old one by identity.
extern std::atomic<std::shared_ptr<const work>> current;

// Changed only by atomic increments.
extern std::atomic<std::uint64_t> hashCount;
extern std::atomic<std::uint64_t> shares;
extern std::atomic<std::uint64_t> blocks;

// Outcomes that the log keeps quiet about or that count nowhere else, each increased
// with one relaxed add where the outcome is decided; read only by the monitoring.
extern std::atomic<std::uint64_t> rejected;       // the node refused the submission
extern std::atomic<std::uint64_t> stale;          // the node called it stale
extern std::atomic<std::uint64_t> duplicate;      // the node called it a duplicate
extern std::atomic<std::uint64_t> submitFailed;   // no verdict came back
extern std::atomic<std::uint64_t> getworkOK;      // fetches that brought a job
extern std::atomic<std::uint64_t> getworkFailed;  // fetches that did not
// Wall clock, in nanoseconds since 1970, of the latest fetch that brought a job (0: none
// yet). Only shown: the wall clock may be stepped back, so nothing is judged by it.
extern std::atomic<std::int64_t> lastGetworkOK;
// Steady clock, in nanoseconds, of the latest fetch of each outcome (0: none yet): what
// tells which outcome came last.
extern std::atomic<std::int64_t> lastGetworkOKSteady;
extern std::atomic<std::int64_t> lastGetworkFailedSteady;
// Records one fetch's outcome in the getwork values above, at the current times.
void noteGetwork(bool ok);
// The same at the given wall and steady times (tests give times of their own).
void noteGetworkAt(bool ok, std::int64_t wallNanos, std::int64_t steadyNanos);
// Whether the latest fetch brought a job, from the steady times of the latest of each
// outcome (0: none yet).
bool nodeUp(std::int64_t okSteady, std::int64_t failedSteady);

// Wall clock, in nanoseconds since 1970, of the latest submission that the node took as
// a share or a block (0: none yet). Only shown, like lastGetworkOK.
extern std::atomic<std::int64_t> lastShareTime;
// Records an accepted share or block at the current wall time.
void noteAcceptedSolution();

// Moves of the poller to another node: each move on to the next node and each return to
// the main node.
extern std::atomic<std::uint64_t> nodeSwitches;

// The round-trip times of the submissions, whatever came of them, as a histogram: a
// submission falls in the first bucket whose bound (in nanoseconds) it does not exceed,
// or in the last bucket, past every bound. Each exchange makes one relaxed add to its
// bucket and one to the sum.
inline constexpr std::array<std::int64_t, 10> submitTimeBounds = {10'000'000,    25'000'000,    50'000'000,
                                                                  100'000'000,   250'000'000,   500'000'000,
                                                                  1'000'000'000, 2'500'000'000, 5'000'000'000,
                                                                  10'000'000'000};
extern std::array<std::atomic<std::uint64_t>, submitTimeBounds.size() + 1> submitTimeCounts;
extern std::atomic<std::uint64_t> submitTimeSum;  // nanoseconds
void noteSubmitTime(std::chrono::nanoseconds took);

// Hashes per mining worker, each counter on a cache line of its own so that workers
// never share one. Workers numbered beyond the table share its last slot.
struct alignas(64) workerCounter {
    std::atomic<std::uint64_t> hashes{0};
};
inline constexpr std::size_t workerCounterSlots = 1024;
extern workerCounter workerHashes[workerCounterSlots];
// The slot of worker `id`.
std::atomic<std::uint64_t>& workerHashCounter(std::uint64_t id);

}  // namespace qel
