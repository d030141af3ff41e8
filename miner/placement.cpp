/*
 * Pins mining worker threads to CPUs. workerCpus reads the process affinity mask and tags each
 * allowed CPU with a core key built from the sysfs topology. coresFirst puts the first CPU seen of
 * each key ahead of every later CPU with a key already seen. placeWorker then binds the calling
 * thread to one CPU of that list, chosen by id modulo its length.
 */
#include "miner/placement.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

namespace qel {

namespace {

// A number from a sysfs file, or `fallback`.
std::uint64_t readNumber(const std::string& path, std::uint64_t fallback) {
    std::ifstream in(path);
    long long v = -1;
    // A missing file, something that is not a number, or a negative number all give fallback.
    if (in >> v && v >= 0) return static_cast<std::uint64_t>(v);
    return fallback;
}

// The core of `cpu`: its package and core numbers; the CPU's own number, set apart from
// every real core, where the system does not say.
std::uint64_t coreKey(int cpu) {
    const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    const std::uint64_t unknown = ~std::uint64_t{0};
    const std::uint64_t package = readNumber(dir + "physical_package_id", unknown);
    const std::uint64_t core = readNumber(dir + "core_id", unknown);
    if (package == unknown || core == unknown) return (std::uint64_t{1} << 63) | static_cast<std::uint64_t>(cpu);
    // The core is masked to 32 bits so it cannot spill into the package bits; package 1, core 3
    // gives 0x100000003.
    return package << 32 | (core & 0xFFFFFFFF);
}

}  // namespace

std::vector<int> coresFirst(const std::vector<int>& cpus, const std::vector<std::uint64_t>& coreKeys) {
    std::vector<int> first, rest;
    std::set<std::uint64_t> seen;
    for (std::size_t i = 0; i < cpus.size() && i < coreKeys.size(); ++i)
        (seen.insert(coreKeys[i]).second ? first : rest).push_back(cpus[i]);
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

std::vector<int> workerCpus() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // An unreadable mask gives an empty list, which placeWorker turns into false.
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return {};
    std::vector<int> cpus;
    std::vector<std::uint64_t> keys;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mask)) {
            cpus.push_back(cpu);
            keys.push_back(coreKey(cpu));
        }
    return coresFirst(cpus, keys);
}

bool placeWorker(std::uint64_t id, const std::vector<int>& cpus) {
    if (cpus.empty()) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    // With 4 CPUs, worker 5 gets cpus[1].
    CPU_SET(cpus[id % cpus.size()], &one);
    return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

}  // namespace qel
