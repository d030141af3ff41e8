// The CPUs this process may run on and the caches they have, as the system tells them:
// the affinity mask (sched_getaffinity), and the L2 and L3 sizes from the cache folders
// of /sys/devices/system/cpu, or from sysconf where those say nothing. For the hash
// tool's report and the miner's word on its thread count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// The CPUs of this process's affinity mask, ascending; empty when the system does not say.
std::vector<unsigned> affinityCpus();

// A CPU list as the kernel writes one: ascending runs joined by commas, "0-3,8,10-11".
std::string cpuListText(std::span<const unsigned> cpus);

// The CPUs of a list in the kernel's form ("0-3,8", a line end allowed), ascending and
// once each; empty for any other text.
std::optional<std::vector<unsigned>> cpuListFromText(std::string_view text);

// A cache size as /sys writes one, "512K", "32768K", "2M" or plain bytes; empty for any
// other text and for 0.
std::optional<std::uint64_t> cacheSizeFromText(std::string_view text);

// "512 KiB", "32 MiB", "36608 KiB", "96 bytes": whole mebibytes where the size has them.
std::string byteSizeText(std::uint64_t bytes);

// Where a cache size comes from.
enum class cacheSource { unknown, sysfs, sysconf };

struct cacheLevel {
    cacheSource Source = cacheSource::unknown;
    std::uint64_t Bytes = 0;  // 0 when unknown
    // From /sys: the CPUs sharing each distinct cache, in the order of the first CPU of
    // this process on it.
    std::vector<std::string> SharedBy;
};

struct processCaches {
    cacheLevel L2;  // the L2 of the first CPU of the process: one core's
    cacheLevel L3;  // every distinct L3 the process's CPUs are on, added up
};

// The caches of `cpus` as the cache folders under `root` tell them (cpuN/cache/indexK/
// level, type, size and shared_cpu_list; instruction caches are passed over), a level
// they say nothing of taken from sysconf when `useSysconf` holds.
processCaches cachesOf(std::span<const unsigned> cpus, const std::filesystem::path& root, bool useSysconf);

// The caches of this process's CPUs on this machine, read once.
const processCaches& machineCaches();

}  // namespace qel
