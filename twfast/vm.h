// The Tidewarp virtual machine: the working state of the hash for one seed on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "twfast/aes.h"
#include "twfast/jit.h"
#include "twfast/memory.h"
#include "twfast/params.h"

namespace twfast {

struct Dataset;

// One instruction. dst and src keep all 8 bits of their stream bytes; the interpreter
// reduces them to register numbers.
struct instr {
    std::uint8_t op = 0;
    std::uint8_t dst = 0;
    std::uint8_t src = 0;
    std::uint32_t imm = 0;
};
static_assert(sizeof(instr) == 8);

// The register file of one hash.
struct Registers {
    std::array<std::uint64_t, 16> r{};
    std::array<double, 8> f{};
};

// fold[j] is the XOR of every eighth scratch word from word j. Hash keeps it up to date
// as the scratchpad changes (every change XORs old ^ new into the word's lane) instead
// of reading the 2 MiB again at the end.
using Fold = std::array<std::uint64_t, 8>;

// Events counted by the interpreter when asked to (tests and tracing only).
struct PassStats {
    std::array<std::uint64_t, numOps> ops{};  // instructions executed, by opcode
    std::uint64_t branchesTaken = 0;
    std::uint64_t floatRepairs = 0;
    std::uint64_t subnormalsKept = 0;  // float results that were subnormal and stayed so
    std::uint64_t xdomInf = 0;         // float form of opXDOM leaving an infinity
};

// Returned by Hash when it could not be computed: the dataset that the height needs
// could not be allocated. As a big-endian number it is the largest possible digest, so
// it meets no target below the maximum; the caller can also compare against it. The
// next call tries again.
inline constexpr Digest FailedDigest = [] {
    Digest d{};
    for (auto& b : d) b = 0xFF;
    return d;
}();

class VM {
public:
    VM(const VM&) = delete;
    VM& operator=(const VM&) = delete;
    ~VM();

    // The Tidewarp digest of `header` (any length) at `height`. Attaches the seed's
    // dataset on the first call at a height of DatasetHeight or more.
    Digest Hash(std::span<const std::uint8_t> header, std::uint64_t height);

    // Overwrite all of the scratchpad / all of the program from a 32-byte seed digest.
    // With `fold`, the fill also leaves the fold of the new scratchpad there.
    void fillScratch(std::array<std::uint8_t, 32> seed, Fold* fold = nullptr);
    void genProgram(std::array<std::uint8_t, 32> seed);
    // fillScratch (with its fold) and genProgram in one, as Hash does them, and with
    // `compile` the program's compilation: the program stream's chain of encryptions runs
    // inside the fill's loop, where its latency costs nothing. True when the program was
    // compiled.
    bool fillAndGenerate(const std::array<std::uint8_t, 32>& seed, Fold& fold, bool compile);

    // The pieces of Hash after the fill and the program, in the order Hash runs them;
    // offered so that tests and tracing can drive one pass on crafted programs.
    Registers initRegisters(const std::array<std::uint8_t, 32>& seed) const;
    // Clears the branch counters and runs the program once (the reference interpreter).
    // With `fold`, every scratch word the program changes is accounted in it.
    void runProgram(Registers& regs, std::uint64_t loop, PassStats* stats = nullptr, Fold* fold = nullptr);
    // Compiles the current program for runCompiled; false when this VM has no compiler
    // (processor, memory, or a cipher keyed for the portable path).
    bool compileProgram();
    // Runs the compiled program once: the same effect as runProgram with a fold.
    void runCompiled(Registers& regs, std::uint64_t loop, Fold& fold);
    // The 64 dependent dataset reads of a pass; needs an attached dataset.
    void mixDataset(Registers& regs, std::uint64_t loop) const;
    // Write-back of the registers into the scratchpad (accounted in `fold` when given),
    // then the float registers' bits into r[8..15].
    void endPass(Registers& regs, std::uint64_t loop, Fold* fold = nullptr);
    // XOR of every eighth scratch word, starting at words 0..7.
    std::array<std::uint64_t, 8> foldScratch() const;
    // Attaches the dataset of the VM's DatasetKey unless one is held; false when it
    // cannot be had.
    bool attachDataset();

    const Params& params() const { return *params_; }
    const Aes128& aes() const { return aes_; }
    std::span<std::uint64_t> scratch() { return {static_cast<std::uint64_t*>(scratchMem_.data()), scratchWords}; }
    std::span<const std::uint64_t> scratch() const {
        return {static_cast<const std::uint64_t*>(scratchMem_.data()), scratchWords};
    }
    std::span<instr> prog() { return {prog_.get(), progSize_}; }
    std::span<std::uint8_t> taken() { return {taken_.get(), progSize_}; }
    const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
    // Whether Hash can run compiled code on this VM (when the executor asks for it).
    bool canCompile() const { return static_cast<bool>(jit_) && aes_.path != AesPath::Portable; }
    const JitCode& jitCode() const { return jit_; }

private:
    friend std::unique_ptr<VM> NewVM(std::shared_ptr<const Params> p);
    VM() = default;
    void decodeProgram(const std::uint8_t* stream);

    std::shared_ptr<const Params> params_;
    Aes128 aes_;
    MappedBuffer scratchMem_;
    std::unique_ptr<instr[]> prog_;
    std::unique_ptr<std::uint8_t[]> taken_;
    std::unique_ptr<std::uint8_t[]> stream_;  // the program's AES stream, 16 bytes per two instructions
    std::size_t progSize_ = 0;
    std::shared_ptr<const Dataset> dataset_;
    JitCode jit_;
    std::unique_ptr<JitState> jitState_;
};

// The digests of several headers at one height, on as many distinct VMs (one per header,
// all built from the same Params record): out[i] = vms[i]->Hash(headers[i], height). From
// DatasetHeight on, the VMs run their passes side by side, so that their dependent
// dataset reads wait on memory together instead of one after another; below it, or for
// VMs of different records, they hash one after the other. Each VM costs its own
// scratchpad: this trades memory per worker for hash rate where the dataset's latency
// bounds a single hash. At most maxBatch VMs.
inline constexpr std::size_t maxBatch = 8;
void HashBatch(std::span<VM* const> vms, std::span<const std::span<const std::uint8_t>> headers, std::uint64_t height,
               std::span<Digest> out);

// Builds a VM for the given parameters: scratch, prog and taken allocated once and zero,
// no dataset. Returns an empty pointer when `p` is empty or its buffers cannot be
// allocated.
std::unique_ptr<VM> NewVM(std::shared_ptr<const Params> p);

}  // namespace twfast
