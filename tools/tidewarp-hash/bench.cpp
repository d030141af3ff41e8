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
#include "info.h"
#include "text.h"
#include "twfast/flight.h"
#include "twfast/sha256.h"
#include "twfast/share.h"
#include "twfast/tidewarp.h"

namespace twhash {

namespace {

using steady = std::chrono::steady_clock;

// The trial goes round the widths trialRounds times, trialSlot at each width each round,
// so that load from other programs spreads over every width instead of one.
constexpr auto trialSlot = std::chrono::milliseconds(300);
constexpr std::size_t trialRounds = 3;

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
    unsigned threads = 1;
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false};
    steady::time_point start{};
};

// Waits for every thread of `line`; returns the common start time.
steady::time_point startTogether(startLine& line) {
    if (line.ready.fetch_add(1) + 1 == line.threads) {
        line.start = steady::now();
        line.go.store(true);
    }
    while (!line.go.load()) std::this_thread::yield();
    return line.start;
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
    std::array<twfast::VM*, twfast::maxBatch> lanes{};
    for (std::size_t k = 0; k < shape.width; ++k) lanes[k] = mine[k].get();
    const auto header = benchHeader(0);
    const twfast::NonceRun run{std::uint64_t{1} << 63 | std::uint64_t{t} << 40, counter, (std::uint64_t{1} << 40) - 1};
    return twfast::FlightBegin(flight, std::span(lanes.data(), shape.width), header, o.height, run, shape.order);
}

// The trial: all threads hash in each shape of FlightShapes up to `widest` in turn, each
// timing its own runs; the shape of the best rate.
twfast::FlightShape shapeByTrial(const std::vector<threadVMs>& vms, std::size_t widest, const benchOptions& o) {
    std::vector<twfast::FlightShape> shapes;
    for (const twfast::FlightShape& s : twfast::FlightShapes)
        if (s.width <= widest) shapes.push_back(s);
    const std::size_t slots = shapes.size() * trialRounds;
    std::vector<std::uint64_t> hashes(shapes.size(), 0), nanos(shapes.size(), 0);
    std::mutex mu;  // guards hashes and nanos, added to once by each thread
    std::atomic<bool> failed{false};
    startLine line{o.threads};
    onThreads(o.threads, [&](unsigned t) {
        std::vector<std::uint64_t> h(shapes.size(), 0), ns(shapes.size(), 0);
        twfast::Flight flight;
        std::array<twfast::Hashed, twfast::maxBatch> done;
        twfast::FlightShape current{0, twfast::FlightOrder::Together};
        std::uint64_t counter = 0;
        const steady::time_point start = startTogether(line);
        for (;;) {
            const steady::time_point t0 = steady::now();
            const auto slot = static_cast<std::size_t>((t0 - start) / trialSlot);
            if (slot >= slots) break;
            const std::size_t k = slot % shapes.size();
            if (shapes[k] != current) {
                current = shapes[k];
                if (!beginFlight(flight, vms[t], current, o, t, counter)) {
                    failed.store(true);
                    break;
                }
            }
            twfast::FlightRun(flight, std::span(done.data(), current.width));
            counter += current.width;
            h[k] += current.width;
            ns[k] += static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - t0).count());
        }
        std::lock_guard l(mu);
        for (std::size_t k = 0; k < shapes.size(); ++k) {
            hashes[k] += h[k];
            nanos[k] += ns[k];
        }
    });
    if (failed.load()) fail(exitFailed, "out of memory for the dataset");
    twfast::FlightShape best;
    double bestRate = 0;
    for (std::size_t k = 0; k < shapes.size(); ++k) {
        if (nanos[k] == 0) continue;
        const double rate = static_cast<double>(hashes[k]) / static_cast<double>(nanos[k]);
        if (rate > bestRate) {
            bestRate = rate;
            best = shapes[k];
        }
    }
    return best;
}

std::string flightText(std::size_t width) {
    return width == 1 ? std::string("1 hash in flight") : std::to_string(width) + " hashes in flight";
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
    std::uint64_t hashes = 0;
    double seconds = 0;
};

// The timed part on the first `threads` threads' VMs: every thread hashes nonces of its
// own until told to stop; every hash done between the start and the last thread's end is
// counted. From DatasetHeight on each thread runs a flight of `shape`.
timedPart timeThreads(const std::vector<threadVMs>& vms, twfast::FlightShape shape, const benchOptions& o,
                      unsigned threads) {
    const bool flights = o.height >= twfast::DatasetHeight;
    const std::size_t width = shape.width;
    std::vector<std::uint64_t> counts(threads, 0);
    std::atomic<bool> stop{false}, failed{false};
    startLine line{threads};
    onThreads(threads, [&](unsigned t) {
        twfast::Flight flight;
        std::array<twfast::Hashed, twfast::maxBatch> done;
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
                if (vms[t][0]->Hash(header, o.height) == twfast::FailedDigest) {
                    failed.store(true);
                    break;
                }
            }
            n += width;
            if (t == 0 && steady::now() - start >= std::chrono::duration<double>(o.seconds)) stop.store(true);
        }
        counts[t] = n;
    });
    const double elapsed = std::chrono::duration<double>(steady::now() - line.start).count();
    if (failed.load()) fail(exitFailed, "out of memory for the dataset");
    timedPart out;
    for (auto c : counts) out.hashes += c;
    out.seconds = elapsed;
    return out;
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
    const engineVariant v = currentEngineVariant(o.vm);
    if (o.threadCounts.empty()) {
        std::printf("bench: height %llu, %u thread%s, %g s, aes path %s, executor %s, %s dataset, %s scratchpad\n",
                    static_cast<unsigned long long>(o.height), o.threads, o.threads == 1 ? "" : "s", o.seconds,
                    v.aesPath.c_str(), v.executor.c_str(), v.dataset.c_str(), v.scratch.c_str());
    } else {
        std::printf("bench: height %llu, %s, %g s each, aes path %s, executor %s, %s dataset, %s scratchpad\n",
                    static_cast<unsigned long long>(o.height), countsText(o.threadCounts).c_str(), o.seconds,
                    v.aesPath.c_str(), v.executor.c_str(), v.dataset.c_str(), v.scratch.c_str());
    }
    std::fflush(stdout);

    const auto params = twfast::DeriveParams(benchSeed());
    std::vector<threadVMs> vms(o.threads);
    if (!growVMs(vms, params, o.vm, 1)) fail(exitFailed, "out of memory for the bench VMs");

    // Checksum: the fixed nonces shared out over the threads, each digest kept in its place.
    std::vector<twfast::Digest> digests(benchChecksumNonces);
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    onThreads(o.threads, [&](unsigned t) {
        for (std::uint64_t n = next.fetch_add(1); n < benchChecksumNonces; n = next.fetch_add(1)) {
            const auto header = benchHeader(n);
            digests[n] = vms[t][0]->Hash(header, o.height);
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

    // The width: below the dataset heights every hash goes alone; from them on, the one
    // given (the lanes together, as the miner's fixed width), or the best shape of the
    // trial over the widths whose VMs can be built.
    const bool flights = o.height >= twfast::DatasetHeight;
    twfast::FlightShape shape;
    if (!flights) {
        std::printf("width: %s per thread (below height %llu every hash goes alone)\n", flightText(1).c_str(),
                    static_cast<unsigned long long>(twfast::DatasetHeight));
    } else if (o.width != 0) {
        shape.width = o.width;
        if (!growVMs(vms, params, o.vm, shape.width)) fail(exitFailed, "out of memory for the bench VMs");
        std::printf("width: %s per thread, together (set by --width)\n", flightText(shape.width).c_str());
    } else {
        std::size_t widest = 1;
        for (const std::size_t w : twfast::FlightWidths) {
            if (!growVMs(vms, params, o.vm, w)) break;
            widest = w;
        }
        for (auto& mine : vms) mine.resize(widest);
        shape = shapeByTrial(vms, widest, o);
        if (o.threadCounts.empty()) {
            std::printf("width: %s per thread, %s (by trial)\n", flightText(shape.width).c_str(),
                        twfast::flightOrderName(shape.order));
        } else {
            std::printf("width: %s per thread, %s (by trial on %u thread%s)\n", flightText(shape.width).c_str(),
                        twfast::flightOrderName(shape.order), o.threads, o.threads == 1 ? "" : "s");
        }
    }
    for (auto& mine : vms) mine.resize(shape.width);
    std::fflush(stdout);

    if (o.threadCounts.empty()) {
        const timedPart t = timeThreads(vms, shape, o, o.threads);
        const double rate = static_cast<double>(t.hashes) / t.seconds;
        std::printf("hashrate: %.1f H/s (%llu hashes in %.2f s, %.1f H/s per thread)\n", rate,
                    static_cast<unsigned long long>(t.hashes), t.seconds, rate / o.threads);
        return 0;
    }
    for (const unsigned threads : o.threadCounts) {
        const timedPart t = timeThreads(vms, shape, o, threads);
        const double rate = static_cast<double>(t.hashes) / t.seconds;
        std::printf("hashrate: %.1f H/s with %u thread%s (%llu hashes in %.2f s, %.1f H/s per thread)\n", rate, threads,
                    threads == 1 ? "" : "s", static_cast<unsigned long long>(t.hashes), t.seconds, rate / threads);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace twhash
