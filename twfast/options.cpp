// The names of the engine's options, both ways.
#include "twfast/options.h"

namespace twfast {

std::string_view aesPathName(AesPath path) {
    switch (path) {
        case AesPath::Portable: return "portable";
        case AesPath::AesNi: return "aesni";
        case AesPath::Vaes256: return "vaes256";
        case AesPath::Vaes512: return "vaes512";
        case AesPath::Armv8: return "armv8";
    }
    return "unknown";
}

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
    return path == AesPath::Portable ? DatasetMode::Stored : DatasetMode::Computed;
}

// Measured on a 15-core Zen 3 with VAES: on demand, the first touches of LOADs and AESRs
// put an AES latency each on the program's chain, which costs more than the fill's stores
// save, at one thread and at every CPU alike; so the scratchpad is filled everywhere
// until the fill's work is woven into the program.
ScratchMode bestScratchMode(AesPath) { return ScratchMode::Filled; }

}  // namespace twfast
