/*
 * Finds the CPUs this process may run on and the L2 and L3 cache sizes they have. It converts CPU
 * lists between the kernel's "0-3,8" text and sorted vectors, and it parses cache sizes. cachesOf
 * reads the per-CPU cache folders: it takes the L2 of the first CPU and adds up each distinct L3
 * once, and it uses the parsed shared_cpu_list to skip CPUs already covered. sysconf fills any
 * level the folders say nothing of. machineCaches runs this once, for the real affinity mask and
 * /sys root.
 */
#include "common/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>

namespace qel {

namespace {

// A missing or unreadable file gives an empty string, which callers take as no answer.
std::string firstLineOf(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Accepts only a whole decimal number: "12" gives 12, while "", "12a", "-1" or a value beyond
// unsigned give nothing.
std::optional<unsigned> cpuNumber(std::string_view text) {
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// Counts of CPUs that no system has: a list that names more is not believed.
constexpr unsigned mostCpus = 1u << 16;

// What the cache folders of `cpu` say of the data or unified cache of `level`.
struct folderCache {
    std::uint64_t Bytes = 0;
    std::string SharedBy;
};
// Tries index0 to index15 and skips gaps rather than stopping at them. It returns the first data
// or unified entry of the level that has a valid nonzero size. The shared list is rewritten in
// canonical form when it parses, so cachesOf can compare caches as strings. Otherwise the raw text
// is kept.
std::optional<folderCache> folderCacheOf(const std::filesystem::path& root, unsigned cpu, int level) {
    const std::filesystem::path caches = root / ("cpu" + std::to_string(cpu)) / "cache";
    for (int index = 0; index < 16; ++index) {
        const std::filesystem::path dir = caches / ("index" + std::to_string(index));
        const std::string levelText = firstLineOf(dir / "level");
        if (levelText.empty()) continue;
        if (levelText != std::to_string(level) || firstLineOf(dir / "type") == "Instruction") continue;
        const auto bytes = cacheSizeFromText(firstLineOf(dir / "size"));
        if (!bytes) continue;
        std::string shared = firstLineOf(dir / "shared_cpu_list");
        if (const auto cpus = cpuListFromText(shared)) shared = cpuListText(*cpus);
        return folderCache{*bytes, shared};
    }
    return std::nullopt;
}

// If sysconf gives 0 or -1, the level stays unknown with 0 bytes.
cacheLevel fromSysconf(int name) {
    cacheLevel c;
    const long bytes = ::sysconf(name);
    if (bytes > 0) {
        c.Source = cacheSource::sysconf;
        c.Bytes = static_cast<std::uint64_t>(bytes);
    }
    return c;
}

}  // namespace

// Retries while sched_getaffinity fails with EINVAL, which means the set is too small for the
// kernel's mask. The sizes go 1024, 2048 and so on up to 65536, so there are at most seven tries.
// Any other failure, or an allocation failure, ends the search with what was gathered, usually
// nothing.
std::vector<unsigned> affinityCpus() {
    std::vector<unsigned> out;
    // Sets of the default size hold 1024 CPUs; a machine with more needs a larger one.
    for (std::size_t count = CPU_SETSIZE; count <= mostCpus; count *= 2) {
        cpu_set_t* set = CPU_ALLOC(count);
        if (set == nullptr) return out;
        const std::size_t size = CPU_ALLOC_SIZE(count);
        CPU_ZERO_S(size, set);
        const int rc = ::sched_getaffinity(0, size, set);
        if (rc == 0)
            for (std::size_t cpu = 0; cpu < count; ++cpu)
                if (CPU_ISSET_S(cpu, size, set)) out.push_back(static_cast<unsigned>(cpu));
        // errno is read before the set is freed, while it still holds the result of
        // sched_getaffinity.
        const bool tooSmall = rc != 0 && errno == EINVAL;
        CPU_FREE(set);
        if (!tooSmall) break;
    }
    return out;
}

// Joins consecutive numbers into runs: {0,1,2,3,8,10,11} gives "0-3,8,10-11", and an empty span
// gives "". Input out of order or with duplicates is not rejected; it simply breaks into more
// runs, so {1,1} gives "1,1".
std::string cpuListText(std::span<const unsigned> cpus) {
    std::string out;
    for (std::size_t k = 0; k < cpus.size();) {
        std::size_t last = k;
        while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) ++last;
        if (!out.empty()) out += ',';
        out += std::to_string(cpus[k]);
        if (last != k) out += '-' + std::to_string(cpus[last]);
        k = last + 1;
    }
    return out;
}

// Each comma-separated run is "a" or "a-b". For example, "0-2,1" expands to 0,1,2,1, which becomes
// 0,1,2 after sort and unique. An empty run, as in "0," or "0,,1", refuses the whole text.
std::optional<std::vector<unsigned>> cpuListFromText(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    std::vector<unsigned> out;
    for (bool more = true; more;) {
        const std::size_t comma = text.find(',');
        more = comma != std::string_view::npos;
        const std::string_view run = text.substr(0, comma);
        text = more ? text.substr(comma + 1) : std::string_view();
        const std::size_t dash = run.find('-');
        const auto first = cpuNumber(run.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : cpuNumber(run.substr(dash + 1));
        // Bounding last below mostCpus keeps the expansion below to at most 65536 entries per run.
        // It also stops cpu++ from wrapping past the unsigned maximum.
        if (!first || !last || *last < *first || *last >= mostCpus) return std::nullopt;
        for (unsigned cpu = *first; cpu <= *last; ++cpu) out.push_back(cpu);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Only one suffix letter is taken: "2M" gives 2 × 1048576 = 2097152. The bound v > max / unit
// refuses a value whose product would overflow 64 bits.
std::optional<std::uint64_t> cacheSizeFromText(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    std::uint64_t unit = 1;
    if (text.ends_with('K')) unit = std::uint64_t{1} << 10;
    if (text.ends_with('M')) unit = std::uint64_t{1} << 20;
    if (text.ends_with('G')) unit = std::uint64_t{1} << 30;
    if (unit != 1) text.remove_suffix(1);
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v == 0 ||
        v > (~std::uint64_t{0}) / unit)
        return std::nullopt;
    return v * unit;
}

// Takes the largest unit that divides exactly. For example, 1048576 gives "1 MiB", 1572864 gives
// "1536 KiB", and 0 gives "0 bytes".
std::string byteSizeText(std::uint64_t bytes) {
    constexpr std::uint64_t kib = std::uint64_t{1} << 10, mib = std::uint64_t{1} << 20;
    if (bytes != 0 && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    if (bytes != 0 && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// Suppose CPUs 0-7 share one L3 listed as "0-7". CPU 0 reads it, and seen gets 0 through 7. CPUs
// 1-7 are then skipped, and the L3 is added once.
processCaches cachesOf(std::span<const unsigned> cpus, const std::filesystem::path& root, bool useSysconf) {
    processCaches out;
    if (!cpus.empty()) {
        if (const auto l2 = folderCacheOf(root, cpus.front(), 2)) {
            out.L2.Source = cacheSource::sysfs;
            out.L2.Bytes = l2->Bytes;
            out.L2.SharedBy.push_back(l2->SharedBy);
        }
        // An L3 is counted once, however many of the process's CPUs are on it; those it
        // names as sharing it are passed over without reading their folders again.
        std::vector<unsigned> seen;
        for (const unsigned cpu : cpus) {
            if (std::binary_search(seen.begin(), seen.end(), cpu)) continue;
            const auto l3 = folderCacheOf(root, cpu, 3);
            if (!l3) continue;
            // This string comparison catches a repeated L3 whose shared list did not parse and so
            // never reached seen.
            if (std::find(out.L3.SharedBy.begin(), out.L3.SharedBy.end(), l3->SharedBy) != out.L3.SharedBy.end())
                continue;
            out.L3.Source = cacheSource::sysfs;
            out.L3.Bytes += l3->Bytes;
            out.L3.SharedBy.push_back(l3->SharedBy);
            if (const auto shared = cpuListFromText(l3->SharedBy)) {
                seen.insert(seen.end(), shared->begin(), shared->end());
                // seen is sorted again after each insert so that the binary_search above stays
                // valid.
                std::sort(seen.begin(), seen.end());
            }
        }
    }
#if defined(_SC_LEVEL2_CACHE_SIZE) && defined(_SC_LEVEL3_CACHE_SIZE)
    // sysconf replaces a level only when no cache folder gave it.
    if (useSysconf && out.L2.Source == cacheSource::unknown) out.L2 = fromSysconf(_SC_LEVEL2_CACHE_SIZE);
    if (useSysconf && out.L3.Source == cacheSource::unknown) out.L3 = fromSysconf(_SC_LEVEL3_CACHE_SIZE);
#endif
    return out;
}

const processCaches& machineCaches() {
    // The static is initialised once, on first call, so later changes to the process's affinity
    // are not seen.
    static const processCaches caches = cachesOf(affinityCpus(), "/sys/devices/system/cpu", true);
    return caches;
}

}  // namespace qel
