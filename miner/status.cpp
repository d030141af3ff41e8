#include "miner/status.h"

#include "miner/logger.h"
#include "miner/node.h"
#include "miner/state.h"

#include <thread>

namespace qel {

void statusLoop(const std::string& mode, std::chrono::nanoseconds interval, std::optional<std::uint64_t> reports) {
    // The count of hashes at the most recent report that had work.
    std::uint64_t last = 0;
    for (std::uint64_t done = 0; !reports || done < *reports; ++done) {
        std::this_thread::sleep_for(interval);
        const std::uint64_t cur = hashCount.load();
        const std::shared_ptr<const work> job = current.load();
        if (!job) {
            logLine("still waiting for the node... (no work yet) - retrying, leave it running");
            continue;
        }
        const double hr = static_cast<double>(cur - last) / hashRateDivisor;
        logf("hashrate: {:.1f} H/s | block {} (epoch {}) | shares {} \u00b7 blocks {}", hr, job->Height, job->Epoch,
             shares.load(), blocks.load());
        if (mode == "solo") sendSoloHeartbeat(hr);
        last = cur;
    }
}

}  // namespace qel
