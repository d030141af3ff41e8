// The engine's options: their names both ways, and which of them this machine runs and
// which it runs best.
#include "twfast/options.h"

#include <iterator>

#include "twfast/aes_path.h"
#include "twfast/jit.h"

namespace twfast {

std::string_view aesPathName(AesPath path) { return aesPathRow(path).name; }

std::optional<AesPath> aesPathFromName(std::string_view name) {
    for (AesPath p : allAesPaths)
        if (aesPathName(p) == name) return p;
    return std::nullopt;
}

std::string_view executorName(Executor e) {
    switch (e) {
        case Executor::Interpreter: return "interpreter";
        case Executor::Jit: return "jit";
    }
    return "unknown";
}

std::optional<Executor> executorFromName(std::string_view name) {
    for (Executor e : allExecutors)
        if (executorName(e) == name) return e;
    return std::nullopt;
}

std::string_view datasetModeName(DatasetMode m) { return m == DatasetMode::Stored ? "stored" : "computed"; }

std::optional<DatasetMode> datasetModeFromName(std::string_view name) {
    for (DatasetMode m : allDatasetModes)
        if (datasetModeName(m) == name) return m;
    return std::nullopt;
}

std::string_view scratchModeName(ScratchMode m) { return m == ScratchMode::Filled ? "filled" : "on-demand"; }

std::optional<ScratchMode> scratchModeFromName(std::string_view name) {
    for (ScratchMode m : allScratchModes)
        if (scratchModeName(m) == name) return m;
    return std::nullopt;
}

DatasetMode bestDatasetMode(AesPath path) {
    return aesPathRow(path).mixComputed ? DatasetMode::Computed : DatasetMode::Stored;
}

bool compilesPrograms(const VMOptions& options) {
    return options.executor == Executor::Jit && aesPathRow(options.aes).roundKeys;
}

// Measured on a 15-core Zen 3 with VAES: on demand, the first touches of LOADs and AESRs
// put an AES latency each on the program's chain, which costs more than the fill's stores
// save, at one thread and at every CPU alike; so the scratchpad is filled everywhere
// until the fill's work is woven into the program.
ScratchMode bestScratchMode(AesPath) { return ScratchMode::Filled; }

// ---- what the engine runs here ----------------------------------------------------------

std::vector<AesPath> availableAesPaths() {
    std::vector<AesPath> out;
    for (AesPath p : allAesPaths)
        if (aesPathSupported(p)) out.push_back(p);
    return out;
}

std::vector<Executor> availableExecutors() {
    std::vector<Executor> out{Executor::Interpreter};
    if (jitUsable()) out.push_back(Executor::Jit);
    return out;
}

AesPath bestAesPath() {
    static const AesPath best = [] {
        for (auto p = std::rbegin(allAesPaths); p != std::rend(allAesPaths); ++p)
            if (aesPathSupported(*p)) return *p;
        return AesPath::Portable;
    }();
    return best;
}

Executor bestExecutor() { return jitUsable() ? Executor::Jit : Executor::Interpreter; }

}  // namespace twfast
