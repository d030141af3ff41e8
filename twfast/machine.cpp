// What this machine runs of the engine's options, and which of them it runs best: from
// the AES paths' table (aes_path.h), the processor and the system's executable memory.
#include <iterator>

#include "twfast/aes_path.h"
#include "twfast/jit.h"
#include "twfast/options.h"

namespace twfast {

std::string_view AesPathName(AesPath path) { return aesPathRow(path).name; }

std::optional<AesPath> AesPathFromName(std::string_view name) {
    for (AesPath p : AllAesPaths)
        if (AesPathName(p) == name) return p;
    return std::nullopt;
}

DatasetMode BestDatasetMode(AesPath path) {
    return aesPathRow(path).mixComputed ? DatasetMode::Computed : DatasetMode::Stored;
}

bool CompilesPrograms(const VMOptions& options) {
    return options.Executor == Executor::Jit && aesPathRow(options.Aes).roundKeys;
}

// Measured on a 15-core Zen 3 with VAES: on demand, the first touches of LOADs and AESRs
// put an AES latency each on the program's chain, which costs more than the fill's stores
// save, at one thread and at every CPU alike; so the scratchpad is filled everywhere
// until the fill's work is woven into the program.
ScratchMode BestScratchMode(AesPath) { return ScratchMode::Filled; }

// ---- what the engine runs here ----------------------------------------------------------

std::vector<AesPath> AvailableAesPaths() {
    std::vector<AesPath> out;
    for (AesPath p : AllAesPaths)
        if (aesPathSupported(p)) out.push_back(p);
    return out;
}

std::vector<Executor> AvailableExecutors() {
    std::vector<Executor> out{Executor::Interpreter};
    if (jitUsable()) out.push_back(Executor::Jit);
    return out;
}

AesPath BestAesPath() {
    static const AesPath best = [] {
        for (auto p = std::rbegin(AllAesPaths); p != std::rend(AllAesPaths); ++p)
            if (aesPathSupported(*p)) return *p;
        return AesPath::Portable;
    }();
    return best;
}

Executor BestExecutor() { return jitUsable() ? Executor::Jit : Executor::Interpreter; }

}  // namespace twfast
