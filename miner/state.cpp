/*
 * Keeps the exchange history of the node in use as a failure bit mask under Exchanges.Mu, records
 * getwork and submission figures with relaxed atomics, and finds per-worker hash counters.
 */
#include "miner/state.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <mutex>

namespace qel {

const std::string& nodeURLAt(const minerState& rig, std::size_t k) {
    // Both 0 and any k past the backups give nodeURL.
    return k == 0 || k > rig.BackupURLs.size() ? rig.nodeURL : rig.BackupURLs[k - 1];
}

void noteExchange(minerState& rig, const std::string& node, bool ok) {
    exchangeRecord& ex = rig.Exchanges;
    std::lock_guard lock(ex.Mu);
    // Judged under the lock, so that an exchange with the node left behind never counts
    // against the node moved to (forgetExchanges takes the lock after the move).
    if (node != nodeURLAt(rig, rig.NodeInUse.load())) return;
    // With 8 exchanges this is 0xFF.
    constexpr std::uint32_t window = (1u << recentExchanges) - 1;
    // The newest outcome enters at bit 0 and anything older than the eighth drops off; 0b1
    // followed by a success becomes 0b10.
    ex.FailedBits = ((ex.FailedBits << 1) | (ok ? 0u : 1u)) & window;
    // Count stops at 8, so Of never exceeds recentExchanges.
    if (ex.Count < recentExchanges) ++ex.Count;
}

exchangeTally recentExchangeTally(minerState& rig) {
    std::lock_guard lock(rig.Exchanges.Mu);
    return {static_cast<unsigned>(std::popcount(rig.Exchanges.FailedBits)), rig.Exchanges.Count};
}

void forgetExchanges(minerState& rig) {
    std::lock_guard lock(rig.Exchanges.Mu);
    rig.Exchanges.FailedBits = 0;
    rig.Exchanges.Count = 0;
}

void noteGetwork(minerState& rig, bool ok) {
    using namespace std::chrono;
    noteGetworkAt(rig, ok, duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count(),
                  duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

void noteGetworkAt(minerState& rig, bool ok, std::int64_t wallNanos, std::int64_t steadyNanos) {
    (ok ? rig.GetworkOK : rig.GetworkFailed).fetch_add(1, std::memory_order_relaxed);
    if (ok) rig.LastGetworkOK.store(wallNanos, std::memory_order_relaxed);
    (ok ? rig.LastGetworkOKSteady : rig.LastGetworkFailedSteady).store(steadyNanos, std::memory_order_relaxed);
}

// Equal times count as up; no success yet counts as down even with no failures.
bool nodeUp(std::int64_t okSteady, std::int64_t failedSteady) { return okSteady != 0 && okSteady >= failedSteady; }

void noteAcceptedSolution(minerState& rig) {
    using namespace std::chrono;
    rig.LastShareTime.store(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count(),
                            std::memory_order_relaxed);
}

void noteSubmitTime(minerState& rig, std::chrono::nanoseconds took) {
    // A negative duration counts as 0 and so falls into the first bucket.
    const std::int64_t ns = std::max<std::int64_t>(took.count(), 0);
    // lower_bound finds the first bound not below ns, so exactly 10'000'000 lands in bucket 0, and
    // anything above 10 s gives index 10, the extra bucket.
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(submitTimeBounds.begin(), submitTimeBounds.end(), ns) - submitTimeBounds.begin());
    rig.SubmitTimeCounts[bucket].fetch_add(1, std::memory_order_relaxed);
    rig.SubmitTimeSum.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

std::atomic<std::uint64_t>& workerHashCounter(minerState& rig, std::uint64_t id) {
    // Ids of 1024 and up all share slot 1023.
    return rig.WorkerHashes[id < workerCounterSlots ? id : workerCounterSlots - 1].Hashes;
}

}  // namespace qel
