// --version and --info: what the tool is and what this machine offers the engine.
#pragma once

#include <string>

#include "twfast/tidewarp.h"

namespace twhash {

// "tidewarp-hash <version>"
std::string versionLine();

// The engine's variants that VMs built with `options` hash with (the compiler runs only
// on a hardware AES path, so the portable path always interprets).
struct engineVariant {
    std::string AesPath, AesPaths;  // the one in force; every one this processor runs
    std::string Executor, Executors;
    std::string Dataset, Scratch;  // where dataset words come from; how the scratchpad is made
};
engineVariant currentEngineVariant(const twfast::VMOptions& options);

// CPUs this process may run on (its affinity mask), at least 1.
unsigned availableCpus();

// Prints the --info report on standard output.
void printInfo(const twfast::VMOptions& options);

}  // namespace twhash
