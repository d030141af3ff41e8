// The ways a VM can compute the hash: which AES code, which executor of the program, and
// how compiled code is mapped. Every choice gives the same digests; they differ in speed
// and in what the processor and the system must offer. A VM keeps the options it was
// built with; the defaults are the best this machine runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace twfast {

enum class AesPath : std::uint8_t {
    Portable,  // OpenSSL's EVP cipher, which picks its own code for the processor
    AesNi,     // AES-NI, 8 blocks in flight for bulk work
    Vaes256,   // VAES on ymm registers for bulk work, AES-NI for single blocks
    Vaes512,   // VAES on zmm registers for bulk work, AES-NI for single blocks
    Armv8,     // the ARMv8 crypto extension (AESE/AESMC) on AArch64, 8 blocks in flight for bulk work
};

enum class Executor : std::uint8_t {
    Interpreter,  // the reference interpreter; every processor
    Jit,          // compiled passes; x86-64 with AES-NI or AArch64 with AESE/AESMC, on a hardware AES path
};

// Where a hash's dataset words come from, from DatasetHeight on: the 64 MiB dataset
// shared through the cache (stored), or each word made when it is read, one AES-128
// encryption under the DatasetKey (computed), which needs no dataset at all.
enum class DatasetMode : std::uint8_t { Stored, Computed };

// How a hash's scratchpad is made: the whole 2 MiB written by the fill (filled), or only
// the fold of the fill computed, each 16-byte block made and written the first time the
// program or the write-back touches it (on demand).
enum class ScratchMode : std::uint8_t { Filled, OnDemand };

// How the compiled code's buffer switches between writing and running: two views of the
// same pages, one writable and one executable, or one mapping switched with mprotect.
enum class JitMapping : std::uint8_t { DualView, Mprotect };

// Every AES path, the portable one first, then each processor family's paths from the
// slowest to the fastest (a processor runs the paths of one family at most); every
// executor, the interpreter first.
inline constexpr AesPath allAesPaths[] = {AesPath::Portable, AesPath::AesNi, AesPath::Vaes256, AesPath::Vaes512,
                                          AesPath::Armv8};
inline constexpr Executor allExecutors[] = {Executor::Interpreter, Executor::Jit};
inline constexpr DatasetMode allDatasetModes[] = {DatasetMode::Stored, DatasetMode::Computed};
inline constexpr ScratchMode allScratchModes[] = {ScratchMode::Filled, ScratchMode::OnDemand};

// What this machine runs, probed once (the processor's features, and whether the system
// gives executable memory): the paths this processor runs, in the order of allAesPaths;
// the executors this processor and system run, the interpreter first; the best of each,
// the last of its list.
std::vector<AesPath> availableAesPaths();
std::vector<Executor> availableExecutors();
AesPath bestAesPath();
Executor bestExecutor();

std::string_view aesPathName(AesPath path);
std::optional<AesPath> aesPathFromName(std::string_view name);
std::string_view executorName(Executor e);
std::optional<Executor> executorFromName(std::string_view name);
std::string_view datasetModeName(DatasetMode m);  // "stored", "computed"
std::optional<DatasetMode> datasetModeFromName(std::string_view name);
std::string_view scratchModeName(ScratchMode m);  // "filled", "on-demand"
std::optional<ScratchMode> scratchModeFromName(std::string_view name);

// The faster mode on `path`: with hardware AES a computed word costs less than a read
// from memory, while the portable path's cipher costs a call per block, so there the
// stored dataset wins; the scratchpad is filled on every path (see options.cpp).
DatasetMode bestDatasetMode(AesPath path);
ScratchMode bestScratchMode(AesPath path);

struct VMOptions;
// Whether a VM built with `options` compiles its programs where the system allows: the
// compiled code takes its round keys as the hardware paths keep them, so a VM on the
// portable path interprets.
bool compilesPrograms(const VMOptions& options);

struct VMOptions {
    AesPath aes = bestAesPath();
    // The compiler runs only on a hardware AES path and where executable memory can be
    // had; otherwise the VM interprets.
    Executor executor = bestExecutor();
    // Where two views cannot be had, the VM falls back to mprotect.
    JitMapping mapping = JitMapping::DualView;
    DatasetMode dataset = bestDatasetMode(bestAesPath());
    ScratchMode scratch = bestScratchMode(bestAesPath());
};

}  // namespace twfast
