// The names of the engine's options, both ways (the AES paths' names are their rows',
// machine.cpp).
#include "twfast/options.h"

namespace twfast {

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

}  // namespace twfast
