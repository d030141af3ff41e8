#include "info.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

#include "common/cpus.h"
#include "twfast/cpu.h"

namespace twhash {

namespace {

// The value after "key:" on the first line of `path` that starts with `key`, trimmed.
std::string fieldOf(const char* path, std::string_view key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(key)) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return {};
}

std::string firstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The selected word of a kernel setting such as "always [madvise] never".
std::string selectedWord(const std::string& setting) {
    const auto open = setting.find('['), close = setting.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return setting;
    return setting.substr(open + 1, close - open - 1);
}

// The features the engine chooses its code paths by, as the engine itself detected them
// (a feature counts only when the system also saves the registers it needs).
std::string cpuFeatures() {
    const twfast::CpuFeatures& f = twfast::cpuFeatures();
    std::string out;
    auto add = [&](bool has, const char* name) {
        if (!has) return;
        if (!out.empty()) out += ' ';
        out += name;
    };
    add(f.aes, "aes");
    add(f.avx, "avx");
    add(f.avx2, "avx2");
    add(f.avx512f, "avx512f");
    add(f.vaes, "vaes");
    return out.empty() ? "none the engine uses" : out;
}

// "512 KiB per core", "512 KiB per core (from sysconf)" or "unknown".
std::string l2Text(const qel::cacheLevel& l2) {
    if (l2.Source == qel::cacheSource::unknown) return "unknown";
    return qel::byteSizeText(l2.Bytes) + " per core" +
           (l2.Source == qel::cacheSource::sysconf ? " (from sysconf)" : "");
}

// The L3 the process's CPUs share: "32 MiB (1 cache, shared by cpus: 0-14)", several
// caches added up with the CPUs of each, "256 MiB (from sysconf)" or "unknown".
std::string l3Text(const qel::cacheLevel& l3) {
    if (l3.Source == qel::cacheSource::unknown) return "unknown";
    std::string out = qel::byteSizeText(l3.Bytes);
    if (l3.Source == qel::cacheSource::sysconf) return out + " (from sysconf)";
    out += l3.SharedBy.size() == 1 ? " (1 cache" : " (" + std::to_string(l3.SharedBy.size()) + " caches";
    out += ", shared by cpus:";
    for (const std::string& cpus : l3.SharedBy) out += ' ' + (cpus.empty() ? std::string("unknown") : cpus);
    return out + ')';
}

}  // namespace

std::string versionLine() { return "tidewarp-hash " TOV_VERSION; }

// The one place that asks the engine which AES path and executor it runs.
engineVariant currentEngineVariant(const twfast::VMOptions& options) {
    engineVariant v;
    v.AesPath = twfast::AesPathName(options.Aes);
    for (twfast::AesPath p : twfast::AvailableAesPaths()) {
        if (!v.AesPaths.empty()) v.AesPaths += ' ';
        v.AesPaths += twfast::AesPathName(p);
    }
    v.Executor =
        twfast::ExecutorName(twfast::CompilesPrograms(options) ? twfast::Executor::Jit : twfast::Executor::Interpreter);
    for (twfast::Executor e : twfast::AvailableExecutors()) {
        if (!v.Executors.empty()) v.Executors += ' ';
        v.Executors += twfast::ExecutorName(e);
    }
    v.Dataset = twfast::DatasetModeName(options.Dataset);
    v.Scratch = twfast::ScratchModeName(options.Scratch);
    return v;
}

unsigned availableCpus() {
    if (const std::size_t n = qel::affinityCpus().size(); n > 0) return static_cast<unsigned>(n);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

void printInfo(const twfast::VMOptions& options) {
    const engineVariant v = currentEngineVariant(options);
    std::string cpu = fieldOf("/proc/cpuinfo", "model name");
    if (cpu.empty()) cpu = "unknown";
    const long online = sysconf(_SC_NPROCESSORS_ONLN);

    // Reserved huge pages (vm.nr_hugepages) come first; transparent ones are the fallback.
    std::string reserved = fieldOf("/proc/meminfo", "HugePages_Total");
    const std::string freePages = fieldOf("/proc/meminfo", "HugePages_Free");
    const std::string pageSize = fieldOf("/proc/meminfo", "Hugepagesize");
    if (reserved.empty()) reserved = "unknown";
    std::string thp = firstLine("/sys/kernel/mm/transparent_hugepage/enabled");
    thp = thp.empty() ? "unavailable" : selectedWord(thp);

    std::printf("%s\n", versionLine().c_str());
    std::printf("cpu: %s\n", cpu.c_str());
    std::printf("cpu features: %s\n", cpuFeatures().c_str());
    std::printf("cores: %u available to this process, %ld online\n", availableCpus(), online);
    std::printf("aes path: %s (available: %s)\n", v.AesPath.c_str(), v.AesPaths.c_str());
    std::printf("executor: %s (available: %s)\n", v.Executor.c_str(), v.Executors.c_str());
    std::printf("dataset: %s (available: stored computed)\n", v.Dataset.c_str());
    std::printf("scratchpad: %s (available: filled on-demand)\n", v.Scratch.c_str());
    // The engine asks for transparent huge pages (madvise), so "always" and "madvise" both give them.
    const bool anyHuge = (freePages != "0" && !freePages.empty()) || thp == "always" || thp == "madvise";
    std::printf("huge pages: %s reserved, %s free, %s each; transparent huge pages: %s (%s)\n", reserved.c_str(),
                freePages.empty() ? "unknown" : freePages.c_str(), pageSize.empty() ? "unknown size" : pageSize.c_str(),
                thp.c_str(),
                anyHuge ? "the engine's buffers can get huge pages" : "the engine's buffers get small pages");
    const qel::processCaches& caches = qel::machineCaches();
    std::printf("l2 cache: %s\n", l2Text(caches.L2).c_str());
    std::printf("l3 cache: %s\n", l3Text(caches.L3).c_str());
    const std::vector<unsigned> cpus = qel::affinityCpus();
    if (cpus.empty()) {
        std::printf("cpus: unknown of %ld online\n", online);
    } else {
        std::printf("cpus: %zu of %ld online (%s)\n", cpus.size(), online, qel::cpuListText(cpus).c_str());
    }
}

}  // namespace twhash
