// How the workers fit the machine they are launched on: the advice logged once at launch
// when there are more workers than CPUs this process may use (its affinity mask), or when
// their scratchpads together are larger than the L3 cache of those CPUs, where the
// workers' hashes wait on memory and more of them add little.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qel {

// "threads: 4 is more than the 2 CPUs this process may use - the workers share them",
// for `threads` workers on `cpus` CPUs; nothing when they fit or `cpus` is 0 (unknown).
std::optional<std::string> cpuShareLine(std::int64_t threads, std::uint64_t cpus);

// "threads: 16 workers x 2 MiB of scratchpad exceed the 16 MiB L3 cache - fewer threads
// may hash as fast", for `threads` workers of `perWorker` bytes each and `l3` bytes of L3;
// nothing when they fit, for a single worker, or when `l3` is 0 (unknown).
std::optional<std::string> cacheShareLine(std::int64_t threads, std::uint64_t perWorker, std::uint64_t l3);

// Logs the lines above that hold for `threads` workers on this machine, each worker with
// the scratchpads of the `inFlight` hashes it keeps in flight (one until the width is
// chosen). Never throws: advice that cannot be made is left out.
void sayLaunchFit(std::int64_t threads, std::size_t inFlight) noexcept;

}  // namespace qel
