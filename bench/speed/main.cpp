// twfast_speed: the engine's speed figures and its targets, in one run.
//
//   twfast_speed [--rounds N] [--seconds S] [--no-breakdown] [--widths-only] [--profile-only] [--floor-only]
//
// Every figure is set against F, the fill's AES work alone, or F_all, the same work with a
// copy on every CPU (measure.h), and measured in N rounds (default 7), the best reported
// with the median beside it. The report, in order: the machine, F and F_all, the set-up
// costs, the time per hash, threads against one thread and the dataset and scratchpad
// modes at 1, 2, half and all CPUs, the rates at each width (lock-step batches and the
// flight engine), the memory latencies and the phases of a batch (profile.h), memory and
// allocations per worker (memory.h), the parts of a hash, and the targets.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "measure.h"
#include "memory.h"
#include "profile.h"
#include "rates.h"

using namespace speed;

namespace {

// Which parts of the report a run makes.
struct reportParts {
    bool Breakdown = true;
    bool WidthsOnly = false;   // F and the widths alone, to compare engine changes quickly
    bool ProfileOnly = false;  // F, memory and where a batch's time goes
    bool FloorOnly = false;    // F and F_all alone (bench/miner_rate.sh sets the miner's rates against F)
};

// Reads the arguments into `parts`, and into the rounds and seconds of every figure;
// false, after the usage line on standard error, for an argument that is none of them.
bool readArguments(int argc, char** argv, reportParts& parts) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--no-breakdown") parts.Breakdown = false;
        else if (a == "--widths-only") parts.WidthsOnly = true;
        else if (a == "--profile-only") parts.ProfileOnly = true;
        else if (a == "--floor-only") parts.FloorOnly = true;
        else {
            std::fprintf(stderr, "usage: twfast_speed [--rounds N] [--seconds S] [--no-breakdown] [--widths-only] "
                                 "[--profile-only] [--floor-only]\n");
            return false;
        }
    }
    return true;
}

// The machine, engine and rounds lines; the setup every figure is measured with: the
// fastest AES path and executor of this machine.
Setup reportMachine(unsigned cores) {
    const auto aesPaths = twfast::AvailableAesPaths();
    const twfast::AesPath bestAes = aesPaths.back();
    const auto execs = twfast::AvailableExecutors();
    const twfast::Executor bestExec = execs.back();
    const Setup best{bestAes, bestExec};

    std::string cpu = firstLineWith("/proc/cpuinfo", "model name");
    if (auto c = cpu.find(':'); c != std::string::npos) cpu = cpu.substr(c + 2);
    std::printf("machine: %s, %u logical CPUs, load average %s\n", cpu.c_str(), cores,
                readFile("/proc/loadavg").substr(0, 14).c_str());
    std::printf("engine: AES path %s, executor %s, dataset %s, scratchpad %s, transparent huge pages %s\n",
                std::string(twfast::AesPathName(bestAes)).c_str(), std::string(twfast::ExecutorName(bestExec)).c_str(),
                std::string(twfast::DatasetModeName(best.Dataset)).c_str(),
                std::string(twfast::ScratchModeName(best.Scratch)).c_str(),
                readFile("/sys/kernel/mm/transparent_hugepage/enabled").c_str());
    std::printf("rounds: %d (best round reported, median in brackets)\n\n", rounds);
    return best;
}

// F and F_all, in ns.
struct floors {
    double UnitF = 0, UnitFAll = 0;
};

// The F section.
floors reportFloors(unsigned cores) {
    std::printf("F: 131,072 AES-128 block encryptions, results folded, no stores\n");
    const Floor floor = measureFloor();
    const double unitF = floor.Ns;
    std::printf("  F = %.1f us (%s)\n", unitF / 1e3, std::string(twfast::AesPathName(floor.Path)).c_str());
    const FloorAll all = measureFloorAll(floor, cores);
    const double unitFAll = all.Best;
    std::printf("  F_all = %.1f us per copy with one on each of the %u CPUs (F_all / F = %.2f)  (median %.1f; the %u "
                "copies had %.2f CPUs)\n\n",
                unitFAll / 1e3, cores, unitFAll / unitF, all.Median / 1e3, cores, all.Cpus);
    return {unitF, unitFAll};
}

// The targets section, from the figures of the sections before it.
void reportTargets(const HashTimes& times, const Scaling& scaling, const Widths& widths, double unitF, unsigned cores) {
    const double h100 = times.H100, h300 = times.H300, bestOne = widths.BestOne;
    std::printf("targets\n");
    std::printf("  one hash at height 100 / F = %.2f (target <= 1.35)   %s\n", h100 / unitF,
                verdict(h100 / unitF <= 1.35));
    std::printf("  one hash at height 300 / F = %.2f (target <= 1.60)   %s\n", h300 / unitF,
                verdict(h300 / unitF <= 1.6));
    std::printf("  mining at height 100, one thread: %.2f F per hash (target <= 1.5)   %s\n", h100 / unitF,
                verdict(h100 / unitF <= 1.5));
    std::printf("  mining at height 300, one thread at its best width: %.2f F per hash (target <= 2.1)   %s\n",
                1e9 / bestOne / unitF, verdict(1e9 / bestOne / unitF <= 2.1));
    std::printf("  %u threads / 1 thread at height 100 = %.2f (target >= 1.9 on 2 cores)   %s\n", cores, scaling.H100,
                verdict(scaling.H100 >= 1.9));
    std::printf("  %u threads / 1 thread at height 300 = %.2f (target >= 1.9 on 2 cores)   %s\n", cores, scaling.H300,
                verdict(scaling.H300 >= 1.9));
    std::printf("  %u threads / 1 thread at height 300 at the trial's width = %.2f (target >= 1.85 on 2 cores)   %s\n",
                cores, widths.ScaleTuned, verdict(widths.ScaleTuned >= 1.85));
    std::printf("(sink %llu)\n", static_cast<unsigned long long>(sink & 1));
}

}  // namespace

int main(int argc, char** argv) {
    reportParts parts;
    if (!readArguments(argc, argv, parts)) return 2;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const Setup best = reportMachine(cores);
    const auto [unitF, unitFAll] = reportFloors(cores);
    if (parts.FloorOnly) return 0;
    if (parts.ProfileOnly) {
        profileBatches(best, unitF, unitFAll, cores);
        return 0;
    }
    HashTimes times;
    Scaling scaling;
    if (!parts.WidthsOnly) {
        // Dataset first, so that the height-300 figures find it built.
        if (!reportSetUp(best)) return 1;
        times = reportHashTimes(best, unitF);
        scaling = reportThreads(best, unitF, unitFAll, cores);
    }
    const Widths widths = reportWidths(best, unitF, unitFAll, cores);
    if (parts.Breakdown && !parts.WidthsOnly) profileBatches(best, unitF, unitFAll, cores);
    if (parts.WidthsOnly) return 0;
    reportMemory(best);
    if (parts.Breakdown) {
        std::printf("parts of a hash, one thread (each part timed alone)\n");
        breakdown(best, 100, unitF);
        breakdown(best, 300, unitF);
        std::printf("\n");
    }
    reportTargets(times, scaling, widths, unitF, cores);
    return 0;
}
