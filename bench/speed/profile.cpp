#include "profile.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "rates.h"
#include "twfast/dataset.h"
#include "twfast/flight.h"  // FlightWidths: the widths of the shapes of the miner's trial
#include "twfast/flight_profile.h"
#include "twfast/hash.h"
#include "twfast/sha256.h"
#include "twfast/testing.h"

namespace speed {

using namespace twfast;

namespace {

// ---- where a batch's time goes --------------------------------------------------------

// `threads` workers of `lanes` VMs each, hashing with hashBatchTimed for `seconds`: the
// phases of all their batches, summed.
BatchPhases timedBatches(const Setup& s, std::uint64_t height, unsigned threads, unsigned lanes) {
    select(s);
    const auto vms = makeWorkerVMs(height, threads, lanes);
    std::vector<BatchPhases> phases(threads);
    std::atomic<bool> go{true}, stop{false};
    std::vector<std::uint64_t> counts(threads, 0);
    std::vector<std::thread> pool =
        startWorkers(vms, threads, lanes, go, stop, counts, [&](unsigned t, auto mine, auto spans, auto out) {
            hashBatchTimed(mine, spans, height, out, phases[t]);
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& th : pool) th.join();
    BatchPhases sum;
    for (const auto& p : phases) {
        sum.start += p.start;
        sum.programs += p.programs;
        sum.mixing += p.mixing;
        sum.writeBack += p.writeBack;
        sum.finish += p.finish;
        sum.hashes += p.hashes;
    }
    return sum;
}

// `threads` workers of a flight of `lanes` VMs each, hashing with flightRunTimed for
// `seconds`: the phases of all their flights, summed.
FlightPhases timedFlights(const Setup& s, std::uint64_t height, unsigned threads, unsigned lanes) {
    select(s);
    const auto vms = makeWorkerVMs(height, threads, lanes);
    std::vector<FlightPhases> phases(threads);
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            Flight flight;
            if (!beginThreadFlight(flight, vms, t, lanes, height)) return;
            std::vector<Hashed> out(lanes);
            while (!stop.load(std::memory_order_relaxed)) flightRunTimed(flight, out, phases[t]);
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& th : pool) th.join();
    FlightPhases sum;
    for (const auto& p : phases) {
        sum.programs += p.programs;
        sum.fills += p.fills;
        sum.fillEnds += p.fillEnds;
        sum.idle += p.idle;
        sum.reads += p.reads;
        sum.ticks += p.ticks;
        sum.idleTicks += p.idleTicks;
        sum.hashes += p.hashes;
    }
    return sum;
}

// Dependent random reads in a buffer of `bytes`, `chains` at once, as the dataset mixing
// makes them: ns per step (one read of every chain).
double chaseNs(const std::uint64_t* words, std::size_t bytes, unsigned chains) {
    const std::uint64_t mask = bytes - 8;
    std::uint64_t addr[16];
    for (unsigned c = 0; c < chains; ++c) addr[c] = (c * 0x9E3779B97F4A7C15ULL) & mask;
    constexpr std::uint64_t steps = 1 << 19;
    const double t0 = nowNs();
    for (std::uint64_t k = 0; k < steps; ++k)
        for (unsigned c = 0; c < chains; ++c) addr[c] = (words[addr[c] >> 3] + addr[c] + k) & mask;
    const double t1 = nowNs();
    for (unsigned c = 0; c < chains; ++c) sink = sink + addr[c];
    return (t1 - t0) / steps;
}

constexpr std::size_t probeBytes = std::size_t{64} << 20;

// The probes' 64 MiB of random words, in huge pages like a scratchpad's; empty when out of
// memory.
MappedBuffer probeBuffer(std::uint64_t x) {
    MappedBuffer buf = MappedBuffer::allocate(probeBytes);
    if (!buf) return buf;
    auto* w = static_cast<std::uint64_t*>(buf.data());
    for (std::size_t i = 0; i < probeBytes / 8; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w[i] = x;
    }
    return buf;
}

// chaseNs on every buffer of `bufs` at once, a thread each (with `shared`, every thread in
// the first, as the workers share the dataset): the mean of the threads, best of the rounds.
double chaseAllNs(std::span<const MappedBuffer> bufs, bool shared, std::size_t bytes, unsigned chains) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        std::atomic<bool> go{false};
        std::vector<double> ns(bufs.size(), 0);
        std::vector<std::thread> pool;
        for (std::size_t t = 0; t < bufs.size(); ++t)
            pool.emplace_back([&, t] {
                const auto* w = static_cast<const std::uint64_t*>(bufs[shared ? 0 : t].data());
                while (!go.load()) {
                }
                ns[t] = chaseNs(w, bytes, chains);
            });
        go = true;
        for (auto& th : pool) th.join();
        double sum = 0;
        for (const double n : ns) sum += n;
        best = std::min(best, sum / static_cast<double>(ns.size()));
    }
    return best;
}

// The probes' two lines for `bufs` (a thread each): one chain in working sets the size of
// 1 to 32 scratchpads, each thread in its own buffer, and chains side by side in 64 MiB,
// every thread in the first buffer.
void probeLines(std::span<const MappedBuffer> bufs) {
    std::printf("    one chain in a working set of");
    for (const std::size_t mib : {1, 2, 4, 8, 16, 32, 64})
        std::printf("  %zu MiB: %.0f", mib, chaseAllNs(bufs, false, mib << 20, 1));
    std::printf("\n    chains side by side in 64 MiB (as the dataset reads of a batch):");
    for (const unsigned chains : {1u, 2u, 4u, 8u, 16u})
        std::printf("  %u: %.0f", chains, chaseAllNs(bufs, true, probeBytes, chains) / chains);
    std::printf("\n");
}

// How fast memory answers a hash's reads, on one thread and on every CPU at once.
void reportProbes(unsigned cores) {
    std::printf("memory as a hash meets it: dependent random reads, ns per read (best of %d)\n", rounds);
    std::vector<MappedBuffer> bufs;
    for (unsigned t = 0; t < cores; ++t) {
        bufs.push_back(probeBuffer(0x2545F4914F6CDD1DULL + t));
        if (!bufs.back()) {
            std::printf("  out of memory for the %u x 64 MiB of the probes\n\n", cores);
            return;
        }
    }
    std::printf("  one thread:\n");
    probeLines(std::span<const MappedBuffer>(bufs).first(1));
    std::printf("  one thread on each of the %u CPUs at once (mean of the threads; each chain in a buffer of "
                "its own, the side-by-side chains all in one):\n",
                cores);
    probeLines(bufs);
    std::printf("\n");
}

}  // namespace

// ---- the parts of a hash --------------------------------------------------------------

namespace {

// A part of a hash and its time alone.
struct Part {
    const char* Name;
    double Ns;
};

// The parts of a hash that run in every pass, each measured call running all `loops`
// passes from `start` on the same scratchpad, which the runs keep changing, as a hash
// does: the programs, the dataset mixing (with `mix`) and the write-back.
void passParts(VMCore& c, const Registers& start, std::uint64_t loops, bool jit, bool mix, Fold& fold,
               std::vector<Part>& parts) {
    std::uint64_t n = 0;
    parts.push_back({"program runs (all passes)", measure(
                                                      [&] {
                                                          Registers regs = start;
                                                          for (std::uint64_t loop = 0; loop < loops; ++loop) {
                                                              if (jit) c.runCompiled(regs, loop, fold);
                                                              else c.runProgram(regs, loop, nullptr, &fold);
                                                          }
                                                          sink = sink + regs.r[0];
                                                      },
                                                      0.1)
                                                      .Best});
    if (mix)
        parts.push_back({"dataset mixing (all passes)", measure(
                                                            [&] {
                                                                Registers regs = start;
                                                                regs.r[1] += n++;
                                                                for (std::uint64_t loop = 0; loop < loops; ++loop)
                                                                    c.mixDataset(regs, loop);
                                                                sink = sink + regs.r[0];
                                                            },
                                                            0.1)
                                                            .Best});
    parts.push_back({"write-back (all passes)", measure(
                                                    [&] {
                                                        Registers regs = start;
                                                        for (std::uint64_t loop = 0; loop < loops; ++loop)
                                                            c.endPass(regs, loop, &fold);
                                                        sink = sink + regs.r[0];
                                                    },
                                                    0.05)
                                                    .Best});
}

// The times of the fill, the program's generation and its compilation alone, for
// reference beside the parts (a hash runs the three together).
struct aloneTimes {
    double Fill = 0, Gen = 0, Compile = 0;
};

// The lines of the parts of a hash at `height` with `c`'s parameters, each against the
// whole hash and F, then their sum.
void printParts(const Setup& s, std::uint64_t height, const VMCore& c, const std::vector<Part>& parts,
                const aloneTimes& alone, double whole, double unitF) {
    double sum = 0;
    std::printf("  height %llu, %s (ProgSize %lld, Loops %lld):\n", static_cast<unsigned long long>(height),
                setupName(s).c_str(), static_cast<long long>(c.params->ProgSize),
                static_cast<long long>(c.params->Loops));
    for (const auto& p : parts) {
        std::printf("    %-30s %8.1f us  %5.1f%%  %5.2f F\n", p.Name, p.Ns / 1e3, 100 * p.Ns / whole, p.Ns / unitF);
        sum += p.Ns;
    }
    std::printf("    (alone: fill + fold %.1f us, program generation %.1f us, compilation %.1f us)\n", alone.Fill / 1e3,
                alone.Gen / 1e3, alone.Compile / 1e3);
    std::printf("    %-30s %8.1f us  %5.1f%%  %5.2f F\n", "sum of the parts", sum / 1e3, 100 * sum / whole,
                sum / unitF);
    std::printf("    %-30s %8.1f us  100.0%%  %5.2f F\n", "whole hash", whole / 1e3, whole / unitF);
}

}  // namespace

void breakdown(const Setup& s, std::uint64_t height, double unitF) {
    select(s);
    auto vm = NewVM(DeriveParams(benchSeed), chosen);
    const auto header = headerFor(0);
    vm->Hash(header, height);
    VMCore& c = core(*vm);
    const auto loops = static_cast<std::uint64_t>(c.params->Loops);
    const bool jit = s.Exec == Executor::Jit && c.canCompile();
    std::array<std::uint8_t, 32> seed = seedDigest(header);

    std::vector<Part> parts;
    parts.push_back({"seed digest", measure([&] { seed = seedDigest(header); }, 0.05).Best});
    Fold fold{};
    aloneTimes alone;
    alone.Fill = measure([&] { c.fillScratch(seed, &fold); }, 0.1).Best;
    alone.Gen = measure([&] { c.genProgram(seed); }, 0.05).Best;
    c.genProgram(seed);
    alone.Compile = jit ? measure([&] { c.compileProgram(); }, 0.05).Best : 0;
    parts.push_back({"fill + program + compilation", measure([&] { c.fillAndGenerate(seed, fold, jit); }, 0.1).Best});
    c.fillAndGenerate(seed, fold, jit);
    const Registers start = c.initRegisters(seed);
    passParts(c, start, loops, jit, height >= DatasetHeight, fold, parts);
    parts.push_back({"final digest", measure(
                                         [&] {
                                             Registers regs = start;
                                             sink = sink + sha256(buildMessage(seed, regs, fold))[0];
                                         },
                                         0.05)
                                         .Best});
    const double whole = hashTime(s, height).Best;
    printParts(s, height, c, parts, alone, whole, unitF);
}

namespace {

// Where the time of a lock-step batch goes at each width, one thread and every CPU; each
// row's total against the floor of its threads (F alone, F_all on every CPU).
void reportBatchPhases(const Setup& s, double unitF, double unitFAll, unsigned cores) {
    std::printf("where a batch's time goes (hashBatchTimed, %s, %.1f s a row): microseconds per hash\n",
                setupName(s).c_str(), seconds);
    std::printf("  (start: seed digests, fills, programs, compilation; height 100 runs the lanes side by side too,\n"
                "   so its program runs show what the scratchpads alone cost as they stop fitting the caches;\n"
                "   with every CPU, the mean of the threads)\n");
    for (const std::uint64_t height : {std::uint64_t{300}, std::uint64_t{100}}) {
        std::printf("  height %llu   width threads     start  programs    mixing write-back  finish     total\n",
                    static_cast<unsigned long long>(height));
        for (const std::size_t width : twfast::FlightWidths)
            for (const unsigned threads : {1u, cores}) {
                if (threads == cores && cores == 1) continue;
                const BatchPhases p = timedBatches(s, height, threads, static_cast<unsigned>(width));
                const double h = static_cast<double>(std::max<std::uint64_t>(p.hashes, 1)) *
                                 1e3;  // per hash, as one thread sees it
                const double total = (p.start + p.programs + p.mixing + p.writeBack + p.finish) / h;
                std::printf("             %5zu %7u  %8.1f  %8.1f  %8.1f  %8.1f  %6.1f  %8.1f = %5.2f %s\n", width,
                            threads, p.start / h, p.programs / h, p.mixing / h, p.writeBack / h, p.finish / h, total,
                            total * 1e3 / (threads == 1 ? unitF : unitFAll), threads == 1 ? "F" : "F_all");
            }
    }
    std::printf("\n");
}

// Where the time of a flight goes at each width, one thread and every CPU, as the batches.
void reportFlightPhases(const Setup& s, double unitF, double unitFAll, unsigned cores) {
    std::printf("where a flight's time goes (flightRunTimed, %s, height 300, %.1f s a row): microseconds per hash\n",
                setupName(s).c_str(), seconds);
    std::printf("  (fills: their slices with each hash's seed digest and keys; fill ends: the last slice with the\n"
                "   program's decoding and compilation; reads: the read steps with write-backs and final digests;\n"
                "   idle: ticks with nothing to compute. The clock read twice a tick adds about 2 x 25 ns a tick;\n"
                "   with every CPU, the mean of the threads)\n");
    std::printf("  width threads     fills fill ends  programs     reads      idle     total          ticks a hash"
                "  idle\n");
    for (const std::size_t width : twfast::FlightWidths)
        for (const unsigned threads : {1u, cores}) {
            if (threads == cores && cores == 1) continue;
            const FlightPhases p = timedFlights(s, 300, threads, static_cast<unsigned>(width));
            const double n = static_cast<double>(std::max<std::uint64_t>(p.hashes, 1));
            const double h = n * 1e3;  // per hash, as one thread sees it
            const double total = (p.fills + p.fillEnds + p.programs + p.reads + p.idle) / h;
            std::printf("  %5zu %7u  %8.1f  %8.1f  %8.1f  %8.1f  %8.1f  %8.1f = %5.2f %-5s  %8.0f  %6.0f\n", width,
                        threads, p.fills / h, p.fillEnds / h, p.programs / h, p.reads / h, p.idle / h, total,
                        total * 1e3 / (threads == 1 ? unitF : unitFAll), threads == 1 ? "F" : "F_all",
                        static_cast<double>(p.ticks) / n, static_cast<double>(p.idleTicks) / n);
        }
    std::printf("\n");
}

}  // namespace

// What bounds the widths: how fast memory answers the hash's two kinds of reads, and where
// the time of a batch goes as the width grows.
void profileBatches(const Setup& s, double unitF, double unitFAll, unsigned cores) {
    reportProbes(cores);
    reportBatchPhases(s, unitF, unitFAll, cores);
    reportFlightPhases(s, unitF, unitFAll, cores);
}

}  // namespace speed
