#include "miner/status.h"

#include "miner/error.h"
#include "miner/logger.h"
#include "miner/node.h"
#include "miner/state.h"

namespace qel {

void statusLoop(minerState& rig, const std::string& mode, std::chrono::nanoseconds interval,
                std::optional<std::uint64_t> reports, const statusClock& clock) {
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
    // The count of hashes at the most recent report that had work.
    std::uint64_t last = 0;
    auto next = clock.Now() + step;
    for (std::uint64_t done = 0; !reports || done < *reports; ++done) {
        clock.SleepUntil(next);
        next = clock.Now() + step;
        const std::uint64_t cur = rig.hashCount.load();
        const std::shared_ptr<const work> job = rig.current.load();
        // Nothing may end the loop: a report that cannot be made is lost, the next one
        // comes on time.
        atThreadEdge(
            [&] {
                if (!job) {
                    logLine("still waiting for the node... (no work yet) - retrying, leave it running");
                    return;
                }
                const double hr = static_cast<double>(cur - last) / hashRateDivisor;
                last = cur;
                logf("hashrate: {:.1f} H/s | block {} (epoch {}) | shares {} \u00b7 blocks {}", hr, job->Height,
                     job->Epoch, rig.shares.load(), rig.blocks.load());
                if (mode == "solo") sendSoloHeartbeat(rig, hr);
            },
            edgeLines{"status report failed: "});
    }
}

}  // namespace qel
