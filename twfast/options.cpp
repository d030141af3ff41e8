// The names of the engine's options, both ways (the AES paths' names are their rows',
// machine.cpp).
#include "twfast/options.h"

namespace twfast {

// Both enumerators return from the switch; "unknown" is reached only for a value outside them,
// such as a cast integer.
std::string_view ExecutorName(Executor e) {
    switch (e) {
        case Executor::Interpreter: return "interpreter";
        case Executor::Jit: return "jit";
    }
    return "unknown";
}

// Linear, exact and case-sensitive match over AllExecutors, so every name that ExecutorName gives
// maps back to its executor; any other string gives nullopt.
std::optional<Executor> ExecutorFromName(std::string_view name) {
    for (Executor e : AllExecutors)
        if (ExecutorName(e) == name) return e;
    return std::nullopt;
}

// Any value other than Stored is named "computed".
std::string_view DatasetModeName(DatasetMode m) { return m == DatasetMode::Stored ? "stored" : "computed"; }

std::optional<DatasetMode> DatasetModeFromName(std::string_view name) {
    for (DatasetMode m : AllDatasetModes)
        if (DatasetModeName(m) == name) return m;
    return std::nullopt;
}

// Any value other than Filled is named "on-demand".
std::string_view ScratchModeName(ScratchMode m) { return m == ScratchMode::Filled ? "filled" : "on-demand"; }

std::optional<ScratchMode> ScratchModeFromName(std::string_view name) {
    for (ScratchMode m : AllScratchModes)
        if (ScratchModeName(m) == name) return m;
    return std::nullopt;
}

}  // namespace twfast
