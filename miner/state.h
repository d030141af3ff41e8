// The state of one miner process, gathered in one record: the configuration written once
// by start-up before any other thread exists, the node list and the move between its
// nodes, the newest published job (a `work`, see replies.h), the three counters of the
// status line, the counters that only the monitoring reads, the width of the hashes in
// flight, and the workers' and the stop's bookkeeping.
//
// `main` makes the one instance before any thread starts and hands it to the poller, the
// workers, `submit`, the status loop, the stop and the monitoring, each of which takes it
// by reference; it lives until the process ends. Tests make instances of their own.
// Apart from the configuration, every field is an atomic or is reached through the
// functions below, so that any thread may read and change it without a lock of its own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "miner/replies.h"
#include "miner/width.h"

namespace qel {

// The outcomes of the latest exchanges with the node in use, fetches and submissions
// alike, for the poller's move to another node: at most recentExchanges, forgotten on a
// move.
inline constexpr unsigned recentExchanges = 8;
struct exchangeTally {
    unsigned Failed = 0;  // of them, those that failed
    unsigned Of = 0;      // exchanges remembered
};
// The latest outcomes, newest in bit 0, a set bit a failure.
struct exchangeRecord {
    std::mutex Mu;
    std::uint32_t FailedBits = 0;
    unsigned Count = 0;
};

// The round-trip times of the submissions, whatever came of them, as a histogram: a
// submission falls in the first bucket whose bound (in nanoseconds) it does not exceed,
// or in the last bucket, past every bound. Each exchange makes one relaxed add to its
// bucket and one to the sum.
inline constexpr std::array<std::int64_t, 10> submitTimeBounds = {10'000'000,    25'000'000,    50'000'000,
                                                                  100'000'000,   250'000'000,   500'000'000,
                                                                  1'000'000'000, 2'500'000'000, 5'000'000'000,
                                                                  10'000'000'000};

// Hashes per mining worker, each counter on a cache line of its own so that workers
// never share one. Workers numbered beyond the table share its last slot.
struct alignas(64) workerCounter {
    std::atomic<std::uint64_t> Hashes{0};
};
inline constexpr std::size_t workerCounterSlots = 1024;

struct minerState {
    // Written by start-up before any other thread starts; read without a lock afterwards.
    std::string nodeURL;
    std::string addr;
    std::string worker;
    // The backup nodes of TOV_QEL_BACKUP, in order; empty without it.
    std::vector<std::string> BackupURLs;

    // The node that fetches go to: 0 for nodeURL, k for BackupURLs[k - 1]. Changed only by
    // the work poller; always 0 without backups.
    std::atomic<std::size_t> NodeInUse{0};
    exchangeRecord Exchanges;  // through noteExchange and the functions beside it
    // Numbers the getwork requests in the order they are sent.
    std::atomic<std::uint64_t> RequestsSent{0};

    // The newest published job, empty until the first one arrives. Written only by
    // fetchWork; readers tell a new record from the old one by identity.
    std::atomic<std::shared_ptr<const work>> current;

    // Changed only by atomic increments.
    std::atomic<std::uint64_t> hashCount{0};
    std::atomic<std::uint64_t> shares{0};
    std::atomic<std::uint64_t> blocks{0};

    // Outcomes that the log keeps quiet about or that count nowhere else, each increased
    // with one relaxed add where the outcome is decided; read only by the monitoring and
    // the totals line.
    std::atomic<std::uint64_t> Rejected{0};       // the node refused the submission
    std::atomic<std::uint64_t> Stale{0};          // the node called it stale
    std::atomic<std::uint64_t> Duplicate{0};      // the node called it a duplicate
    std::atomic<std::uint64_t> SubmitFailed{0};   // no verdict came back
    std::atomic<std::uint64_t> GetworkOK{0};      // fetches that brought a job
    std::atomic<std::uint64_t> GetworkFailed{0};  // fetches that did not
    // Moves of the poller to another node: each move on to the next node and each return
    // to the main node.
    std::atomic<std::uint64_t> NodeSwitches{0};
    // Wall clock, in nanoseconds since 1970, of the latest fetch that brought a job (0:
    // none yet). Only shown: the wall clock may be stepped back, so nothing is judged by it.
    std::atomic<std::int64_t> LastGetworkOK{0};
    // Steady clock, in nanoseconds, of the latest fetch of each outcome (0: none yet): what
    // tells which outcome came last.
    std::atomic<std::int64_t> LastGetworkOKSteady{0};
    std::atomic<std::int64_t> LastGetworkFailedSteady{0};
    // Wall clock, in nanoseconds since 1970, of the latest submission that the node took
    // as a share or a block (0: none yet). Only shown, like LastGetworkOK.
    std::atomic<std::int64_t> LastShareTime{0};
    std::array<std::atomic<std::uint64_t>, submitTimeBounds.size() + 1> SubmitTimeCounts{};
    std::atomic<std::uint64_t> SubmitTimeSum{0};  // nanoseconds
    workerCounter WorkerHashes[workerCounterSlots];

    // The workers: those launched (known before the first one starts) and those running.
    std::atomic<std::int64_t> LaunchedWorkers{0};
    std::atomic<std::int64_t> RunningWorkers{0};

    // The shape of the hashes in flight at dataset heights, and its trial (width.h).
    widthChoice Width;

    // The stop (stop.h): set once a stop signal came; the batches and the submissions
    // under way, which the stop waits for.
    std::atomic<bool> StopRequested{false};
    std::atomic<std::int64_t> InBatch{0};
    std::atomic<std::int64_t> Submitting{0};
};

// The base URL of node k in the numbering of NodeInUse.
const std::string& nodeURLAt(const minerState& rig, std::size_t k);

// Records one exchange with the node of base URL `node`; ignored unless that is the node
// in use.
void noteExchange(minerState& rig, const std::string& node, bool ok);
exchangeTally recentExchangeTally(minerState& rig);
// Forgets them all: called by whoever changes NodeInUse, right after it.
void forgetExchanges(minerState& rig);

// Records one fetch's outcome in the getwork figures, at the current times.
void noteGetwork(minerState& rig, bool ok);
// The same at the given wall and steady times (tests give times of their own).
void noteGetworkAt(minerState& rig, bool ok, std::int64_t wallNanos, std::int64_t steadyNanos);
// Whether the latest fetch brought a job, from the steady times of the latest of each
// outcome (0: none yet).
bool nodeUp(std::int64_t okSteady, std::int64_t failedSteady);

// Records an accepted share or block at the current wall time.
void noteAcceptedSolution(minerState& rig);

// Records one submission's round-trip time in the histogram.
void noteSubmitTime(minerState& rig, std::chrono::nanoseconds took);

// The hash counter of worker `id`.
std::atomic<std::uint64_t>& workerHashCounter(minerState& rig, std::uint64_t id);

}  // namespace qel
