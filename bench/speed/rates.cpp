/*
 * Measures hash speed for the speed report: the time of one hash, and the rate of worker threads
 * that each own a set of VMs. Every measurement first calls select(s), then builds VMs and does
 * one hash on each at the height, so that hash stays out of the timing. timeRounds starts the
 * threads, which spin until `go`, hash with fresh nonces until `stop`, and leave their hash
 * counts. It then turns those counts and the wall and processor time into a Rate. The report
 * functions print tables of these figures against the units F and F_all.
 */
#include "rates.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "twfast/flight.h"  // FlightWidths: the widths of the miner's trial
#include "twfast/hash.h"

namespace speed {

using namespace twfast;

namespace {

using StartFn = std::function<std::vector<std::thread>(const std::atomic<bool>& go, const std::atomic<bool>& stop,
                                                       std::vector<std::uint64_t>& counts)>;

// `rounds` rounds of `seconds` each: the workers `start` gives hash from `go` to `stop`
// and leave their counts.
Rate timeRounds(unsigned threads, const StartFn& start) {
    // Each round gives a pair; sorting orders the pairs by rate. Three rounds at 900, 1000 and
    // 1100/s give Best 1100 and Median 1000, and Cpus comes from the 1100 round.
    std::vector<std::pair<double, double>> rates;  // hashes per second, CPUs used
    for (int r = 0; r < rounds; ++r) {
        std::atomic<bool> go{false}, stop{false};
        std::vector<std::uint64_t> counts(threads, 0);
        // The workers are created before t0 and before `go`, so thread start-up falls outside the
        // timed span.
        std::vector<std::thread> pool = start(go, stop, counts);
        const double t0 = nowNs(), c0 = cpuSeconds();
        go = true;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        // Workers check `stop` only between batches, so the last batch finishes after this point;
        // t1 is read after the joins, so that batch's time is counted along with its hashes.
        stop = true;
        // Joining before reading `counts` makes each worker's final write to counts[t] visible
        // here.
        for (auto& th : pool) th.join();
        const double t1 = nowNs(), c1 = cpuSeconds();
        std::uint64_t total = 0;
        for (auto c : counts) total += c;
        // Rate is hashes over wall seconds. Cpus is processor seconds over wall seconds: four busy
        // threads for 2 s give 8 / 2 = 4.0.
        rates.emplace_back(static_cast<double>(total) / ((t1 - t0) / 1e9), (c1 - c0) / ((t1 - t0) / 1e9));
    }
    std::sort(rates.begin(), rates.end());
    // With an even number of rounds, size/2 picks the upper of the two middle rates.
    return {rates.back().first, rates[rates.size() / 2].first, rates.back().second};
}

}  // namespace

Figure hashTime(const Setup& s, std::uint64_t height) {
    select(s);
    auto vm = NewVM(DeriveParams(benchSeed), chosen);
    auto header = headerFor(0);
    vm->Hash(header, height);  // attaches the dataset where the height needs one
    std::uint64_t nonce = 0;
    return measure([&] {
        // Bytes 116..123 of the header hold the nonce, so each timed call hashes a different
        // header.
        std::memcpy(&header[116], &nonce, 8);
        ++nonce;
        // Folding a digest byte into `sink` makes every hash's result used.
        sink = sink + vm->Hash(header, height)[0];
    });
}

std::vector<std::unique_ptr<VM>> makeWorkerVMs(std::uint64_t height, unsigned threads, unsigned lanes) {
    auto params = DeriveParams(benchSeed);
    std::vector<std::unique_ptr<VM>> vms;
    // Worker t owns VMs t*lanes to t*lanes+lanes-1. With 2 threads of 4 lanes, thread 1 owns VMs
    // 4..7.
    for (unsigned t = 0; t < threads * lanes; ++t) {
        vms.push_back(NewVM(params, chosen));
        // Each VM's first hash uses the header of its own index, the same header that startWorkers
        // and beginThreadFlight later give it.
        vms.back()->Hash(headerFor(t), height);
    }
    return vms;
}

std::vector<std::thread> startWorkers(const std::vector<std::unique_ptr<VM>>& vms, unsigned threads, unsigned lanes,
                                      const std::atomic<bool>& go, const std::atomic<bool>& stop,
                                      std::vector<std::uint64_t>& counts, const BatchFn& batch) {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&vms, &go, &stop, &counts, t, lanes, batch] {  // batch by value: it may be a temporary
            std::vector<std::vector<std::uint8_t>> headers;
            std::vector<VM*> mine;
            for (unsigned l = 0; l < lanes; ++l) {
                headers.push_back(headerFor(t * lanes + l));
                mine.push_back(vms[t * lanes + l].get());
            }
            // The spans view the headers' bytes, which stay in place because `headers` is not
            // resized later. The memcpy below changes what the spans show.
            std::vector<std::span<const std::uint8_t>> spans(headers.begin(), headers.end());
            std::vector<Digest> out(lanes);
            std::uint64_t n = 0;
            // Busy-waits, so all workers start as close together as the spin allows.
            while (!go.load()) {
            }
            while (!stop.load(std::memory_order_relaxed)) {
                // Each lane takes the next value of n. With 4 lanes the first batch uses nonces
                // 0..3 and leaves n at 4, so n ends equal to the number of hashes done.
                for (auto& h : headers) {
                    std::memcpy(&h[116], &n, 8);
                    ++n;
                }
                batch(t, mine, spans, out);
                sink = sink + out[0][0];
            }
            // Each thread writes only its own slot, so no lock is needed.
            counts[t] = n;
        });
    return pool;
}

Rate hashRate(const Setup& s, std::uint64_t height, unsigned threads, unsigned lanes) {
    select(s);
    const auto vms = makeWorkerVMs(height, threads, lanes);
    return timeRounds(threads, [&](const std::atomic<bool>& go, const std::atomic<bool>& stop, auto& counts) {
        return startWorkers(vms, threads, lanes, go, stop, counts, [&](unsigned, auto mine, auto spans, auto out) {
            // A single lane calls Hash directly; wider workers hash all their lanes in one
            // HashBatch call.
            if (lanes == 1) out[0] = mine[0]->Hash(spans[0], height);
            else HashBatch(mine, spans, height, out);
        });
    });
}

bool beginThreadFlight(Flight& flight, const std::vector<std::unique_ptr<VM>>& vms, unsigned t, unsigned width,
                       std::uint64_t height) {
    // Only the first `width` slots are filled, so width must not exceed MaxBatch.
    std::array<VM*, MaxBatch> lanes{};
    for (unsigned l = 0; l < width; ++l) lanes[l] = vms[t * width + l].get();
    // Thread t's run starts at t shifted left by 40 bits (thread 1 at 1,099,511,627,776), and its
    // last field is 2^40-1, so the threads begin 2^40 nonces apart.
    const NonceRun run{std::uint64_t{t} << 40, 0, (std::uint64_t{1} << 40) - 1};
    // The flight gets the header of the thread's first lane.
    return FlightBegin(flight, std::span(lanes.data(), width), headerFor(t * width), height, run);
}

Rate flightRate(const Setup& s, std::uint64_t height, unsigned threads, unsigned width) {
    select(s);
    const auto vms = makeWorkerVMs(height, threads, width);
    return timeRounds(threads, [&](const std::atomic<bool>& go, const std::atomic<bool>& stop, auto& counts) {
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&vms, &go, &stop, &counts, t, width, height] {
                Flight flight;
                // If the flight cannot begin, the thread leaves counts[t] at 0, and it adds
                // nothing to the rate.
                if (!beginThreadFlight(flight, vms, t, width, height)) return;
                std::array<Hashed, MaxBatch> out;
                std::uint64_t n = 0;
                while (!go.load()) {
                }
                while (!stop.load(std::memory_order_relaxed)) {
                    FlightRun(flight, std::span(out.data(), width));
                    // Each FlightRun call fills `width` results, so n grows by width per call.
                    n += width;
                    sink = sink + out[0].Digest[0];
                }
                counts[t] = n;
            });
        return pool;
    });
}

HashTimes reportHashTimes(const Setup& best, double unitF) {
    HashTimes times;
    std::printf("one thread: time per hash\n");
    // The best setup, then the interpreter with best's AES path, then portable AES with the
    // interpreter; a variant is skipped where best already uses it.
    const std::vector<Setup> setups = [&] {
        std::vector<Setup> v{best};
        if (best.Exec != Executor::Interpreter) v.push_back({best.Aes, Executor::Interpreter});
        if (best.Aes != AesPath::Portable) v.push_back({AesPath::Portable, Executor::Interpreter});
        return v;
    }();
    for (const Setup& s : setups)
        for (std::uint64_t height : {std::uint64_t{100}, std::uint64_t{300}}) {
            const Figure f = hashTime(s, height);
            std::printf("  %-36s height %3llu: %8.1f us (median %8.1f)  %8.0f hashes/s  %5.2f F\n",
                        setupName(s).c_str(), static_cast<unsigned long long>(height), f.Best / 1e3, f.Median / 1e3,
                        1e9 / f.Best, f.Best / unitF);
            // Only the best setup's times are returned; the variants are printed only.
            if (s == best) (height == 100 ? times.H100 : times.H300) = f.Best;
        }
    std::printf("\n");
    return times;
}

namespace {

// Each dataset mode with `best`'s scratchpad mode, then each scratchpad mode with its
// dataset mode, each set-up once.
std::vector<Setup> modeSetups(const Setup& best) {
    std::vector<Setup> v;
    // The find keeps duplicates out: best itself turns up once in each loop. With three dataset
    // modes and two scratchpad modes this yields four setups.
    const auto add = [&v](const Setup& s) {
        if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
    };
    for (const DatasetMode d : AllDatasetModes) add({best.Aes, best.Exec, d, best.Scratch});
    for (const ScratchMode m : AllScratchModes) add({best.Aes, best.Exec, best.Dataset, m});
    return v;
}

// The rows of the modes: a thread's rate at each count of threads, and its time per hash
// against F (the floor of one thread alone) and F_all (of a thread when every CPU works).
void reportModes(const Setup& best, double unitF, double unitFAll, unsigned cores) {
    // Kept for the whole table, so every row here uses its rounds.
    const ShortRounds shorter;
    std::printf("threads and modes: hashes per second a thread, %d rounds of %.1f s\n", rounds, seconds);
    std::printf("  (a thread's time per hash in F, the floor of one thread alone, and in F_all, the floor of a\n"
                "   thread with one on each of the %u CPUs)\n",
                cores);
    std::printf("  %-36s height threads  a thread/s   (median)       F   F_all    CPUs\n", "set-up");
    for (const Setup& s : modeSetups(best))
        for (const std::uint64_t height : {std::uint64_t{100}, std::uint64_t{300}})
            for (const unsigned threads : threadCounts(cores)) {
                const Rate r = hashRate(s, height, threads);
                // 2000/s over 4 threads gives 500/s a thread, or 2,000,000 ns per hash, which is
                // then divided by each unit.
                const double each = r.Best / threads, perHash = 1e9 / each;
                std::printf("  %-36s %6llu %7u  %10.0f %10.0f  %6.2f  %6.2f  %6.2f\n", setupName(s).c_str(),
                            static_cast<unsigned long long>(height), threads, each, r.Median / threads, perHash / unitF,
                            perHash / unitFAll, r.Cpus);
            }
    std::printf("\n");
}

}  // namespace

Scaling reportThreads(const Setup& best, double unitF, double unitFAll, unsigned cores) {
    Scaling scaling;
    std::printf("threads: hashes per second, %s, %.1f s per round\n", setupName(best).c_str(), seconds);
    for (std::uint64_t height : {std::uint64_t{100}, std::uint64_t{300}}) {
        const Rate one = hashRate(best, height, 1);
        const Rate all = hashRate(best, height, cores);
        // Best against Best: 1000/s alone and 6000/s on all CPUs give x6.00.
        const double scale = all.Best / one.Best;
        std::printf("  height %3llu: 1 thread %8.0f/s (median %.0f), %u threads %8.0f/s (median %.0f): x%.2f"
                    "  (the %u threads had %.2f CPUs)\n",
                    static_cast<unsigned long long>(height), one.Best, one.Median, cores, all.Best, all.Median, scale,
                    cores, all.Cpus);
        (height == 100 ? scaling.H100 : scaling.H300) = scale;
    }
    std::printf("\n");
    reportModes(best, unitF, unitFAll, cores);
    return scaling;
}

namespace {

// One row of the widths: `rate` (workers -> their rate) at one thread and at all `cores`
// in full rounds, at the counts between in short ones; the rates of one and of all.
std::pair<Rate, Rate> widthRow(const std::string& label, const std::function<Rate(unsigned)>& rate, unsigned cores,
                               double unitF, double unitFAll) {
    const Rate one = rate(1);
    std::printf("  %-45s 1 thread %7.0f/s (median %.0f) %5.2f F;", label.c_str(), one.Best, one.Median,
                1e9 / one.Best / unitF);
    {
        // Scoped to this block, so only the thread counts between 1 and cores run in the rounds it
        // sets.
        const ShortRounds shorter;
        for (const unsigned threads : threadCounts(cores))
            if (threads != 1 && threads != cores)
                std::printf("  %u threads %7.0f/s a thread;", threads, rate(threads).Best / threads);
    }
    // On one CPU the one-thread rate is reused, not measured twice.
    const Rate all = cores == 1 ? one : rate(cores);
    const double each = all.Best / cores;
    std::printf("  %u threads %7.0f/s (median %.0f, %.2f CPUs), %.0f/s a thread %5.2f F_all\n", cores, all.Best,
                all.Median, all.Cpus, each, 1e9 / each / unitFAll);
    return {one, all};
}

}  // namespace

Widths reportWidths(const Setup& best, double unitF, double unitFAll, unsigned cores) {
    Widths w;
    std::printf("hashes in flight per worker, together (HashBatch) and staggered (FlightRun), %s, height 300: "
                "hashes per second\n",
                setupName(best).c_str());
    // The widths of the miner's trial, which keeps the best rate with every worker running;
    // under each, the staggered flight's rate at that width.
    std::size_t pick = 1, flightPick = 1;
    double pickRate = 0, flightPickRate = 0;
    // Each width gets two rows: the lock-step batch and then the staggered flight.
    for (const std::size_t width : twfast::FlightWidths) {
        const auto lanes = static_cast<unsigned>(width);
        char label[64];
        // The label counts 2 MiB of scratchpad for each lane.
        std::snprintf(label, sizeof label, "width %2zu (%2zu MiB of scratchpads a worker):", width, width * 2);
        const auto [one, all] = widthRow(
            label, [&](unsigned threads) { return hashRate(best, 300, threads, lanes); }, cores, unitF, unitFAll);
        w.BestOne = std::max(w.BestOne, one.Best);
        // The pick uses medians on all CPUs; with a strict >, the earlier width wins a tie.
        // ScaleTuned is still a ratio of Best rates at that width.
        if (all.Median > pickRate) {
            pickRate = all.Median;
            pick = width;
            w.ScaleTuned = all.Best / one.Best;
        }
        std::snprintf(label, sizeof label, "width %2zu, staggered:", width);
        const auto [flightOne, flightAll] = widthRow(
            label, [&](unsigned threads) { return flightRate(best, 300, threads, lanes); }, cores, unitF, unitFAll);
        // BestOne also takes the flight rates, so it is the best single-thread rate of either
        // engine.
        w.BestOne = std::max(w.BestOne, flightOne.Best);
        if (flightAll.Median > flightPickRate) {
            flightPickRate = flightAll.Median;
            flightPick = width;
        }
    }
    // The median on all CPUs divided by cores gives the rate per worker.
    std::printf("  the best together is width %zu (%.0f hashes/s per worker over the medians)\n", pick,
                pickRate / cores);
    std::printf("  the best staggered is width %zu (%.0f hashes/s per worker over the medians)\n", flightPick,
                flightPickRate / cores);
    std::printf("  best one-thread rate %.0f/s: %.2f F per hash\n", w.BestOne, 1e9 / w.BestOne / unitF);
    std::printf("\n");
    return w;
}

}  // namespace speed
