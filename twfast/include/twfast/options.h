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
    Jit,          // compiled passes; x86-64 with AES-NI and an x86 hardware AES path
};

// How the compiled code's buffer switches between writing and running: two views of the
// same pages, one writable and one executable, or one mapping switched with mprotect.
enum class JitMapping : std::uint8_t { DualView, Mprotect };

// Every AES path, the portable one first, then each processor family's paths from the
// slowest to the fastest (a processor runs the paths of one family at most); every
// executor, the interpreter first.
inline constexpr AesPath allAesPaths[] = {AesPath::Portable, AesPath::AesNi, AesPath::Vaes256, AesPath::Vaes512,
                                          AesPath::Armv8};
inline constexpr Executor allExecutors[] = {Executor::Interpreter, Executor::Jit};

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

struct VMOptions {
    AesPath aes = bestAesPath();
    // The compiler runs only on a hardware AES path and where executable memory can be
    // had; otherwise the VM interprets.
    Executor executor = bestExecutor();
    // Where two views cannot be had, the VM falls back to mprotect.
    JitMapping mapping = JitMapping::DualView;
};

}  // namespace twfast
