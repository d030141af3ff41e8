// The program compiler: turns one hash's program into x86-64 machine code that runs a
// whole pass, so the registers live in machine registers instead of an array and every
// taken branch is a direct jump. The interpreter in hash.cpp stays the reference and the
// portable path; Hash uses compiled code only where the processor and the system allow
// it (x86-64 with AES-NI, an executable mapping), and tests and tools may switch the
// executor with setExecutor, as they switch AES paths with setAesPath.
//
// Code is written through a writable view of the buffer and run through a separate
// executable view of the same pages (or, where two views cannot be had, one mapping
// switched between writable and executable); no view is ever writable and executable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "twfast/params.h"

namespace twfast {

struct instr;
struct Aes128;

enum class Executor : std::uint8_t {
    Interpreter,  // the reference interpreter; every processor
    Jit,          // compiled passes; x86-64 with AES-NI
};

// The executors this processor and system can run, the interpreter first.
std::vector<Executor> availableExecutors();
// Selects the executor for hashes from now on. False (and no change) when it cannot run.
bool setExecutor(Executor e);
Executor currentExecutor();
std::string_view executorName(Executor e);
std::optional<Executor> executorFromName(std::string_view name);

// The state that one compiled pass reads and writes; the generated code knows these
// offsets (checked by static_asserts in jit.cpp).
struct alignas(64) JitState {
    std::uint64_t r[16];           // 0: integer registers
    double f[8];                   // 128: float registers
    std::uint64_t fold[8];         // 192: fold of the scratchpad, kept up to date by the pass
    std::uint64_t* scratch;        // 256: the VM's scratchpad
    std::uint64_t loop;            // 264: index of the pass
    std::uint64_t salt;            // 272: RotSalt
    std::uint64_t pad;             // 280
    std::uint64_t consts[8];       // 288: float masks (two lanes each), see jitInitState
    std::uint8_t roundKeys[176];   // 352: AES-NI round keys of the VM's cipher
};

// Sets the constants, the salt and the round keys (from a cipher keyed on a hardware path).
void jitInitState(JitState& st, const Aes128& hardwareCipher, std::uint64_t rotSalt);

// Views of one code buffer and the bookkeeping of a compilation, allocated once per VM.
struct JitCode {
    struct Mapping;
    struct Stub {
        std::uint32_t jump;  // offset of the rel32 of the float check's jump to the stub
        std::uint32_t back;  // where the stub returns
        std::uint8_t reg;    // dst selector, low four bits
    };
    std::unique_ptr<Mapping> map;
    std::unique_ptr<std::uint32_t[]> labels;  // code offset of every instruction
    std::unique_ptr<Stub[]> stubs;
    std::unique_ptr<std::uint16_t[]> index;   // template of every instruction
    // Where a compilation made in pieces stands.
    struct Progress {
        const instr* prog = nullptr;
        std::size_t n = 0, next = 0;  // instructions, and the next one to emit
        std::size_t start = 0, pos = 0;
        std::size_t stubs = 0, branches = 0;
        std::size_t entriesUpTo = 0;  // instructions whose template is known
        std::uint32_t frame = 0, mask = 0;
    };
    Progress progress;
    std::size_t progSize = 0;
    bool emitting = false;  // between jitBegin and jitFinish
    bool compiled = false;
    JitCode();
    JitCode(JitCode&&) noexcept;
    JitCode& operator=(JitCode&&) noexcept;
    ~JitCode();
    explicit operator bool() const { return map != nullptr; }
};

// A code buffer for programs of `progSize` instructions; empty when the processor lacks
// AES-NI or no executable memory can be had (the caller then interprets).
JitCode makeJitCode(std::size_t progSize) noexcept;

// Compiles `prog` (progSize instructions) under the branch mask and salt of `p`. False
// when the code does not fit, which a real program never reaches; the caller then
// interprets.
bool jitCompile(JitCode& code, std::span<const instr> prog, const Params& p) noexcept;

// The same compilation in pieces: jitBegin lays out the code, each jitEmit emits up to
// `count` more instructions (true once all are) and fetches the templates of the next
// pieces ahead, jitFinish emits the rest and makes the code runnable. `prog` must stay
// unchanged until jitFinish. False when the code cannot be had.
bool jitBegin(JitCode& code, std::span<const instr> prog, const Params& p) noexcept;
bool jitEmit(JitCode& code, std::size_t count) noexcept;
bool jitFinish(JitCode& code) noexcept;

// Runs the compiled pass once on `st`. The float environment must be the one Hash sets.
void jitRun(const JitCode& code, JitState& st) noexcept;

// Bytes of the process-wide instruction templates (shared by every VM).
std::size_t jitSharedBytes();

// The machine code of the last compilation (benchmarks, tests, disassembly).
std::span<const std::uint8_t> jitCodeBytes(const JitCode& code);

// How the code buffer switches between writing and running.
enum class JitMapping : std::uint8_t { DualView, Mprotect };
// Forces one way for buffers made from now on (measurement and tests); false when the
// system cannot provide it.
bool setJitMapping(JitMapping m);
JitMapping currentJitMapping();

}  // namespace twfast
