// --version and --info: what the tool is and what this machine offers the engine.
#pragma once

#include <string>

namespace twhash {

// "tidewarp-hash <version>"
std::string versionLine();

// The engine's variants in force for hashes from now on (after --aes and --exec).
struct engineVariant {
    std::string aesPath, aesPaths;      // the one in force; every one this processor runs
    std::string executor, executors;
};
engineVariant currentEngineVariant();

// CPUs this process may run on (its affinity mask), at least 1.
unsigned availableCpus();

// Prints the --info report on standard output.
void printInfo();

}  // namespace twhash
