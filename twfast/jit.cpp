// Compiling a program: one template per instruction copied into the code ring, then the
// patches. The copy loop has no data-dependent branch (every template carries the same
// patches, aimed past its end where it has none), so a new program every hash costs no
// mispredictions, and a compilation stays at a few nanoseconds per instruction. The loop
// is the same on every processor family; what differs (the templates, how a patch is
// written, the frame) comes from the family's record in jit_patch.h.
#include "twfast/jit.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "twfast/aes.h"
#include "twfast/jit_patch.h"
#include "twfast/jit_ring.h"
#include "twfast/jit_templates.h"

namespace twfast {

namespace {

// Code ring per VM: room for several programs, so that a compilation writes lines that
// have left the instruction cache.
constexpr std::size_t ringBytes = std::size_t{192} << 10;

// Instructions per slice of a compilation: the template entries of a slice are fetched two
// slices ahead and its template bytes one slice ahead, so that the misses on the tables
// (cold after the fill's 2 MiB) overlap with the copying in between.
constexpr std::size_t slice = 32;

#ifdef TWFAST_JIT
// The compiled code encrypts with the processor's AES instructions.
bool cpuCanJit() { return aesPathSupported(Native::aesPath()); }

// Whether code written through the writable view of two runs from the executable one once
// flushed: a function is written, run, rewritten in place and run again. So it is on the
// processors themselves; an emulator that translates code once and watches only the
// view it runs from for writes (qemu-user) runs the first function twice, and there the
// compiler maps its code once, switched with mprotect, which such an emulator does see.
// Probed once.
bool dualViewCoherent() {
    static const bool coherent = [] {
        auto ring = mapCodeRing(codePageSize(), JitMapping::DualView);
        if (!ring || !ring->dual) return false;
        for (std::uint32_t v : {0x5EED1u, 0xC0DE2u}) {
            const std::size_t len = Native::returning(ring->write, v);
            Native::flush(ring->exec, ring->exec + len);
            using ProbeFn = std::uint32_t (*)();
            if (reinterpret_cast<ProbeFn>(ring->exec)() != v) return false;
        }
        return true;
    }();
    return coherent;
}

// Copies a template in whole 64-byte pieces; the code buffer keeps 64 bytes of slack.
inline void copyTpl(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
    for (std::size_t k = 0; k < len; k += 64) std::memcpy(dst + k, src + k, 64);
}

// Template indices of instructions from..to, and their table entries fetched.
void fetchEntries(const Templates& t, std::uint16_t* index, const instr* prog, std::size_t from, std::size_t to,
                  unsigned mode) {
    for (std::size_t i = from; i < to; ++i) {
        index[i] = static_cast<std::uint16_t>(templateOf(t, prog[i], mode));
        __builtin_prefetch(t.body.data() + index[i]);
    }
}

// Template bytes of instructions from..to (their entries fetched before).
void fetchBytes(const Templates& t, const std::uint16_t* index, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        const Tpl& tpl = t.body[index[i]];
        __builtin_prefetch(t.pool.data() + tpl.off);
        __builtin_prefetch(t.pool.data() + tpl.off + tpl.len - 1);
    }
}
#endif

}  // namespace

JitCode::JitCode() = default;
JitCode::JitCode(JitCode&&) noexcept = default;
JitCode& JitCode::operator=(JitCode&&) noexcept = default;
JitCode::~JitCode() = default;

JitCode makeJitCode(std::size_t instructions, JitMapping mapping) noexcept {
    JitCode code;
#ifdef TWFAST_JIT
    if (!cpuCanJit()) return code;
    try {
        const Templates& t = Native::templates();
        const std::size_t bound = t.touch.len + 64 + t.prologue.len + t.epilogue.len +
                                  instructions * (t.maxBody + t.maxStub) + (instructions / 16 + 1) * t.zero.len + 64 +
                                  Native::reach + 64;
        const std::size_t page = codePageSize();
        const std::size_t size = (std::max(bound, ringBytes) + page - 1) / page * page;
        auto ring =
            mapCodeRing(size, mapping == JitMapping::DualView && !dualViewCoherent() ? JitMapping::Mprotect : mapping);
        if (!ring) return code;
        ring->start = size;  // the first program goes to the start of the ring
        code.labels.reset(new (std::nothrow) std::uint32_t[instructions + 1]);
        code.stubs.reset(new (std::nothrow) JitCode::Stub[instructions + 1]);
        code.index.reset(new (std::nothrow) std::uint16_t[instructions + 1]);
        if (!code.labels || !code.stubs || !code.index) return JitCode{};
        code.ring = std::move(ring);
        code.progSize = instructions;
    } catch (const std::bad_alloc&) {
        return JitCode{};
    }
#else
    (void)instructions;
    (void)mapping;
#endif
    return code;
}

bool jitRefused(const JitCode& code) noexcept { return code.ring && code.ring->refused; }

#ifdef TWFAST_JIT
namespace {

template <class Arch>
bool compileWith(JitCode& code, std::span<const instr> prog, const Params& p, bool onDemand) noexcept {
    CodeRing& ring = *code.ring;
    const Templates& t = Arch::templates();
    const std::uint8_t* const pool = t.pool.data();
    const Tpl* const body = t.body.data();
    const std::size_t n = prog.size();

    // A bound on the code's size and the number of branches, from the opcodes alone: the
    // template tables are not touched here, they are fetched a slice ahead of use.
    std::size_t branches = 0, bound = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned op = prog[i].op < numOps ? prog[i].op : numOps;
        bound += t.opBound[op];
        branches += op == opCBRANCH;
    }
    const std::size_t counterBytes = (branches + 15) / 16 * 16;
    bound += t.touch.len + 64 + t.prologue.len + t.epilogue.len + counterBytes / 16 * t.zero.len;
    const std::size_t frame = Arch::frame(counterBytes);
    if (!Arch::fits(frame, bound)) return false;

    // The next free place in the ring, or its start when the program does not fit there.
    std::size_t start = (ring.start + ring.codeSize + 63) & ~std::size_t{63};
    if (start + bound + 64 + Arch::reach > ring.size) start = 0;
    if (bound + 64 + Arch::reach > ring.size) return false;
    if (!ringBeginWrite(ring)) return false;
    std::uint8_t* const out = ring.write + start;

    // On demand, the touch stub that the scratchpad accesses call, then the pass itself,
    // from a 64-byte boundary.
    const std::size_t touchAt = 0;
    const std::size_t entry = onDemand ? (t.touch.len + 63) & ~std::size_t{63} : 0;
    if (onDemand) copyTpl(out, pool + t.touch.off, t.touch.len);
    std::size_t pos = entry;

    // Prologue, and the clearing of the taken counters.
    copyTpl(out + pos, pool + t.prologue.off, t.prologue.len);
    Arch::prologue(out + pos, t.prologue, frame, p.BranchMask);
    pos += t.prologue.len;
    for (std::size_t k = 0; k < counterBytes; k += 16) {
        copyTpl(out + pos, pool + t.zero.off, t.zero.len);
        Arch::zero(out + pos, t.zero, k);
        pos += t.zero.len;
    }

    // The instructions, slice by slice.
    std::uint16_t* const index = code.index.get();
    std::uint32_t* const labels = code.labels.get();
    JitCode::Stub* const stubs = code.stubs.get();
    const instr* const in0 = prog.data();
    std::size_t nStubs = 0, branch = 0;
    const unsigned mode = onDemand ? 1 : 0;
    fetchEntries(t, index, in0, 0, std::min(n, 2 * slice), mode);
    fetchBytes(t, index, 0, std::min(n, slice));
    for (std::size_t from = 0; from < n; from += slice) {
        const std::size_t end = std::min(n, from + slice);
        const std::size_t ahead1 = std::min(n, end + slice), ahead2 = std::min(n, end + 2 * slice);
        fetchBytes(t, index, end, ahead1);
        fetchEntries(t, index, in0, ahead1, ahead2, mode);
        for (std::size_t p2 = pos + 256; p2 < pos + 256 + slice * 48; p2 += 64) __builtin_prefetch(out + p2, 1);

        for (std::size_t i = from; i < end; ++i) {
            labels[i] = static_cast<std::uint32_t>(pos);
            const instr in = in0[i];
            const Tpl& tpl = body[index[i]];
            std::uint8_t* const at = out + pos;
            std::memcpy(at, pool + tpl.off, 64);
            if (tpl.len > 64) [[unlikely]]
                copyTpl(at + 64, pool + tpl.off + 64, tpl.len - 64u);
            Arch::imm(at + tpl.imm, in.imm);
            // Float check: the stub to emit later (counted only for a float operation).
            stubs[nStubs] = {static_cast<std::uint32_t>(pos + tpl.check), static_cast<std::uint32_t>(pos + tpl.len),
                             static_cast<std::uint8_t>(in.dst & 15)};
            nStubs += tpl.flags & isFloatCheck;
            // On demand, the call of the touch stub (past the end for every other template).
            Arch::jump(out, pos + ((tpl.flags & isTouch) ? tpl.check : tpl.len), touchAt);
            // Branch: mask, counter and target (past the end for every other template).
            const unsigned taken = (tpl.flags & isBranch) >> 1;
            const std::size_t base = taken ? tpl.imm : tpl.len;
            Arch::branch(at + base, p.BranchMask, static_cast<std::uint32_t>(Arch::counter(branch)));
            branch += taken;
            const std::size_t back = in.imm % branchSpan + 1;
            const std::size_t target = i >= back ? i - back : 0;
            const std::size_t jump = taken ? tpl.len - 4u : tpl.len;
            Arch::jump(out, pos + jump, labels[target]);
            pos += tpl.len;
        }
    }
    labels[n] = static_cast<std::uint32_t>(pos);

    copyTpl(out + pos, pool + t.epilogue.off, t.epilogue.len);
    Arch::epilogue(out + pos, t.epilogue, frame);
    pos += t.epilogue.len;

    // Repair stubs, out of the way of the straight-line code.
    for (std::size_t k = 0; k < nStubs; ++k) {
        const JitCode::Stub& st = stubs[k];
        const Tpl& tpl = t.stub[st.reg];
        copyTpl(out + pos, pool + tpl.off, tpl.len);
        Arch::check(out, st.jump, pos);
        Arch::jump(out, pos + tpl.len - 4, st.back);
        pos += tpl.len;
    }
    ring.start = start + entry;
    ring.codeSize = pos - entry;
    if (!ringEndWrite(ring)) return false;
    Arch::flush(ring.exec + start, ring.exec + start + pos);
    return true;
}

}  // namespace
#endif

bool jitCompile(JitCode& code, std::span<const instr> prog, const Params& p, bool onDemand) noexcept {
    if (!code || code.ring->refused || prog.size() > code.progSize) return false;
#ifdef TWFAST_JIT
    return compileWith<Native>(code, prog, p, onDemand);
#else
    (void)p;
    (void)onDemand;
    return false;
#endif
}

void jitRun(const JitCode& code, JitState& st) noexcept {
    using PassFn = void (*)(JitState*);
    reinterpret_cast<PassFn>(code.ring->exec + code.ring->start)(&st);
}

bool jitUsable() {
#ifdef TWFAST_JIT
    static const bool usable = cpuCanJit() && static_cast<bool>(makeJitCode(1, JitMapping::DualView));
    return usable;
#else
    return false;
#endif
}

std::size_t jitSharedBytes() {
#ifdef TWFAST_JIT
    if (!jitUsable()) return 0;
    const Templates& t = Native::templates();
    return t.pool.size() + t.body.size() * sizeof(Tpl);
#else
    return 0;
#endif
}

std::span<const std::uint8_t> jitCodeBytes(const JitCode& code) {
    if (!code) return {};
    return {code.ring->exec + code.ring->start, code.ring->codeSize};
}

void jitInitState(JitState& st, const Aes128& hardwareCipher, std::uint64_t rotSalt) {
    st.salt = rotSalt;
    constexpr std::uint64_t mant = 0x000FFFFFFFFFFFFFULL, one = 0x3FF0000000000000ULL;
    const std::uint64_t consts[8] = {mant, 0, one, 0, one | 1, 0, 0x7FFFFFFFFFFFFFFFULL, 0};
    std::memcpy(st.consts, consts, sizeof consts);
    std::memcpy(st.roundKeys, hardwareCipher.schedule.data(), sizeof st.roundKeys);
}

}  // namespace twfast
