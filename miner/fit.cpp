/*
 * Builds the two launch advice lines, one for more workers than the CPUs of the affinity mask and
 * one for scratchpads that together outgrow the L3 cache. sayLaunchFit reads the machine's
 * figures, logs whichever lines hold and swallows any exception, so a launch goes on without its
 * advice.
 */
#include "miner/fit.h"

#include "common/cpus.h"
#include "miner/logger.h"
#include "twfast/params.h"

namespace qel {

std::optional<std::string> cpuShareLine(std::int64_t threads, std::uint64_t cpus) {
    // The cast to unsigned comes only after threads <= 0 has returned, so a negative count never
    // wraps to a huge one.
    if (cpus == 0 || threads <= 0 || static_cast<std::uint64_t>(threads) <= cpus) return std::nullopt;
    return fmt::format("threads: {} is more than the {} CPU{} this process may use - the workers share {}", threads,
                       cpus, cpus == 1 ? "" : "s", cpus == 1 ? "it" : "them");
}

std::optional<std::string> cacheShareLine(std::int64_t threads, std::uint64_t perWorker, std::uint64_t l3) {
    if (l3 == 0 || threads <= 1 || perWorker == 0) return std::nullopt;
    // workers x perWorker <= l3, without the product's overflow.
    if (perWorker <= l3 / static_cast<std::uint64_t>(threads)) return std::nullopt;
    return fmt::format("threads: {} workers x {} of scratchpad exceed the {} L3 cache - fewer threads may hash as fast",
                       threads, byteSizeText(perWorker), byteSizeText(l3));
}

void sayLaunchFit(std::int64_t threads, std::size_t inFlight) noexcept {
    try {
        const std::uint64_t perWorker = inFlight * twfast::ScratchBytes;
        const auto cpus = cpuShareLine(threads, affinityCpus().size());
        const auto cache = cacheShareLine(threads, perWorker, machineCaches().L3.Bytes);
        if (cpus) logLine(*cpus);
        if (cache) logLine(*cache);
    } catch (...) {
    }
}

}  // namespace qel
