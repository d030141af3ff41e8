// Where the mining workers run: each on a CPU of its own, one per core first.
//
// The CPUs are those the process may run on (its affinity mask, which taskset or a
// cgroup may narrow), ordered so that a machine's cores come first (the lowest-numbered
// CPU of each core) and their other hardware threads after. Worker i runs on the i-th
// CPU of that order, round again when there are more workers than CPUs. A system that
// does not say which CPUs share a core counts each CPU as a core.
#pragma once

#include <cstdint>
#include <vector>

namespace qel {

// The order above, from the affinity mask and the sysfs topology; empty when the mask
// cannot be read.
std::vector<int> workerCpus();

// The same order for CPUs with the given core keys (a key per CPU; equal keys share a
// core), for tests: cpus and keys are parallel.
std::vector<int> coresFirst(const std::vector<int>& cpus, const std::vector<std::uint64_t>& coreKeys);

// Binds the calling thread to workerCpus()[id % size]; false when it could not (nothing
// changes then).
bool placeWorker(std::uint64_t id, const std::vector<int>& cpus);

}  // namespace qel
