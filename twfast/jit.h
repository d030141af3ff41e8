// The program compiler: turns one hash's program into x86-64 or AArch64 machine code that
// runs a whole pass, so the registers live in machine registers instead of an array and
// every taken branch is a direct jump. The interpreter stays the reference and the
// portable path; a VM runs compiled code only where the processor and the system allow it
// (x86-64 with AES-NI or little-endian AArch64 with AESE/AESMC, and executable memory) and
// its options ask for it.
//
// Every possible instruction is assembled once per process into a template
// (jit_templates.h); compiling copies one template per instruction into a ring of code
// (jit_ring.h) and patches immediates, branch targets and float checks, as the processor
// family's record in jit_patch.h writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "twfast/options.h"
#include "twfast/params.h"
#include "twfast/program.h"

namespace twfast {

struct Aes128;
struct CodeRing;

// The state that one compiled pass reads and writes. The generated code knows these
// offsets (the templates take them with offsetof). A VM keeps its hash's
// registers and fold here whichever executor runs, so that a pass needs no copying.
struct alignas(64) JitState {
    Registers regs;                 // 0: r[16], 128: f[8]
    Fold fold{};                    // 192: fold of the scratchpad, kept up to date by the pass
    std::uint64_t* scratch{};       // 256: the VM's scratchpad
    std::uint64_t loop = 0;         // 264: index of the pass
    std::uint64_t salt = 0;         // 272: RotSalt
    std::uint64_t pad = 0;          // 280
    std::uint64_t consts[8]{};      // 288: float masks (two lanes each), see jitInitState
    std::uint8_t roundKeys[176]{};  // 352: the 11 round keys of the VM's cipher (AES-NI and ARMv8 alike)
    // A scratchpad made on demand: the fill's round keys (its cipher's schedule, keyed anew
    // by every hash), bytes 8..15 of its counter blocks, and the bitmap of blocks made.
    const std::uint8_t* fillKeys = nullptr;  // 528
    std::uint64_t fillHigh = 0;              // 536
    std::uint64_t* touched = nullptr;        // 544
};

// Sets the constants, the salt and the round keys (from a cipher keyed on a hardware path).
void jitInitState(JitState& st, const Aes128& hardwareCipher, std::uint64_t rotSalt);

// The code ring and the bookkeeping of a compilation, allocated once per VM.
struct JitCode {
    struct Stub {
        std::uint32_t jump;  // offset of the rel32 of the float check's jump to the stub
        std::uint32_t back;  // where the stub returns
        std::uint8_t reg;    // dst selector, low four bits
    };
    std::unique_ptr<CodeRing> ring;
    std::unique_ptr<std::uint32_t[]> labels;  // code offset of every instruction
    std::unique_ptr<Stub[]> stubs;
    std::unique_ptr<std::uint16_t[]> index;  // template of every instruction
    std::size_t progSize = 0;                // the ProgSize it was made for: the arrays' room
    JitCode();
    JitCode(JitCode&&) noexcept;
    JitCode& operator=(JitCode&&) noexcept;
    ~JitCode();
    explicit operator bool() const { return ring != nullptr; }
};

// Whether this processor and system can run compiled code at all (probed once).
bool jitUsable();

// A code buffer for programs of `instructions` instructions (a ProgSize), mapped as
// `mapping` asks (or with mprotect where two views cannot be had); empty when the
// processor lacks its AES instructions or no memory can be had (the caller then
// interprets). Two views are taken only where the system runs what is written through
// the other view once flushed (probed once; not so under qemu-user).
JitCode makeJitCode(std::size_t instructions, JitMapping mapping) noexcept;

// Compiles `prog` (at most code.progSize instructions) under the branch mask of `p`. False
// when the code cannot be run: it does not fit (which a real program never reaches) or
// the system refuses to make it executable. The caller then interprets. With `onDemand`,
// every scratchpad access first makes its block unless the state's bitmap marks it
// (the state's fill fields must then be set).
bool jitCompile(JitCode& code, std::span<const instr> prog, const Params& p, bool onDemand = false) noexcept;

// Whether the system has refused to make this buffer's code executable. It is asked once:
// after a refusal every jitCompile fails at once, without compiling.
bool jitRefused(const JitCode& code) noexcept;

// Runs the compiled pass once on `st`. The float environment must be the one Hash sets.
void jitRun(const JitCode& code, JitState& st) noexcept;

// Bytes of the process-wide instruction templates (shared by every VM).
std::size_t jitSharedBytes();

// The machine code of the last compilation (benchmarks, tests, disassembly).
std::span<const std::uint8_t> jitCodeBytes(const JitCode& code);

}  // namespace twfast
