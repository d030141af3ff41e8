// Benchmarks of the Tidewarp engine: whole hashes at both kinds of height, the parts of a
// hash on their own, dataset generation, and each of them per AES path. twfast_speed
// (bench/speed/) prints the figures that the engine's targets are judged by, in one run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "twfast/aes.h"
#include "twfast/dataset.h"
#include "twfast/hash.h"
#include "twfast/jit.h"
#include "twfast/testing.h"

namespace {

using namespace twfast;

// The seed of the first known-answer vectors: ProgSize 671, Loops 38.
const std::vector<std::uint8_t> benchSeed = {0x3f, 0x1c, 0x0a, 0x9d, 0x5e, 0x7b, 0x28, 0x46, 0xc0, 0xff, 0xee,
                                             0x11, 0xd0, 0x0d, 0xfe, 0xed, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                                             0xcd, 0xef, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

std::vector<AesPath> paths() { return AvailableAesPaths(); }

// The VM options for the AES path of argument `index` (the defaults at -1), named in the
// label; false, and the benchmark skipped, when the processor cannot run that path.
bool optionsFor(benchmark::State& state, std::int64_t index, VMOptions& o) {
    o = VMOptions{};
    if (index >= 0) {
        const auto all = paths();
        if (static_cast<std::size_t>(index) >= all.size()) {
            state.SkipWithError("AES path not available");
            return false;
        }
        o.Aes = all[static_cast<std::size_t>(index)];
    }
    state.SetLabel(std::string(AesPathName(o.Aes)));
    return true;
}

std::array<std::uint8_t, 32> seedOf(std::uint64_t n) {
    std::array<std::uint8_t, 32> s{};
    std::memcpy(s.data(), &n, sizeof n);
    s[31] = 0x5A;
    return s;
}

// Args: height, AES path index (-1 = default). Reports hashes per second per thread.
void BM_Hash(benchmark::State& state) {
    VMOptions opts;
    if (!optionsFor(state, state.range(1), opts)) return;
    const auto height = static_cast<std::uint64_t>(state.range(0));
    auto vm = NewVM(DeriveParams(benchSeed), opts);
    if (!vm) {
        state.SkipWithError("out of memory");
        return;
    }
    std::vector<std::uint8_t> header(124, 0x42);
    header[0] = static_cast<std::uint8_t>(state.thread_index());
    vm->Hash(header, height);  // attaches the dataset where the height needs one
    std::uint64_t nonce = 0;
    for (auto _ : state) {
        std::memcpy(&header[116], &nonce, 8);
        ++nonce;
        benchmark::DoNotOptimize(vm->Hash(header, height));
    }
    state.counters["hash/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Hash)->ArgNames({"height", "aes"})->Args({100, -1})->Args({300, -1})->UseRealTime();
BENCHMARK(BM_Hash)->ArgNames({"height", "aes"})->Args({100, -1})->Args({300, -1})->Threads(2)->UseRealTime();
BENCHMARK(BM_Hash)->ArgNames({"height", "aes"})->ArgsProduct({{100, 300}, {0, 1, 2, 3}})->UseRealTime();

void BM_FillScratch(benchmark::State& state) {
    VMOptions opts;
    if (!optionsFor(state, state.range(0), opts)) return;
    auto vm = NewVM(DeriveParams(benchSeed), opts);
    std::uint64_t n = 0;
    for (auto _ : state) {
        core(*vm).fillScratch(seedOf(n++));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ScratchBytes));
}
BENCHMARK(BM_FillScratch)->ArgName("aes")->Arg(-1)->DenseRange(0, 3);

void BM_GenProgram(benchmark::State& state) {
    VMOptions opts;
    if (!optionsFor(state, state.range(0), opts)) return;
    auto vm = NewVM(DeriveParams(benchSeed), opts);
    std::uint64_t n = 0;
    for (auto _ : state) {
        core(*vm).genProgram(seedOf(n++));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GenProgram)->ArgName("aes")->Arg(-1)->DenseRange(0, 3);

// The passes of one hash (program runs, dataset mixing at height >= 240, write-back),
// without the fill, the program generation and the digests; compiled where the processor
// allows it. Arg: height.
void BM_Passes(benchmark::State& state) {
    VMOptions opts;
    optionsFor(state, -1, opts);
    const bool mix = static_cast<std::uint64_t>(state.range(0)) >= DatasetHeight;
    auto vm = NewVM(DeriveParams(benchSeed), opts);
    if (mix && !core(*vm).attachDataset()) {
        state.SkipWithError("out of memory");
        return;
    }
    std::uint64_t n = 0;
    const auto loops = static_cast<std::uint64_t>(core(*vm).params->Loops);
    for (auto _ : state) {
        state.PauseTiming();
        const auto seed = seedOf(n++);
        Fold fold;
        core(*vm).fillScratch(seed, &fold);
        core(*vm).genProgram(seed);
        const bool compiled = core(*vm).compileProgram();
        state.ResumeTiming();
        Registers regs = core(*vm).initRegisters(seed);
        for (std::uint64_t loop = 0; loop < loops; ++loop) {
            if (compiled) core(*vm).runCompiled(regs, loop, fold);
            else core(*vm).runProgram(regs, loop, nullptr, &fold);
            if (mix) core(*vm).mixDataset(regs, loop);
            core(*vm).endPass(regs, loop, &fold);
        }
        benchmark::DoNotOptimize(regs);
    }
}
BENCHMARK(BM_Passes)->ArgName("height")->Arg(100)->Arg(300);

// Reading the whole scratchpad again, which a hash no longer does (its fold is kept up to
// date), for comparison.
void BM_Fold(benchmark::State& state) {
    auto vm = NewVM(DeriveParams(benchSeed));
    core(*vm).fillScratch(seedOf(1));
    for (auto _ : state) benchmark::DoNotOptimize(core(*vm).foldScratch());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ScratchBytes));
}
BENCHMARK(BM_Fold);

// A fresh 64 MiB dataset per iteration, outside the cache.
void BM_DatasetGeneration(benchmark::State& state) {
    VMOptions opts;
    if (!optionsFor(state, state.range(0), opts)) return;
    std::array<std::uint8_t, 16> key{};
    std::uint32_t n = 0;
    for (auto _ : state) {
        std::memcpy(key.data(), &n, sizeof n);
        ++n;
        auto d = makeDataset(key, opts.Aes);
        if (!d) {
            state.SkipWithError("out of memory");
            break;
        }
        benchmark::DoNotOptimize(d->words());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * DatasetBytes));
}
BENCHMARK(BM_DatasetGeneration)
    ->ArgName("aes")
    ->Arg(-1)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The counter fill alone into an already mapped 64 MiB buffer: the cipher's bulk
// throughput without the cost of fresh pages.
void BM_DatasetFillOnly(benchmark::State& state) {
    VMOptions opts;
    if (!optionsFor(state, state.range(0), opts)) return;
    auto mem = MappedBuffer::allocate(DatasetBytes);
    std::memset(mem.data(), 0, DatasetBytes);
    Aes128 c;
    std::array<std::uint8_t, 16> key{};
    aesSetKey(c, key.data(), opts.Aes);
    for (auto _ : state) {
        aesFillCounter(c, static_cast<std::uint64_t*>(mem.data()), datasetWords, 0);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * DatasetBytes));
}
BENCHMARK(BM_DatasetFillOnly)->ArgName("aes")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
