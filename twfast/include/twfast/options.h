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
inline constexpr AesPath AllAesPaths[] = {AesPath::Portable, AesPath::AesNi, AesPath::Vaes256, AesPath::Vaes512,
                                          AesPath::Armv8};
inline constexpr Executor AllExecutors[] = {Executor::Interpreter, Executor::Jit};
inline constexpr DatasetMode AllDatasetModes[] = {DatasetMode::Stored, DatasetMode::Computed};
inline constexpr ScratchMode AllScratchModes[] = {ScratchMode::Filled, ScratchMode::OnDemand};

// What this machine runs, probed once (the processor's features, and whether the system
// gives executable memory): the paths this processor runs, in the order of AllAesPaths;
// the executors this processor and system run, the interpreter first; the best of each,
// the last of its list.
std::vector<AesPath> AvailableAesPaths();
std::vector<Executor> AvailableExecutors();
AesPath BestAesPath();
Executor BestExecutor();

std::string_view AesPathName(AesPath path);
std::optional<AesPath> AesPathFromName(std::string_view name);
std::string_view ExecutorName(Executor e);
std::optional<Executor> ExecutorFromName(std::string_view name);
std::string_view DatasetModeName(DatasetMode m);  // "stored", "computed"
std::optional<DatasetMode> DatasetModeFromName(std::string_view name);
std::string_view ScratchModeName(ScratchMode m);  // "filled", "on-demand"
std::optional<ScratchMode> ScratchModeFromName(std::string_view name);

// The faster mode on `path`: with hardware AES a computed word costs less than a read
// from memory, while the portable path's cipher costs a call per block, so there the
// stored dataset wins; the scratchpad is filled on every path (see options.cpp).
DatasetMode BestDatasetMode(AesPath path);
ScratchMode BestScratchMode(AesPath path);

struct VMOptions;
// Whether a VM built with `options` compiles its programs where the system allows: the
// compiled code takes its round keys as the hardware paths keep them, so a VM on the
// portable path interprets.
bool CompilesPrograms(const VMOptions& options);

struct VMOptions {
    AesPath Aes = BestAesPath();
    // The compiler runs only on a hardware AES path and where executable memory can be
    // had; otherwise the VM interprets.
    twfast::Executor Executor = BestExecutor();
    // Where two views cannot be had, the VM falls back to mprotect.
    JitMapping Mapping = JitMapping::DualView;
    DatasetMode Dataset = BestDatasetMode(BestAesPath());
    ScratchMode Scratch = BestScratchMode(BestAesPath());
};

}  // namespace twfast
