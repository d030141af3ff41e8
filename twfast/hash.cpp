// Hash execution: the reference interpreter of the program, the dataset mixing, the
// write-back, the fold and the final digest.
#include "twfast/hash.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "twfast/bytes.h"
#include "twfast/dataset.h"
#include "twfast/sha256.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace twfast {

namespace {

// The digest needs binary64 arithmetic rounded to nearest with subnormals kept. A thread
// that arrives with flush-to-zero, denormals-are-zero, another rounding mode or unmasked
// float exceptions gets the default environment for the duration of the hash.
class FloatEnvGuard {
public:
#if defined(__x86_64__) || defined(__i386__)
    FloatEnvGuard() : saved_(_mm_getcsr()) {
        constexpr unsigned ftz = 0x8000, daz = 0x0040, rounding = 0x6000, masks = 0x1F80;
        const unsigned wanted = (saved_ & ~(ftz | daz | rounding)) | masks;
        if (wanted != saved_) {
            _mm_setcsr(wanted);
            restore_ = true;
        }
    }
    ~FloatEnvGuard() {
        if (restore_) _mm_setcsr(saved_);
    }

private:
    unsigned saved_;
    bool restore_ = false;
#endif
};

// Zero, an infinity or a NaN: the results that the float check repairs.
inline bool needsRepair(double v) {
    const std::uint64_t mag = bits(v) & 0x7FFFFFFFFFFFFFFFULL;
    return mag == 0 || mag >= 0x7FF0000000000000ULL;
}

inline bool isSubnormal(double v) {
    const std::uint64_t mag = bits(v) & 0x7FFFFFFFFFFFFFFFULL;
    return mag != 0 && mag < 0x0010000000000000ULL;
}

struct ProgramView {
    const instr* prog;
    std::uint8_t* taken;
    std::uint64_t* scratch;
    std::int64_t size;
    std::uint64_t branchMask;
    std::uint64_t rotSalt;
    const Aes128* aes;
};

// `fold` receives old ^ new of every scratch word the program changes, in the word's lane.
template <bool Counting>
void interpret(const ProgramView& v, Registers& regs, std::uint64_t loop, PassStats* stats, std::uint64_t* fold) {
    std::uint64_t r[16];
    double f[8];
    for (int i = 0; i < 16; ++i) r[i] = regs.r[i];
    for (int i = 0; i < 8; ++i) f[i] = regs.f[i];
    std::uint64_t* const scratch = v.scratch;

    std::int64_t pc = 0;
    while (pc < v.size) {
        const instr in = v.prog[pc];
        const unsigned d = in.dst & 15, s = in.src & 15;
        const unsigned fd = in.dst & 7, fs = in.src & 7;
        const std::uint64_t imm = in.imm;  // zero-extended
        if constexpr (Counting) {
            if (in.op < numOps) ++stats->ops[in.op];
        }
        switch (in.op) {
            case opIADD: r[d] = r[d] + r[s] + imm; break;
            case opIMUL: r[d] = r[d] * (r[s] | 1); break;
            case opIMULH:
                r[d] = static_cast<std::uint64_t>((static_cast<unsigned __int128>(r[d]) * r[s]) >> 64) ^ imm;
                break;
            case opIXOR: r[d] = r[d] ^ (r[s] + v.rotSalt); break;
            case opIROTR: r[d] = std::rotr(r[d], static_cast<int>((imm ^ r[s]) & 63)); break;
            case opINEG: r[d] = ~r[d] + imm; break;
            case opFADD:
            case opFMUL:
            case opFDIV:
            case opFSQRT: {
                double x;
                if (in.op == opFADD) x = f[fd] + f[fs];
                else if (in.op == opFMUL) x = f[fd] * f[fs];
                else if (in.op == opFDIV) x = f[fd] / normFloat(bits(f[fs]));
                else x = std::sqrt(std::fabs(f[fd]));
                if (needsRepair(x)) {
                    x = normFloat(r[d] | 1);
                    if constexpr (Counting) ++stats->floatRepairs;
                } else if constexpr (Counting) {
                    if (isSubnormal(x)) ++stats->subnormalsKept;
                }
                f[fd] = x;
                break;
            }
            case opLOAD: r[d] ^= scratch[((r[s] + imm) & scratchMask) >> 3]; break;
            case opSTORE: {
                const std::size_t w = ((r[d] + imm) & scratchMask) >> 3;
                const std::uint64_t x = r[s] + loop;
                scratch[w] ^= x;
                fold[w & 7] ^= x;
                break;
            }
            case opCBRANCH:
                if (((r[d] + imm) & v.branchMask) == 0 && v.taken[pc] < branchLimit) {
                    ++v.taken[pc];
                    if constexpr (Counting) ++stats->branchesTaken;
                    const auto back = static_cast<std::int64_t>(imm % branchSpan + 1);
                    pc = pc >= back ? pc - back : 0;
                    continue;
                }
                break;
            case opAESR: {
                const std::size_t w = ((r[s] + imm) & aesrMask) >> 3;
                std::uint8_t block[16];
                store64le(block, scratch[w]);
                store64le(block + 8, scratch[w + 1]);
                aesEncryptBlock(*v.aes, block);
                const std::uint64_t lo = load64le(block), hi = load64le(block + 8);
                fold[w & 7] ^= scratch[w] ^ lo;
                fold[(w + 1) & 7] ^= scratch[w + 1] ^ hi;
                scratch[w] = lo;
                scratch[w + 1] = hi;
                r[d] ^= lo;
                break;
            }
            case opXDOM:
                if (imm & 1) {
                    f[fd] = f[fd] * normFloat(r[s]);  // no float check on this form
                    if constexpr (Counting) {
                        if (std::isinf(f[fd])) ++stats->xdomInf;
                    }
                } else {
                    r[d] ^= bits(f[fs]);
                }
                break;
            default: break;  // opcodes above 14 do nothing
        }
        ++pc;
    }

    for (int i = 0; i < 16; ++i) regs.r[i] = r[i];
    for (int i = 0; i < 8; ++i) regs.f[i] = f[i];
}

}  // namespace

// Every eighth word from words 0..7: eight independent XOR chains, one vector lane each.
void foldGeneric(const std::uint64_t* w, std::size_t n, std::uint64_t* fold) {
    std::uint64_t acc[8] = {};
    for (std::size_t m = 0; m < n; m += 8)
        for (int j = 0; j < 8; ++j) acc[j] ^= w[m + j];
    for (int j = 0; j < 8; ++j) fold[j] = acc[j];
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx512f"))) void foldAvx512(const std::uint64_t* w, std::size_t n, std::uint64_t* fold) {
    __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
    std::size_t m = 0;
    for (; m + 32 <= n; m += 32) {
        a0 = _mm512_xor_si512(a0, _mm512_loadu_si512(w + m));
        a1 = _mm512_xor_si512(a1, _mm512_loadu_si512(w + m + 8));
        a2 = _mm512_xor_si512(a2, _mm512_loadu_si512(w + m + 16));
        a3 = _mm512_xor_si512(a3, _mm512_loadu_si512(w + m + 24));
    }
    for (; m + 8 <= n; m += 8) a0 = _mm512_xor_si512(a0, _mm512_loadu_si512(w + m));
    _mm512_storeu_si512(fold, _mm512_xor_si512(_mm512_xor_si512(a0, a1), _mm512_xor_si512(a2, a3)));
}

__attribute__((target("avx2"))) void foldAvx2(const std::uint64_t* w, std::size_t n, std::uint64_t* fold) {
    __m256i lo0 = _mm256_setzero_si256(), hi0 = lo0, lo1 = lo0, hi1 = lo0;
    std::size_t m = 0;
    for (; m + 16 <= n; m += 16) {
        lo0 = _mm256_xor_si256(lo0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + m)));
        hi0 = _mm256_xor_si256(hi0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + m + 4)));
        lo1 = _mm256_xor_si256(lo1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + m + 8)));
        hi1 = _mm256_xor_si256(hi1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + m + 12)));
    }
    for (; m + 8 <= n; m += 8) {
        lo0 = _mm256_xor_si256(lo0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + m)));
        hi0 = _mm256_xor_si256(hi0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + m + 4)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(fold), _mm256_xor_si256(lo0, lo1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(fold + 4), _mm256_xor_si256(hi0, hi1));
}
#endif

// n must be a multiple of 8.
void foldWords(const std::uint64_t* w, std::size_t n, std::uint64_t* fold) {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx512f")) return foldAvx512(w, n, fold);
    if (__builtin_cpu_supports("avx2")) return foldAvx2(w, n, fold);
#endif
    foldGeneric(w, n, fold);
}

std::array<std::uint8_t, 32> seedDigest(std::span<const std::uint8_t> header) {
    return sha256(asBytes("tw-seed|"), header);
}

Message buildMessage(const std::array<std::uint8_t, 32>& seed, const Registers& regs,
                     const std::array<std::uint64_t, 8>& fold) {
    Message out{};
    out[0] = 'T';
    out[1] = 'W';
    out[2] = 'v';
    out[3] = '1';
    for (int i = 0; i < 32; ++i) out[4 + i] = seed[i];
    for (int i = 0; i < 16; ++i) store64le(&out[36 + 8 * i], regs.r[i]);
    for (int j = 0; j < 8; ++j) store64le(&out[164 + 8 * j], bits(regs.f[j]));
    for (int j = 0; j < 8; ++j) store64le(&out[228 + 8 * j], fold[j]);
    return out;
}

Registers VM::initRegisters(const std::array<std::uint8_t, 32>& seed) const {
    Registers regs;
    const auto s = scratch();
    for (int i = 0; i < 4; ++i) regs.r[i] = load64le(&seed[8 * i]);
    for (int i = 4; i < 16; ++i) regs.r[i] = params_->RotSalt ^ s[i];
    for (int j = 0; j < 8; ++j) regs.f[j] = normFloat(s[16 + j]);
    return regs;
}

void VM::runProgram(Registers& regs, std::uint64_t loop, PassStats* stats, Fold* fold) {
    std::fill_n(taken_.get(), progSize_, std::uint8_t{0});
    const ProgramView v{prog_.get(), taken_.get(), scratch().data(), static_cast<std::int64_t>(progSize_),
                        params_->BranchMask, params_->RotSalt, &aes_};
    Fold unused{};
    std::uint64_t* f = fold ? fold->data() : unused.data();
    if (stats) interpret<true>(v, regs, loop, stats, f);
    else interpret<false>(v, regs, loop, nullptr, f);
}

bool VM::compileProgram() { return canCompile() && jitCompile(jit_, prog(), *params_); }

void VM::runCompiled(Registers& regs, std::uint64_t loop, Fold& fold) {
    JitState& st = *jitState_;
    std::copy(regs.r.begin(), regs.r.end(), st.r);
    std::copy(regs.f.begin(), regs.f.end(), st.f);
    std::copy(fold.begin(), fold.end(), st.fold);
    st.scratch = scratch().data();
    st.loop = loop;
    jitRun(jit_, st);
    std::copy(st.r, st.r + 16, regs.r.begin());
    std::copy(st.f, st.f + 8, regs.f.begin());
    std::copy(st.fold, st.fold + 8, fold.begin());
}

namespace {

void mixWords(std::uint64_t* r, const std::uint64_t* ds, std::uint64_t rotSalt, std::uint64_t loop) {
    std::uint64_t addr = (r[1] ^ rotSalt) & datasetMask;
    for (int k = 0; k < datasetReadsPerLoop; ++k) {
        const std::uint64_t v = ds[addr >> 3];
        r[k & 15] ^= v;
        addr = (v + r[(k + 1) & 15] + loop) & datasetMask;
    }
}

// Write-back of r into the scratchpad, each change accounted in the fold; then the float
// registers' bits into r[8..15].
void writeBack(std::uint64_t* r, const double* f, std::uint64_t* s, std::uint64_t* fold, std::uint64_t loop) {
    const std::uint64_t base = (((loop * writeBackMultiplier) ^ r[0]) & scratchMask) >> 3;
    for (std::uint64_t i = 0; i < 16; ++i) {
        const std::uint64_t w = (base + i) & (scratchWords - 1);
        s[w] ^= r[i];
        fold[w & 7] ^= r[i];
    }
    for (int j = 0; j < 8; ++j) r[8 + j] ^= bits(f[j]);
}

}  // namespace

void VM::mixDataset(Registers& regs, std::uint64_t loop) const {
    mixWords(regs.r.data(), dataset_->words(), params_->RotSalt, loop);
}

void VM::endPass(Registers& regs, std::uint64_t loop, Fold* fold) {
    Fold unused{};
    writeBack(regs.r.data(), regs.f.data(), scratch().data(), fold ? fold->data() : unused.data(), loop);
}

std::array<std::uint64_t, 8> VM::foldScratch() const {
    std::array<std::uint64_t, 8> fold;
    foldWords(scratch().data(), scratchWords, fold.data());
    return fold;
}

Digest VM::Hash(std::span<const std::uint8_t> header, std::uint64_t height) {
    FloatEnvGuard env;
    const std::array<std::uint8_t, 32> seed = seedDigest(header);
    const bool useDataset = height >= DatasetHeight;
    if (useDataset && !attachDataset()) return FailedDigest;

    Fold fold;
    const bool compiled = fillAndGenerate(seed, fold, currentExecutor() == Executor::Jit && canCompile());
    Registers regs = initRegisters(seed);
    const auto loops = static_cast<std::uint64_t>(params_->Loops > 0 ? params_->Loops : 0);
    const std::uint64_t* ds = useDataset ? dataset_->words() : nullptr;
    std::uint64_t* const s = scratch().data();

    if (compiled) {
        JitState& st = *jitState_;
        std::copy(regs.r.begin(), regs.r.end(), st.r);
        std::copy(regs.f.begin(), regs.f.end(), st.f);
        std::copy(fold.begin(), fold.end(), st.fold);
        st.scratch = s;
        for (std::uint64_t loop = 0; loop < loops; ++loop) {
            st.loop = loop;
            jitRun(jit_, st);
            if (ds) mixWords(st.r, ds, params_->RotSalt, loop);
            writeBack(st.r, st.f, s, st.fold, loop);
        }
        std::copy(st.r, st.r + 16, regs.r.begin());
        std::copy(st.f, st.f + 8, regs.f.begin());
        std::copy(st.fold, st.fold + 8, fold.begin());
    } else {
        for (std::uint64_t loop = 0; loop < loops; ++loop) {
            runProgram(regs, loop, nullptr, &fold);
            if (ds) mixWords(regs.r.data(), ds, params_->RotSalt, loop);
            writeBack(regs.r.data(), regs.f.data(), s, fold.data(), loop);
        }
    }
    const Message out = buildMessage(seed, regs, fold);
    return sha256(out);
}

void HashBatch(std::span<VM* const> vms, std::span<const std::span<const std::uint8_t>> headers, std::uint64_t height,
               std::span<Digest> out) {
    const std::size_t n = std::min({vms.size(), headers.size(), out.size()});
    bool together = height >= DatasetHeight && n > 1 && n <= maxBatch;
    for (std::size_t i = 0; i < n && together; ++i) {
        together = &vms[i]->params() == &vms[0]->params();
        for (std::size_t j = 0; j < i; ++j) together = together && vms[j] != vms[i];  // one scratchpad each
    }
    if (!together) {
        for (std::size_t i = 0; i < n; ++i) out[i] = vms[i]->Hash(headers[i], height);
        return;
    }

    FloatEnvGuard env;
    struct Lane {
        VM* vm;
        std::array<std::uint8_t, 32> seed;
        Registers regs;
        Fold fold;
        bool compiled;
        bool failed;
    };
    std::array<Lane, maxBatch> lanes;
    const bool jit = currentExecutor() == Executor::Jit;
    for (std::size_t i = 0; i < n; ++i) {
        Lane& l = lanes[i];
        l.vm = vms[i];
        l.seed = seedDigest(headers[i]);
        l.failed = !l.vm->attachDataset();
        if (l.failed) continue;
        l.compiled = l.vm->fillAndGenerate(l.seed, l.fold, jit && l.vm->canCompile());
        l.regs = l.vm->initRegisters(l.seed);
    }
    const Params& p = vms[0]->params();
    const auto loops = static_cast<std::uint64_t>(p.Loops > 0 ? p.Loops : 0);
    for (std::uint64_t loop = 0; loop < loops; ++loop) {
        for (std::size_t i = 0; i < n; ++i) {
            Lane& l = lanes[i];
            if (l.failed) continue;
            if (l.compiled) l.vm->runCompiled(l.regs, loop, l.fold);
            else l.vm->runProgram(l.regs, loop, nullptr, &l.fold);
        }
        // The lanes' reads k are all on their way before any read k + 1 is asked for.
        std::uint64_t addr[maxBatch];
        const std::uint64_t* ds[maxBatch];
        for (std::size_t i = 0; i < n; ++i) {
            ds[i] = lanes[i].failed ? nullptr : lanes[i].vm->dataset()->words();
            addr[i] = (lanes[i].regs.r[1] ^ p.RotSalt) & datasetMask;
        }
        for (int k = 0; k < datasetReadsPerLoop; ++k)
            for (std::size_t i = 0; i < n; ++i) {
                if (!ds[i]) continue;
                std::uint64_t* r = lanes[i].regs.r.data();
                const std::uint64_t v = ds[i][addr[i] >> 3];
                r[k & 15] ^= v;
                addr[i] = (v + r[(k + 1) & 15] + loop) & datasetMask;
            }
        for (std::size_t i = 0; i < n; ++i)
            if (!lanes[i].failed) lanes[i].vm->endPass(lanes[i].regs, loop, &lanes[i].fold);
    }
    for (std::size_t i = 0; i < n; ++i)
        out[i] = lanes[i].failed ? FailedDigest : sha256(buildMessage(lanes[i].seed, lanes[i].regs, lanes[i].fold));
}

}  // namespace twfast
