#include "miner/state.h"

#include <chrono>

namespace qel {

std::string nodeURL;
std::string addr;
std::string worker;

std::vector<std::string> backupURLs;
std::atomic<std::size_t> nodeInUse{0};

const std::string& nodeURLAt(std::size_t k) { return k == 0 || k > backupURLs.size() ? nodeURL : backupURLs[k - 1]; }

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

workerCounter workerHashes[workerCounterSlots];

std::atomic<std::uint64_t>& workerHashCounter(std::uint64_t id) {
    return workerHashes[id < workerCounterSlots ? id : workerCounterSlots - 1].hashes;
}

}  // namespace qel
