#include "miner/state.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <mutex>

namespace qel {

const std::string& nodeURLAt(const minerState& rig, std::size_t k) {
    return k == 0 || k > rig.backupURLs.size() ? rig.nodeURL : rig.backupURLs[k - 1];
}

void noteExchange(minerState& rig, const std::string& node, bool ok) {
    exchangeRecord& ex = rig.exchanges;
    std::lock_guard lock(ex.mu);
    // Judged under the lock, so that an exchange with the node left behind never counts
    // against the node moved to (forgetExchanges takes the lock after the move).
    if (node != nodeURLAt(rig, rig.nodeInUse.load())) return;
    constexpr std::uint32_t window = (1u << recentExchanges) - 1;
    ex.failedBits = ((ex.failedBits << 1) | (ok ? 0u : 1u)) & window;
    if (ex.count < recentExchanges) ++ex.count;
}

exchangeTally recentExchangeTally(minerState& rig) {
    std::lock_guard lock(rig.exchanges.mu);
    return {static_cast<unsigned>(std::popcount(rig.exchanges.failedBits)), rig.exchanges.count};
}

void forgetExchanges(minerState& rig) {
    std::lock_guard lock(rig.exchanges.mu);
    rig.exchanges.failedBits = 0;
    rig.exchanges.count = 0;
}

void noteGetwork(minerState& rig, bool ok) {
    using namespace std::chrono;
    noteGetworkAt(rig, ok, duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count(),
                  duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

void noteGetworkAt(minerState& rig, bool ok, std::int64_t wallNanos, std::int64_t steadyNanos) {
    (ok ? rig.getworkOK : rig.getworkFailed).fetch_add(1, std::memory_order_relaxed);
    if (ok) rig.lastGetworkOK.store(wallNanos, std::memory_order_relaxed);
    (ok ? rig.lastGetworkOKSteady : rig.lastGetworkFailedSteady).store(steadyNanos, std::memory_order_relaxed);
}

bool nodeUp(std::int64_t okSteady, std::int64_t failedSteady) { return okSteady != 0 && okSteady >= failedSteady; }

void noteAcceptedSolution(minerState& rig) {
    using namespace std::chrono;
    rig.lastShareTime.store(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count(),
                            std::memory_order_relaxed);
}

void noteSubmitTime(minerState& rig, std::chrono::nanoseconds took) {
    const std::int64_t ns = std::max<std::int64_t>(took.count(), 0);
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(submitTimeBounds.begin(), submitTimeBounds.end(), ns) - submitTimeBounds.begin());
    rig.submitTimeCounts[bucket].fetch_add(1, std::memory_order_relaxed);
    rig.submitTimeSum.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

std::atomic<std::uint64_t>& workerHashCounter(minerState& rig, std::uint64_t id) {
    return rig.workerHashes[id < workerCounterSlots ? id : workerCounterSlots - 1].hashes;
}

}  // namespace qel
