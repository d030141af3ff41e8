// The inside of a VM: its parameters and options, its cipher, its buffers, its compiled
// code and the working state of the hash it computes. The engine works on this record;
// users of the engine see only the VM of tidewarp.h, and tests reach this through
// testing.h. Its members are defined in core.cpp, but for the interpreter, runProgram, in
// interp.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "twfast/aes.h"
#include "twfast/jit.h"
#include "twfast/memory.h"
#include "twfast/options.h"
#include "twfast/params.h"
#include "twfast/pass.h"
#include "twfast/program.h"
#include "twfast/vm.h"

namespace twfast {

struct Dataset;

// A fill and a program generation under way (VMCore::beginFill), for a hash that makes
// them in pieces between other work.
struct FillJob {
    std::uint64_t high = 0;                // bytes 8..15 of every counter block of the fill
    std::array<std::uint8_t, 16> block{};  // the program stream's next input
    AesChainJob chain;                     // the program stream, made alongside the fill
    std::size_t next = 0;                  // the next scratch word to fill
};

// Blocks of the scratchpad (16 bytes, two words each) and the words of the bitmap that
// marks those a hash has made, when its scratchpad is made on demand.
inline constexpr std::size_t scratchBlocks = scratchWords / 2;
inline constexpr std::size_t touchedWords = scratchBlocks / 64;

struct VMCore {
    std::shared_ptr<const Params> params;
    VMOptions options;
    Aes128 aes;         // keyed once with the AesKey, on the options' path
    Aes128 datasetAes;  // keyed once with the DatasetKey: the dataset's words, computed
    // The fill's and the program's ciphers, keyed anew by every hash from its seed digest
    // (made with the VM, so that keying them allocates nothing).
    Aes128 fillAes, programAes;
    MappedBuffer scratchMem;
    std::unique_ptr<instr[]> progMem;
    std::unique_ptr<std::uint8_t[]> takenMem;
    std::unique_ptr<std::uint8_t[]> stream;  // the program's AES stream, 16 bytes per two instructions
    std::shared_ptr<const Dataset> dataset;  // empty until the first hash that needs it
    // On demand: bit b of the bitmap says that block b of this hash's scratchpad is made;
    // `fillStream` is the part of the fill's fold still to be made (the fill's cipher and
    // counter high half are the hash's own from beginFill on).
    std::unique_ptr<std::uint64_t[]> touchedMem;
    FillStream fillStream;
    JitCode jit;            // empty when this VM interprets
    JitState state;         // registers and fold of the hash being computed
    bool compiled = false;  // whether this hash's program runs compiled

    std::span<std::uint64_t> scratch() { return {static_cast<std::uint64_t*>(scratchMem.data()), scratchWords}; }
    std::span<const std::uint64_t> scratch() const {
        return {static_cast<const std::uint64_t*>(scratchMem.data()), scratchWords};
    }
    // ProgSize instructions and as many counters (NewVM refuses a negative ProgSize).
    std::span<instr> prog() { return {progMem.get(), static_cast<std::size_t>(params->ProgSize)}; }
    std::span<std::uint8_t> taken() { return {takenMem.get(), static_cast<std::size_t>(params->ProgSize)}; }

    bool onDemand() const { return options.Scratch == ScratchMode::OnDemand; }
    bool computedDataset() const { return options.Dataset == DatasetMode::Computed; }
    // On demand: makes the block that holds scratch word w unless this hash made it.
    void touch(std::size_t w) {
        const std::size_t b = w >> 1;
        std::uint64_t& marks = touchedMem[b >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (b & 63);
        if (marks & bit) return;
        marks |= bit;
        aesFillBlock(fillAes, b, fillStream.high, state.scratch + 2 * b);
    }
    // The write-back of the hash's registers (state), on demand making the blocks it
    // touches first.
    void writeBackState(std::uint64_t loop) { endPass(state.regs, loop, &state.fold); }

    // Overwrite all of the scratchpad / all of the program from a 32-byte seed digest.
    // With `fold`, the fill also leaves the fold of the new scratchpad there.
    void fillScratch(Digest seed, Fold* fold = nullptr);
    void genProgram(Digest seed);
    // fillScratch (with its fold) and genProgram in one, as a hash does them: the program
    // stream's chain of encryptions runs inside the fill's loop, where its latency costs
    // nothing. With `compile`, the program is compiled too; true when it was. Made on
    // demand, the fold is that of the part of the fill made so far (finalFold makes the
    // rest). fillScratch, on demand too, makes the whole scratchpad and marks every block.
    bool fillAndGenerate(const Digest& seed, Fold& fold, bool compile);
    // fillAndGenerate in pieces: beginFill keys the ciphers (the fold in state.fold starts
    // at zero); fillSome fills up to `words` more scratch words, the program stream
    // advancing with it, and says whether the program can be made: the scratchpad is full,
    // or, made on demand, the program stream is (only the fold is made then, and what is
    // left of it goes on in `stream`); finishFill makes the rest of the program stream,
    // decodes the program and, with `compile`, compiles it (true when it did); on demand
    // it also makes the blocks the registers start from. `job` must stay where it is
    // from beginFill to finishFill.
    void beginFill(const Digest& seed, FillJob& job);
    bool fillSome(FillJob& job, std::size_t words);
    bool finishFill(FillJob& job, bool compile);

    // The registers a hash starts from, after the fill.
    Registers initRegisters(const Digest& seed) const;
    // A hash's way to its passes, as every executor and order takes it: after the fill
    // (fillSome), the program made and compiled where the VM can, and the registers.
    void startPasses(const Digest& seed, FillJob& job);
    // The fill, the program and the registers at once.
    void prepareHash(const Digest& seed);
    // The digest of the hash once its passes are done.
    Digest digest(const Digest& seed);
    // The fold of the hash's scratchpad as it ends: on demand, the rest of the fill's fold
    // is made first.
    const Fold& finalFold();
    // Clears the branch counters and runs the program once (the reference interpreter).
    // With `fold`, every scratch word the program changes is accounted in it.
    void runProgram(Registers& regs, std::uint64_t loop, PassStats* stats = nullptr, Fold* fold = nullptr);
    // Whether this VM compiles its programs: the options ask for it, the processor and the
    // cipher's path allow it, and the system has not refused executable memory.
    bool canCompile() const { return options.Executor == Executor::Jit && jit && !jitRefused(jit); }
    // Compiles the current program for runCompiled; false when this VM cannot.
    bool compileProgram();
    // Runs the compiled program once: the same effect as runProgram with a fold.
    void runCompiled(Registers& regs, std::uint64_t loop, Fold& fold);
    // The program's run of pass `loop` on the hash's state, compiled where it was, else
    // interpreted.
    void runPass(std::uint64_t loop);
    // The 64 dependent dataset reads of a pass; stored, it needs an attached dataset.
    void mixDataset(Registers& regs, std::uint64_t loop);
    // Write-back of the registers into the scratchpad (accounted in `fold` when given),
    // then the float registers' bits into r[8..15].
    void endPass(Registers& regs, std::uint64_t loop, Fold* fold = nullptr);
    // XOR of every eighth scratch word, starting at words 0..7.
    Fold foldScratch() const;
    // Attaches the dataset of the VM's DatasetKey unless one is held (or its words are
    // computed); false when it cannot be had.
    bool attachDataset();

private:
    void decodeProgram(const std::uint8_t* stream);
};

// The inside of a VM made by NewVM.
VMCore& core(VM& vm);

// The passes of a hash: Loops, or none for a record whose Loops is not positive.
inline std::uint64_t loopsOf(const Params& p) { return p.Loops > 0 ? static_cast<std::uint64_t>(p.Loops) : 0; }

// Whether two VMs can hash side by side: one Params record, one dataset and scratchpad mode.
inline bool sameKind(const VMCore& a, const VMCore& b) {
    return a.params == b.params && a.options.Dataset == b.options.Dataset && a.options.Scratch == b.options.Scratch;
}

}  // namespace twfast
