#include "miner/worker.h"

#include "common/hex.h"
#include "miner/error.h"
#include "miner/logger.h"
#include "miner/node.h"
#include "miner/state.h"
#include "miner/stop.h"
#include "miner/submit.h"
#include "twfast/share.h"
#include "twfast/tidewarp.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace qel {

namespace {

constexpr std::uint64_t counterMask = (std::uint64_t{1} << 40) - 1;
constexpr std::int64_t lookEvery = 32;  // hashes between looks at `current`
constexpr auto idleSleep = std::chrono::seconds(1);
constexpr std::size_t maxWidth = twfast::maxBatch;
// What one more hash in flight costs a worker: a VM's scratchpad, with room for its
// compiled code and program.
constexpr std::uint64_t laneBytes = twfast::ScratchBytes + (256u << 10);
// The trial goes round the widths trialRounds times, trialSlot at each width each round:
// memory that other programs share moves the rates by tens of percent from one second to
// the next, and short turns spread that over every width instead of whichever width was
// on when it happened.
constexpr auto trialSlot = std::chrono::milliseconds(300);
constexpr std::int64_t trialRounds = 3;
constexpr auto trialSlots = static_cast<std::int64_t>(trialWidths.size()) * trialRounds;
constexpr const char* widthVariable = "TOV_QEL_WIDTH";

std::int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint64_t physicalBytes() {
    static const std::uint64_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
        return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size)
                                     : std::uint64_t{0};
    }();
    return bytes;
}

std::atomic<std::int64_t> runningWorkers{0};
std::atomic<std::int64_t> launchedWorkers{0};  // set before the first worker starts

// The workers whose scratchpads share the memory bound: all that were launched, or all
// that run where they were started otherwise.
std::int64_t workerCount() { return std::max(runningWorkers.load(), launchedWorkers.load()); }

// "3910" -> "3,910".
std::string grouped(std::uint64_t v) {
    std::string digits = std::to_string(v), out;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        if (k > 0 && (digits.size() - k) % 3 == 0) out += ',';
        out += digits[k];
    }
    return out;
}

// The width of the process at dataset heights: fixed by the operator, or chosen by a
// trial in which every worker mines at each width of trialWidths in turn, trialRounds
// times round, trialSlot at a time, and times its own batches. The worker that first
// sees the trial over decides.
struct widthChoice {
    std::mutex mu;                       // held only to start the trial and to decide
    std::atomic<std::int64_t> start{0};  // steady-clock time the trial began; 0: not yet
    std::atomic<std::size_t> chosen{0};  // 0 until decided
    std::array<std::atomic<std::uint64_t>, trialWidths.size()> hashes{};
    std::array<std::atomic<std::uint64_t>, trialWidths.size()> nanos{};
};
widthChoice choice;

// Aes path and executor of the VMs, for the engine line.
std::string engineText(const twfast::VM& vm) {
    const twfast::VMOptions& o = vm.options();
    return fmt::format("{} AES, {} programs", twfast::aesPathName(o.aes),
                       o.executor == twfast::Executor::Jit ? "compiled" : "interpreted");
}

std::string flightText(std::size_t width) {
    return width == 1 ? std::string("1 hash in flight") : fmt::format("{} hashes in flight", width);
}

// Starts the choice on the first job at a dataset height: reads the operator's width,
// or begins the trial.
void beginChoice(const twfast::VM& vm) {
    std::lock_guard l(choice.mu);
    if (choice.chosen.load() != 0 || choice.start.load() != 0) return;
    const char* fixed = std::getenv(widthVariable);
    if (fixed) {
        if (auto w = widthFromText(fixed)) {
            const std::size_t width = std::min(*w, widthLimit(workerCount()));
            choice.chosen.store(width);
            logf("engine: {}; {} per worker at dataset heights (set by {}; {} MiB of scratchpads per worker)",
                 engineText(vm), flightText(width), widthVariable, width * twfast::ScratchBytes >> 20);
            return;
        }
        logf("{}: \"{}\" is not a width from 1 to {} - choosing one by trial", widthVariable, escapeControl(fixed),
             maxWidth);
    }
    for (std::size_t k = 0; k < trialWidths.size(); ++k) {
        choice.hashes[k].store(0);
        choice.nanos[k].store(0);
    }
    choice.start.store(steadyNanos());
}

// After the trial: the width of the highest rate per worker.
void decideChoice(const twfast::VM& vm) {
    std::lock_guard l(choice.mu);
    if (choice.chosen.load() != 0) return;
    const std::size_t limit = widthLimit(workerCount());
    std::size_t best = 1;
    double bestRate = 0;
    for (std::size_t k = 0; k < trialWidths.size(); ++k) {
        const std::uint64_t h = choice.hashes[k].load(), ns = choice.nanos[k].load();
        if (trialWidths[k] > limit || h == 0 || ns == 0) continue;
        const double rate = static_cast<double>(h) * 1e9 / static_cast<double>(ns);
        if (rate > bestRate) {
            bestRate = rate;
            best = trialWidths[k];
        }
    }
    choice.chosen.store(best);
    logf("engine: {}; {} per worker at dataset heights ({} MiB of scratchpads per worker, {} H/s per worker)",
         engineText(vm), flightText(best), best * twfast::ScratchBytes >> 20,
         grouped(static_cast<std::uint64_t>(std::llround(bestRate))));
}

// What one worker keeps from stretch to stretch.
struct workerState {
    std::uint64_t id = 0;
    std::shared_ptr<const twfast::Params> params;
    // vms[0] mines every height; the others join it at dataset heights. All are built
    // from `params`, so that they hash side by side.
    std::vector<std::unique_ptr<twfast::VM>> vms;
    std::string vmSeed;
    std::array<std::array<std::uint8_t, twfast::HeaderLen>, maxWidth> headers{};
    std::size_t laneCap = maxWidth;  // lowered when a VM for one more lane cannot be built
    // Failures that repeat every second for as long as they last are logged once, when
    // they begin; each flag is cleared by the next success.
    bool datasetFailed = false;                    // the last hash could not get its dataset
    bool vmFailed = false;                         // the last VM could not be built
    bool stretchFailed = false;                    // the last stretch ended in a thrown failure
    bool lanesFailed = false;                      // a VM for one more lane could not be built
    std::atomic<std::uint64_t>* hashes = nullptr;  // this worker's own hash counter
    const std::atomic<bool>* stop = nullptr;       // set: no further batch
    // Where the counter starts: from the clock for a job the worker has not mined yet; for
    // the job it mined last (`counterJob`, by ID), one past the last nonce it hashed, so
    // that a clock that stands still or steps back never brings a nonce round again.
    nonceClock clock = wallClockNanos;
    std::string counterJob;
    bool counterSet = false;
    std::uint64_t nextCtr = 0;
};

// The number of hashes the next batch computes at `height`, with the VMs it needs built;
// `trialSlotOf` is set to the trial slot the batch belongs to, or -1. Never less than 1.
std::size_t nextWidth(workerState& st, std::uint64_t height, int& trialSlotOf) {
    trialSlotOf = -1;
    if (height < twfast::DatasetHeight) return 1;
    std::size_t want = choice.chosen.load(std::memory_order_relaxed);
    if (want == 0) {
        if (choice.start.load() == 0) beginChoice(*st.vms[0]);
        want = choice.chosen.load();
        if (want == 0) {
            const std::int64_t slot = (steadyNanos() - choice.start.load()) /
                                      std::chrono::duration_cast<std::chrono::nanoseconds>(trialSlot).count();
            if (slot >= trialSlots) {
                decideChoice(*st.vms[0]);
                want = choice.chosen.load();
            } else {
                trialSlotOf = static_cast<int>(slot);
                want = trialWidths[static_cast<std::size_t>(slot) % trialWidths.size()];
            }
        }
    }
    const std::size_t limit = widthLimit(workerCount());
    want = std::min({want, limit, st.laneCap});
    // Once the width is chosen, a worker keeps no more VMs than it uses: the trial's
    // widest width, or more workers' share of the memory, is given back.
    const std::size_t keep = std::max<std::size_t>(1, trialSlotOf < 0 ? want : limit);
    if (st.vms.size() > keep) st.vms.resize(keep);
    while (st.vms.size() < want) {
        auto vm = twfast::NewVM(st.params, st.vms[0]->options());
        if (!vm) {
            st.laneCap = st.vms.size();
            if (!st.lanesFailed)
                logf("worker {}: not enough memory for {} proof-of-work VMs - mining {} at a time", st.id, want,
                     st.laneCap);
            st.lanesFailed = true;
            break;
        }
        st.vms.push_back(std::move(vm));
    }
    return std::max<std::size_t>(1, std::min(want, st.vms.size()));
}

// One stretch over the newest record: returns when the worker must read `current` again.
void mineStretch(workerState& st) {
    std::shared_ptr<const work> w = current.load();
    if (!w) {
        std::this_thread::sleep_for(idleSleep);
        return;
    }

    // The VMs follow the seed text, byte for byte: two texts that differ only in letter
    // case rebuild them although they spell the same bytes.
    if (st.vms.empty() || w->Seed != st.vmSeed) {
        st.vms.clear();  // give the old scratchpads back before taking new ones
        std::vector<std::uint8_t> seed = decodeHexLenient(w->Seed);
        st.params = twfast::DeriveParams(seed);
        auto vm = twfast::NewVM(st.params);
        if (!vm) {
            if (!st.vmFailed) logf("worker {}: not enough memory for a proof-of-work VM - retrying", st.id);
            st.vmFailed = true;
            std::this_thread::sleep_for(idleSleep);
            return;
        }
        st.vms.push_back(std::move(vm));
        st.vmFailed = false;
        st.laneCap = maxWidth;  // a new seed tries every lane again
        st.vmSeed = w->Seed;
    }

    if (!decodeHexStrict(w->Header, st.headers[0])) {
        std::this_thread::sleep_for(idleSleep);
        return;
    }
    for (std::size_t k = 1; k < maxWidth; ++k) st.headers[k] = st.headers[0];
    const std::vector<std::uint8_t> target = decodeHexLenient(w->Target);

    // Nonce: extranonce in bits 48-63, worker number in bits 40-47, counter in bits 0-39.
    const std::uint64_t base = (w->Extranonce & 0xFFFF) << 48 | (st.id & 0xFF) << 40;
    if (!st.counterSet || st.counterJob != w->ID) {
        st.counterJob = w->ID;
        st.nextCtr = st.clock() & counterMask;
        st.counterSet = true;
    }
    std::uint64_t ctr = st.nextCtr;

    std::array<std::span<const std::uint8_t>, maxWidth> spans;
    for (std::size_t k = 0; k < maxWidth; ++k) spans[k] = st.headers[k];
    std::array<twfast::VM*, maxWidth> vms{};
    std::array<std::uint64_t, maxWidth> nonces{};
    std::array<twfast::Digest, maxWidth> digests{};

    // i counts the hashes of the stretch; a batch of n covers hashes i to i + n - 1, and
    // `current` is looked at after every batch that covers a multiple of 32.
    for (std::int64_t i = 0;;) {
        // A batch may find solutions, so a stop waits for the batch under way and for the
        // submissions it makes (stop.h). The worker counts itself in before it looks at the
        // flag: a stop either sees this batch or is seen by it.
        std::optional<batchUnderWay> batch(std::in_place);
        if (st.stop->load()) return;
        int slot = -1;
        const std::size_t lanesBefore = st.vms.size();
        const std::size_t n = nextWidth(st, w->Height, slot);
        const bool timed = slot >= 0 && st.vms.size() == lanesBefore;
        for (std::size_t k = 0; k < n; ++k) {
            nonces[k] = base | ((ctr + k) & counterMask);
            twfast::SetNonce(st.headers[k], nonces[k]);
            vms[k] = st.vms[k].get();
        }
        const std::int64_t t0 = timed ? steadyNanos() : 0;
        if (n == 1) {
            digests[0] = st.vms[0]->Hash(st.headers[0], w->Height);
        } else {
            twfast::HashBatch(std::span(vms.data(), n), std::span(spans.data(), n), w->Height,
                              std::span(digests.data(), n));
        }

        std::uint64_t done = 0;
        for (std::size_t k = 0; k < n; ++k) done += digests[k] != twfast::FailedDigest;
        if (done == 0) [[unlikely]] {
            // The 64 MiB dataset that this height needs could not be allocated: no hash
            // was computed. Try again in a second, saying so once.
            if (!st.datasetFailed) logf("worker {}: not enough memory for the proof-of-work dataset - retrying", st.id);
            st.datasetFailed = true;
            std::this_thread::sleep_for(idleSleep);
            return;
        }
        if (timed) {
            const std::int64_t t1 = steadyNanos();
            const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(trialSlot).count();
            if ((t1 - choice.start.load(std::memory_order_relaxed)) / ns == slot) {
                const std::size_t k = static_cast<std::size_t>(slot) % trialWidths.size();
                choice.hashes[k].fetch_add(done, std::memory_order_relaxed);
                choice.nanos[k].fetch_add(static_cast<std::uint64_t>(t1 - t0), std::memory_order_relaxed);
            }
        }
        st.nextCtr = (ctr + n) & counterMask;
        st.datasetFailed = false;
        st.stretchFailed = false;
        hashCount.fetch_add(done, std::memory_order_relaxed);
        st.hashes->fetch_add(done, std::memory_order_relaxed);

        // Every qualifying hash of the batch goes to the node, in nonce order; then the
        // worker fetches work and starts over.
        bool hit = false;
        {
            std::optional<submissionsUnderWay> underWay;
            for (std::size_t k = 0; k < n; ++k) {
                if (digests[k] == twfast::FailedDigest || !twfast::MeetsTarget(digests[k], target)) continue;
                if (!underWay) underWay.emplace();
                submit(w->ID, nonces[k], w->Height, w->Node);
                hit = true;
            }
        }
        batch.reset();
        if (hit) {
            if (!stopRequested.load()) (void)fetchWork();
            return;
        }
        const std::int64_t last = i + static_cast<std::int64_t>(n) - 1;
        const bool look = i == 0 || last / lookEvery != (i - 1) / lookEvery;
        // A record counts as newer by identity, even when its fields equal the old ones.
        if (look && current.load().get() != w.get()) return;
        i += static_cast<std::int64_t>(n);
        ctr += n;
    }
}

}  // namespace

std::optional<std::size_t> widthFromText(std::string_view text) {
    std::size_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || text[0] == '+') return std::nullopt;
    if (v < 1 || v > maxWidth) return std::nullopt;
    return v;
}

std::size_t widthLimit(std::int64_t workers) {
    const std::uint64_t quarter = physicalBytes() / 4;
    if (quarter == 0) return 1;  // unknown: one hash at a time, as ever
    const std::uint64_t per = quarter / static_cast<std::uint64_t>(std::max<std::int64_t>(workers, 1)) / laneBytes;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(per, 1, maxWidth));
}

std::string workerMemoryText(std::int64_t workers) {
    const std::size_t most = widthLimit(workers);
    std::string text = fmt::format("each worker holds about {} MiB of its own", twfast::ScratchBytes >> 20);
    if (most > 1) text += fmt::format(", and up to {} MiB at dataset heights", most * twfast::ScratchBytes >> 20);
    return text;
}

std::uint64_t wallClockNanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::size_t hashesInFlight() { return std::max<std::size_t>(1, choice.chosen.load(std::memory_order_relaxed)); }

void resetWidthChoice() {
    std::lock_guard l(choice.mu);
    choice.chosen.store(0);
    choice.start.store(0);
}

void mineThread(std::uint64_t id) {
    mineUntil(id, stopRequested);
    // Stopped: the process is about to end.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void mineUntil(std::uint64_t id, const std::atomic<bool>& stop, nonceClock clock) {
    runningWorkers.fetch_add(1);
    workerState st;
    st.id = id;
    st.clock = clock;
    st.hashes = &workerHashCounter(id);
    st.stop = &stop;
    while (!stop.load()) {
        // Nothing may escape the thread: a failure (memory, most likely) costs this
        // stretch and a second, never the process. It is said once until a hash succeeds.
        const bool mined =
            atThreadEdge([&] { mineStretch(st); },
                         [&](const char* what) { return fmt::format("worker {}: {} - retrying", id, what); },
                         "worker: out of memory - retrying", "worker: unknown failure - retrying", st.stretchFailed);
        if (!mined) {
            st.stretchFailed = true;
            st.vms.clear();
            std::this_thread::sleep_for(idleSleep);
        }
    }
    runningWorkers.fetch_sub(1);
}

void launchWorkers(std::int64_t threads) {
    launchedWorkers.store(threads);
    for (std::int64_t i = 0; i < threads; ++i) {
        const auto id = static_cast<std::uint64_t>(i);
        // The system may refuse a thread, or the memory to start one: the others go on.
        atThreadEdge([&] { std::thread(mineThread, id).detach(); },
                     [&](const char* what) { return fmt::format("worker {} could not be started: {}", id, what); },
                     "a worker could not be started: out of memory", "a worker could not be started: unknown failure");
    }
}

}  // namespace qel
