// What the monitoring reports, gathered in one snapshot and written out two ways: the
// Prometheus text exposition format for /metrics and a JSON object for /summary. Every
// metric name starts with "qel_miner_" but those of the process itself, which carry the
// names every Prometheus client gives them ("process_"); counters end in "_total"; times
// are in seconds.
// Nothing secret is in a snapshot: the node URL it holds has its password masked.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "miner/rates.h"
#include "miner/state.h"

namespace qel {

// The settings shown, fixed at start.
struct monitorSettings {
    std::string Node;  // the node URL, password shown as "xxxxx"
    std::string Addr;
    std::string Worker;
    std::string Mode;
    std::int64_t Threads = 1;  // mining workers started
    double StartTime = 0;      // seconds since 1970 when the miner started
};

struct workerFigures {
    std::uint64_t Hashes = 0;
    std::array<double, rateWindows.size()> Rates{};  // per window of rateWindows
    std::uint64_t InFlight = 1;                      // hashes computed at once at dataset heights
};

// The process as the kernel counts it, each figure a cheap read (nothing that walks the
// mappings, as /proc/self/smaps does).
struct processFigures {
    std::uint64_t ResidentBytes = 0;
    std::uint64_t VirtualBytes = 0;
    double CpuSeconds = 0;  // user and system, all threads
    std::uint64_t OpenFds = 0;
    double MaxFds = 0;  // the soft limit; infinite when there is none
};
processFigures readProcessFigures();

struct metricsSnapshot {
    monitorSettings Settings;
    std::uint64_t Hashes = 0;
    std::array<double, rateWindows.size()> Rates{};
    std::vector<workerFigures> Workers;  // by worker number
    // Submissions by outcome. A share that also solved a block counts as accepted and
    // as a block, as the status line counts it.
    std::uint64_t Accepted = 0, Blocks = 0, Rejected = 0, Stale = 0, Duplicate = 0, Failed = 0;
    std::optional<double> LastShare;  // of the latest accepted share or block, seconds since 1970
    // Submissions by round-trip time, per bucket of submitTimeBounds (not cumulative), the
    // last past every bound; and the sum of their times.
    std::array<std::uint64_t, submitTimeBounds.size() + 1> SubmitTimes{};
    double SubmitSeconds = 0;
    std::uint64_t GetworkOK = 0, GetworkFailed = 0;
    std::optional<double> LastGetworkOK;         // seconds since 1970
    bool NodeReachable = false;                  // the latest getwork brought a job
    std::string NodeInUse;                       // the node fetches go to, password shown as "xxxxx"
    std::uint64_t NodeNumber = 0;                // 0: the -node URL; n: backup n of TOV_QEL_BACKUP
    std::uint64_t NodeSwitches = 0;              // moves of the poller to another node
    std::optional<std::uint64_t> Height, Epoch;  // of the current job, when there is one
    std::string AesPath, Executor;
    std::uint64_t HugeTlbBytes = 0;          // reserved huge pages mapped by the process
    std::uint64_t TransparentHugeBytes = 0;  // transparent huge pages backing its memory
    processFigures Process;
};

// The per-worker and total hash counters, total first, as the sampler takes them.
std::vector<std::uint64_t> readHashCounters(const minerState& rig, std::int64_t workers);

// Reads the process-wide state, the engine's choices and the rates at `now`.
// The huge pages mapped by the process: read now, or, once startHugePageWatch runs, as a
// thread of its own last read them (every 10 s), so that a request never waits for the
// reading, which walks every mapping of the process.
struct hugePageFigures {
    std::uint64_t Reserved = 0;
    std::uint64_t Transparent = 0;
};
hugePageFigures readHugePages();
// Starts that thread (once); false when it cannot be started, the figures then being read
// at each call.
bool startHugePageWatch() noexcept;

metricsSnapshot takeSnapshot(const minerState& rig, const monitorSettings& settings, const rateSampler& sampler,
                             steadyTime now);

// The Prometheus text exposition format (version 0.0.4).
std::string renderMetrics(const metricsSnapshot& s);
// One JSON object, compact.
std::string renderSummary(const metricsSnapshot& s);

}  // namespace qel
