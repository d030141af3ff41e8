#include "bench.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "common/hex.h"
#include "common/trial.h"
#include "info.h"
#include "text.h"
#include "twfast/flight.h"
#include "twfast/sha256.h"
#include "twfast/share.h"
#include "twfast/tidewarp.h"

namespace twhash {

namespace {

using steady = std::chrono::steady_clock;

// One thread's VMs: the first hashes its share of the checksum, the first `width` carry
// its flight.
using threadVMs = std::vector<std::unique_ptr<twfast::VM>>;

// Runs body(t) on `threads` threads and waits for all of them.
template <typename Body>
void onThreads(unsigned threads, Body body) {
    std::vector<std::thread> pool;
    pool.reserve(threads);
    try {
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(body, t);
    } catch (const std::system_error& e) {
        for (auto& th : pool) th.join();
        fail(exitFailed, std::string("cannot start the bench threads: ") + e.what());
    }
    for (auto& th : pool) th.join();
}

// Lets the threads of a part start together: the last to arrive starts the clock.
struct startLine {
    unsigned Threads = 1;
    std::atomic<unsigned> Ready{0};
    std::atomic<bool> Go{false};
    steady::time_point Start{};
};

// Waits for every thread of `line`; returns the common start time.
steady::time_point startTogether(startLine& line) {
    if (line.Ready.fetch_add(1) + 1 == line.Threads) {
        line.Start = steady::now();
        line.Go.store(true);
    }
    while (!line.Go.load()) std::this_thread::yield();
    return line.Start;
}

// Gives every thread `width` VMs; false when one cannot be built.
bool growVMs(std::vector<threadVMs>& vms, const std::shared_ptr<const twfast::Params>& params,
             const twfast::VMOptions& options, std::size_t width) {
    for (auto& mine : vms)
        while (mine.size() < width) {
            auto vm = twfast::NewVM(params, options);
            if (!vm) return false;
            mine.push_back(std::move(vm));
        }
    return true;
}

// Starts thread t's flight on its first `shape.width` VMs: nonces with the top bit set and
// the thread number above a 40-bit counter, apart from the checksum's and from each
// other's.
bool beginFlight(twfast::Flight& flight, const threadVMs& mine, twfast::FlightShape shape, const benchOptions& o,
                 unsigned t, std::uint64_t counter) {
    std::array<twfast::VM*, twfast::MaxBatch> lanes{};
    for (std::size_t k = 0; k < shape.Width; ++k) lanes[k] = mine[k].get();
    const auto header = benchHeader(0);
    const twfast::NonceRun run{std::uint64_t{1} << 63 | std::uint64_t{t} << 40, counter, (std::uint64_t{1} << 40) - 1};
    return twfast::FlightBegin(flight, std::span(lanes.data(), shape.Width), header, o.Height, run, shape.Order);
}

// One thread's hashes and time at each shape of a trial, in the order of its shapes.
struct trialTally {
    std::vector<std::uint64_t> Hashes, Nanos;
};

// Thread t's turns of a trial of `shapes`, a trialSlot each, from when every thread of
// `line` is there until the last round is over; false when a flight cannot begin.
bool trialTurns(const threadVMs& mine, std::span<const twfast::FlightShape> shapes, const benchOptions& o, unsigned t,
                startLine& line, trialTally& tally) {
    const std::size_t slots = shapes.size() * static_cast<std::size_t>(qel::trialRounds);
    twfast::Flight flight;
    std::array<twfast::Hashed, twfast::MaxBatch> done;
    twfast::FlightShape current{0, twfast::FlightOrder::Together};
    std::uint64_t counter = 0;
    const steady::time_point start = startTogether(line);
    for (;;) {
        const steady::time_point t0 = steady::now();
        const auto slot = static_cast<std::size_t>((t0 - start) / qel::trialSlot);
        if (slot >= slots) return true;
        const std::size_t k = slot % shapes.size();
        if (shapes[k] != current) {
            current = shapes[k];
            if (!beginFlight(flight, mine, current, o, t, counter)) return false;
        }
        twfast::FlightRun(flight, std::span(done.data(), current.Width));
        counter += current.Width;
        tally.Hashes[k] += current.Width;
        tally.Nanos[k] += static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - t0).count());
    }
}

// The trial (common/trial.h): all threads hash in each of qel::trialShapes(widest) in
// turn, each timing its own runs; the shape that qel::trialPick takes from their sums.
twfast::FlightShape shapeByTrial(const std::vector<threadVMs>& vms, std::size_t widest, const benchOptions& o) {
    const std::vector<twfast::FlightShape> shapes = qel::trialShapes(widest);
    std::vector<qel::widthMeasure> measures(shapes.size());
    for (std::size_t k = 0; k < shapes.size(); ++k) measures[k].Shape = shapes[k];
    std::mutex mu;  // guards measures, added to once by each thread
    std::atomic<bool> failed{false};
    startLine line{o.Threads};
    onThreads(o.Threads, [&](unsigned t) {
        trialTally tally{std::vector<std::uint64_t>(shapes.size(), 0), std::vector<std::uint64_t>(shapes.size(), 0)};
        if (!trialTurns(vms[t], shapes, o, t, line, tally)) failed.store(true);
        std::lock_guard l(mu);
        for (std::size_t k = 0; k < shapes.size(); ++k) {
            measures[k].Hashes += tally.Hashes[k];
            measures[k].Nanos += tally.Nanos[k];
        }
    });
    if (failed.load()) fail(exitFailed, "out of memory for the dataset");
    return qel::trialPick(widest, measures);
}

// "1, 2 and 4 threads"
std::string countsText(const std::vector<unsigned>& counts) {
    std::string out;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        if (k > 0) out += k + 1 == counts.size() ? " and " : ", ";
        out += std::to_string(counts[k]);
    }
    return out + (counts.size() == 1 && counts[0] == 1 ? " thread" : " threads");
}

struct timedPart {
    std::uint64_t Hashes = 0;
    double Seconds = 0;
};

// The timed part on the first `threads` threads' VMs: every thread hashes nonces of its
// own until told to stop; every hash done between the start and the last thread's end is
// counted. From DatasetHeight on each thread runs a flight of `shape`.
timedPart timeThreads(const std::vector<threadVMs>& vms, twfast::FlightShape shape, const benchOptions& o,
                      unsigned threads) {
    const bool flights = o.Height >= twfast::DatasetHeight;
    const std::size_t width = shape.Width;
    std::vector<std::uint64_t> counts(threads, 0);
    std::atomic<bool> stop{false}, failed{false};
    startLine line{threads};
    onThreads(threads, [&](unsigned t) {
        twfast::Flight flight;
        std::array<twfast::Hashed, twfast::MaxBatch> done;
        auto header = benchHeader(0);
        std::uint64_t nonce = std::uint64_t{1} << 63 | std::uint64_t{t} << 40;
        if (flights && !beginFlight(flight, vms[t], shape, o, t, 0)) {
            failed.store(true);
            stop.store(true);
        }
        const steady::time_point start = startTogether(line);
        std::uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            if (flights) {
                twfast::FlightRun(flight, std::span(done.data(), width));
            } else {
                twfast::SetNonce(header, nonce++);
                if (vms[t][0]->Hash(header, o.Height) == twfast::FailedDigest) {
                    failed.store(true);
                    break;
                }
            }
            n += width;
            if (t == 0 && steady::now() - start >= std::chrono::duration<double>(o.Seconds)) stop.store(true);
        }
        counts[t] = n;
    });
    const double elapsed = std::chrono::duration<double>(steady::now() - line.Start).count();
    if (failed.load()) fail(exitFailed, "out of memory for the dataset");
    timedPart out;
    for (auto c : counts) out.Hashes += c;
    out.Seconds = elapsed;
    return out;
}

// The first line: the height, the threads, the time and the engine's variants.
void printBenchLine(const benchOptions& o) {
    const engineVariant v = currentEngineVariant(o.Vm);
    if (o.ThreadCounts.empty()) {
        std::printf("bench: height %llu, %u thread%s, %g s, aes path %s, executor %s, %s dataset, %s scratchpad\n",
                    static_cast<unsigned long long>(o.Height), o.Threads, o.Threads == 1 ? "" : "s", o.Seconds,
                    v.AesPath.c_str(), v.Executor.c_str(), v.Dataset.c_str(), v.Scratch.c_str());
    } else {
        std::printf("bench: height %llu, %s, %g s each, aes path %s, executor %s, %s dataset, %s scratchpad\n",
                    static_cast<unsigned long long>(o.Height), countsText(o.ThreadCounts).c_str(), o.Seconds,
                    v.AesPath.c_str(), v.Executor.c_str(), v.Dataset.c_str(), v.Scratch.c_str());
    }
    std::fflush(stdout);
}

// The checksum line: the fixed nonces shared out over the threads, each digest kept in
// its place.
void printChecksum(const std::vector<threadVMs>& vms, const benchOptions& o) {
    std::vector<twfast::Digest> digests(benchChecksumNonces);
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    onThreads(o.Threads, [&](unsigned t) {
        for (std::uint64_t n = next.fetch_add(1); n < benchChecksumNonces; n = next.fetch_add(1)) {
            const auto header = benchHeader(n);
            digests[n] = vms[t][0]->Hash(header, o.Height);
            if (digests[n] == twfast::FailedDigest) failed.store(true);
        }
    });
    if (failed.load()) fail(exitFailed, "out of memory for the dataset");
    std::vector<std::uint8_t> all;
    all.reserve(digests.size() * 32);
    for (const auto& d : digests) all.insert(all.end(), d.begin(), d.end());
    std::printf("checksum: %s (%llu digests)\n", qel::encodeHex(twfast::sha256(all)).c_str(),
                static_cast<unsigned long long>(benchChecksumNonces));
    std::fflush(stdout);
}

// The shape of the trial over the widths of twfast::FlightWidths whose VMs can be built,
// with its width line; every thread keeps the VMs of the widest of them.
twfast::FlightShape chooseByTrial(std::vector<threadVMs>& vms, const std::shared_ptr<const twfast::Params>& params,
                                  const benchOptions& o) {
    std::size_t widest = 1;
    for (const std::size_t w : twfast::FlightWidths) {
        if (!growVMs(vms, params, o.Vm, w)) break;
        widest = w;
    }
    for (auto& mine : vms) mine.resize(widest);
    const twfast::FlightShape shape = shapeByTrial(vms, widest, o);
    if (o.ThreadCounts.empty()) {
        std::printf("width: %s per thread, %s (by trial)\n", qel::flightText(shape.Width).c_str(),
                    twfast::FlightOrderName(shape.Order));
    } else {
        std::printf("width: %s per thread, %s (by trial on %u thread%s)\n", qel::flightText(shape.Width).c_str(),
                    twfast::FlightOrderName(shape.Order), o.Threads, o.Threads == 1 ? "" : "s");
    }
    return shape;
}

// The shape of the timed part, with its width line: below the dataset heights every hash
// goes alone; from them on, the width given (the lanes together, as the miner's fixed
// width), or the shape of the trial. Every thread has the VMs of the shape.
twfast::FlightShape benchShape(std::vector<threadVMs>& vms, const std::shared_ptr<const twfast::Params>& params,
                               const benchOptions& o) {
    twfast::FlightShape shape;
    if (o.Height < twfast::DatasetHeight) {
        std::printf("width: %s per thread (below height %llu every hash goes alone)\n", qel::flightText(1).c_str(),
                    static_cast<unsigned long long>(twfast::DatasetHeight));
    } else if (o.Width != 0) {
        shape.Width = o.Width;
        if (!growVMs(vms, params, o.Vm, shape.Width)) fail(exitFailed, "out of memory for the bench VMs");
        std::printf("width: %s per thread, together (set by --width)\n", qel::flightText(shape.Width).c_str());
    } else {
        shape = chooseByTrial(vms, params, o);
    }
    for (auto& mine : vms) mine.resize(shape.Width);
    std::fflush(stdout);
    return shape;
}

// The hash rate lines: one for the threads, or one for each count of the list in turn.
void printRates(const std::vector<threadVMs>& vms, twfast::FlightShape shape, const benchOptions& o) {
    if (o.ThreadCounts.empty()) {
        const timedPart t = timeThreads(vms, shape, o, o.Threads);
        const double rate = static_cast<double>(t.Hashes) / t.Seconds;
        std::printf("hashrate: %.1f H/s (%llu hashes in %.2f s, %.1f H/s per thread)\n", rate,
                    static_cast<unsigned long long>(t.Hashes), t.Seconds, rate / o.Threads);
        return;
    }
    for (const unsigned threads : o.ThreadCounts) {
        const timedPart t = timeThreads(vms, shape, o, threads);
        const double rate = static_cast<double>(t.Hashes) / t.Seconds;
        std::printf("hashrate: %.1f H/s with %u thread%s (%llu hashes in %.2f s, %.1f H/s per thread)\n", rate, threads,
                    threads == 1 ? "" : "s", static_cast<unsigned long long>(t.Hashes), t.Seconds, rate / threads);
        std::fflush(stdout);
    }
}

}  // namespace

std::vector<std::uint8_t> benchSeed() {
    std::vector<std::uint8_t> seed(32);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
    return seed;
}

std::array<std::uint8_t, twfast::HeaderLen> benchHeader(std::uint64_t nonce) {
    std::array<std::uint8_t, twfast::HeaderLen> header{};
    for (std::size_t i = 0; i < twfast::NonceOffset; ++i) header[i] = static_cast<std::uint8_t>(i);
    twfast::SetNonce(header, nonce);
    return header;
}

int runBench(const benchOptions& o) {
    printBenchLine(o);
    const auto params = twfast::DeriveParams(benchSeed());
    std::vector<threadVMs> vms(o.Threads);
    if (!growVMs(vms, params, o.Vm, 1)) fail(exitFailed, "out of memory for the bench VMs");
    printChecksum(vms, o);
    const twfast::FlightShape shape = benchShape(vms, params, o);
    printRates(vms, shape, o);
    return 0;
}

}  // namespace twhash
