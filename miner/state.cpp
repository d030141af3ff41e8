#include "miner/state.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <mutex>

namespace qel {

std::string nodeURL;
std::string addr;
std::string worker;

std::vector<std::string> backupURLs;
std::atomic<std::size_t> nodeInUse{0};

const std::string& nodeURLAt(std::size_t k) { return k == 0 || k > backupURLs.size() ? nodeURL : backupURLs[k - 1]; }

namespace {

// The latest outcomes, newest in bit 0, a set bit a failure.
struct exchangeRecord {
    std::mutex mu;
    std::uint32_t failedBits = 0;
    unsigned count = 0;
};
exchangeRecord exchanges;

}  // namespace

void noteExchange(const std::string& node, bool ok) {
    std::lock_guard lock(exchanges.mu);
    // Judged under the lock, so that an exchange with the node left behind never counts
    // against the node moved to (forgetExchanges takes the lock after the move).
    if (node != nodeURLAt(nodeInUse.load())) return;
    constexpr std::uint32_t window = (1u << recentExchanges) - 1;
    exchanges.failedBits = ((exchanges.failedBits << 1) | (ok ? 0u : 1u)) & window;
    if (exchanges.count < recentExchanges) ++exchanges.count;
}

exchangeTally recentExchangeTally() {
    std::lock_guard lock(exchanges.mu);
    return {static_cast<unsigned>(std::popcount(exchanges.failedBits)), exchanges.count};
}

void forgetExchanges() {
    std::lock_guard lock(exchanges.mu);
    exchanges.failedBits = 0;
    exchanges.count = 0;
}

std::atomic<std::shared_ptr<const work>> current;

std::atomic<std::uint64_t> hashCount{0};
std::atomic<std::uint64_t> shares{0};
std::atomic<std::uint64_t> blocks{0};

std::atomic<std::uint64_t> rejected{0};
std::atomic<std::uint64_t> stale{0};
std::atomic<std::uint64_t> duplicate{0};
std::atomic<std::uint64_t> submitFailed{0};
std::atomic<std::uint64_t> getworkOK{0};
std::atomic<std::uint64_t> getworkFailed{0};
std::atomic<std::int64_t> lastGetworkOK{0};
std::atomic<std::int64_t> lastGetworkOKSteady{0};
std::atomic<std::int64_t> lastGetworkFailedSteady{0};

void noteGetwork(bool ok) {
    using namespace std::chrono;
    noteGetworkAt(ok, duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count(),
                  duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

void noteGetworkAt(bool ok, std::int64_t wallNanos, std::int64_t steadyNanos) {
    (ok ? getworkOK : getworkFailed).fetch_add(1, std::memory_order_relaxed);
    if (ok) lastGetworkOK.store(wallNanos, std::memory_order_relaxed);
    (ok ? lastGetworkOKSteady : lastGetworkFailedSteady).store(steadyNanos, std::memory_order_relaxed);
}

bool nodeUp(std::int64_t okSteady, std::int64_t failedSteady) { return okSteady != 0 && okSteady >= failedSteady; }

std::atomic<std::int64_t> lastShareTime{0};

void noteAcceptedSolution() {
    using namespace std::chrono;
    lastShareTime.store(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count(),
                        std::memory_order_relaxed);
}

std::atomic<std::uint64_t> nodeSwitches{0};

std::array<std::atomic<std::uint64_t>, submitTimeBounds.size() + 1> submitTimeCounts{};
std::atomic<std::uint64_t> submitTimeSum{0};

void noteSubmitTime(std::chrono::nanoseconds took) {
    const std::int64_t ns = std::max<std::int64_t>(took.count(), 0);
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(submitTimeBounds.begin(), submitTimeBounds.end(), ns) - submitTimeBounds.begin());
    submitTimeCounts[bucket].fetch_add(1, std::memory_order_relaxed);
    submitTimeSum.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

workerCounter workerHashes[workerCounterSlots];

std::atomic<std::uint64_t>& workerHashCounter(std::uint64_t id) {
    return workerHashes[id < workerCounterSlots ? id : workerCounterSlots - 1].hashes;
}

}  // namespace qel
