#include "miner/worker.h"

#include "common/hex.h"
#include "miner/error.h"
#include "miner/fit.h"
#include "miner/logger.h"
#include "miner/node.h"
#include "miner/state.h"
#include "miner/stop.h"
#include "miner/submit.h"
#include "miner/width.h"
#include "twfast/tidewarp.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace qel {

namespace {

constexpr std::uint64_t counterMask = (std::uint64_t{1} << 40) - 1;
constexpr std::uint64_t regionMask = (std::uint64_t{1} << 32) - 1;  // the clock's part of a counter in a region
constexpr std::int64_t lookEvery = 32;                              // hashes between looks at `current`
constexpr auto idleSleep = std::chrono::seconds(1);
constexpr std::size_t maxWidth = twfast::MaxBatch;

// The workers whose scratchpads share the memory bound: all that were launched, or all
// that run where they were started otherwise.
std::int64_t workerCount(const minerState& rig) {
    return std::max(rig.RunningWorkers.load(), rig.LaunchedWorkers.load());
}

// How far a worker got on one job: one past the last nonce counter whose hash it got back.
struct jobCounter {
    std::string Id;
    std::uint64_t Next = 0;
};
// The jobs whose counters a worker remembers: a node that hands out several jobs in turn
// finds every one of them where it was left.
constexpr std::size_t rememberedJobs = 8;

// What one worker keeps from stretch to stretch.
struct workerState {
    minerState* Rig = nullptr;
    std::uint64_t Id = 0;
    std::shared_ptr<const twfast::Params> Params;
    // Vms[0] mines every height; the others join it at dataset heights. All are built
    // from Params, so that they hash side by side.
    std::vector<std::unique_ptr<twfast::VM>> Vms;
    std::string VmSeed;
    std::size_t LaneCap = maxWidth;  // lowered when a VM for one more lane cannot be built
    // The hashes in flight at dataset heights on Vms[0] to Vms[FlightWidth - 1], in
    // FlightOrder, made on first need; FlightWidth is 0 when the flight must be begun
    // before it runs again.
    std::optional<twfast::Flight> Flight;
    std::size_t FlightWidth = 0;
    twfast::FlightOrder FlightOrder = twfast::FlightOrder::Together;
    std::array<twfast::Hashed, maxWidth> Done{};  // the hashes of the last batch
    // Failures that repeat every second for as long as they last are logged once, when
    // they begin; each flag is cleared by the next success.
    bool DatasetFailed = false;                    // the last hash could not get its dataset
    bool VmFailed = false;                         // the last VM could not be built
    bool StretchFailed = false;                    // the last stretch ended in a thrown failure
    bool LanesFailed = false;                      // a VM for one more lane could not be built
    std::atomic<std::uint64_t>* Hashes = nullptr;  // this worker's own hash counter
    const std::atomic<bool>* Stop = nullptr;       // set: no further batch
    // Where each stretch's counter starts (see stretchCounter): the clock, and one past the
    // last hashed nonce of each job mined lately, newest last.
    nonceClock Clock = wallClockNanos;
    std::vector<jobCounter> RecentJobs;
};

// A job as the worker hashes it, decoded once per stretch.
struct preparedJob {
    std::array<std::uint8_t, twfast::HeaderLen> Header{};  // bytes 116-123 take each nonce
    std::vector<std::uint8_t> Target;
    std::uint64_t Height = 0;
    std::uint64_t Base = 0;  // extranonce in bits 48-63, worker number in bits 40-47
    std::uint64_t Ctr = 0;   // the counter of the next hash; its low 40 bits are the nonce's
};

// Gives the VMs back, the flight first, which leaves them to it until it is begun again.
void dropVMs(workerState& st) {
    st.Flight.reset();
    st.FlightWidth = 0;
    st.Vms.clear();
}

// The VMs follow the seed text, byte for byte: two texts that differ only in letter
// case rebuild them although they spell the same bytes. False when no VM can be had.
bool haveVMs(workerState& st, const work& w) {
    if (!st.Vms.empty() && w.Seed == st.VmSeed) return true;
    dropVMs(st);  // give the old scratchpads back before taking new ones
    st.Params = twfast::DeriveParams(decodeHexLenient(w.Seed));
    auto vm = twfast::NewVM(st.Params);
    if (!vm) {
        if (!st.VmFailed) logf("worker {}: not enough memory for a proof-of-work VM - retrying", st.Id);
        st.VmFailed = true;
        return false;
    }
    st.Vms.push_back(std::move(vm));
    st.VmFailed = false;
    st.LaneCap = maxWidth;  // a new seed tries every lane again
    st.VmSeed = w.Seed;
    return true;
}

// Where the counter of a stretch of job `jobID` starts: the clock's counter (clockCounter),
// unless the worker hashed that job lately and the clock's counter is not ahead of the
// nonces it hashed there (a clock that stands still or was stepped back), in which case
// one past the last of them. The job becomes the newest remembered; the oldest of more
// than rememberedJobs is forgotten.
std::uint64_t stretchCounter(workerState& st, const std::string& jobID) {
    const bool regions = counterRegions(st.Id, workerCount(*st.Rig));
    const std::uint64_t fromClock = clockCounter(st.Clock(), st.Id, regions);
    auto it =
        std::find_if(st.RecentJobs.begin(), st.RecentJobs.end(), [&](const jobCounter& j) { return j.Id == jobID; });
    if (it == st.RecentJobs.end()) {
        if (st.RecentJobs.size() == rememberedJobs) st.RecentJobs.erase(st.RecentJobs.begin());
        st.RecentJobs.push_back({jobID, fromClock});
        return fromClock;
    }
    // Moved to the end in place: a job mined again costs no copy of its ID.
    std::rotate(it, it + 1, st.RecentJobs.end());
    jobCounter& entry = st.RecentJobs.back();
    if (counterAhead(fromClock, entry.Next, regions)) entry.Next = fromClock;
    return entry.Next;
}

// Decodes the job for a stretch; false when its header is not 124 bytes of hexadecimal.
bool prepareJob(workerState& st, const work& w, preparedJob& job) {
    if (!decodeHexStrict(w.Header, job.Header)) return false;
    job.Target = decodeHexLenient(w.Target);
    job.Height = w.Height;
    job.Base = (w.Extranonce & 0xFFFF) << 48 | (st.Id & 0xFF) << 40;
    job.Ctr = stretchCounter(st, w.ID);
    return true;
}

// Builds VMs until there are `want`; a VM that cannot be had caps the lanes of this
// seed, said once. True when a VM was built.
bool buildLanes(workerState& st, std::size_t want) {
    const std::size_t before = st.Vms.size();
    while (st.Vms.size() < want) {
        auto vm = twfast::NewVM(st.Params, st.Vms[0]->Options());
        if (!vm) {
            st.LaneCap = st.Vms.size();
            if (!st.LanesFailed)
                logf("worker {}: not enough memory for {} proof-of-work VMs - mining {} at a time", st.Id, want,
                     st.LaneCap);
            st.LanesFailed = true;
            break;
        }
        st.Vms.push_back(std::move(vm));
    }
    return st.Vms.size() != before;
}

// Begins the flight of the job at its next counter on the first `n` VMs; hashes of an
// earlier flight still under way are dropped. False when the dataset cannot be had.
bool beginFlight(workerState& st, const preparedJob& job, std::size_t n, twfast::FlightOrder order) {
    if (!st.Flight) st.Flight.emplace();
    std::array<twfast::VM*, maxWidth> vms{};
    for (std::size_t k = 0; k < n; ++k) vms[k] = st.Vms[k].get();
    st.FlightWidth = 0;
    if (!twfast::FlightBegin(*st.Flight, std::span<twfast::VM* const>(vms.data(), n), job.Header, job.Height,
                             {job.Base, job.Ctr, counterMask}, order))
        return false;
    st.FlightWidth = n;
    st.FlightOrder = order;
    return true;
}

// The next batch at a dataset height: as many hashes as the width asks for and the
// memory allows, from the flight. Returns how many are in st.Done, 0 when the dataset
// cannot be had.
std::size_t flightBatch(workerState& st, const preparedJob& job) {
    widthTurn turn = nextTurn(st.Rig->Width, *st.Vms[0], workerCount(*st.Rig));
    const std::size_t limit = widthLimit(workerCount(*st.Rig));
    const std::size_t want = std::min({turn.Width, limit, st.LaneCap});
    const bool built = buildLanes(st, want);
    const std::size_t n = std::max<std::size_t>(1, std::min(want, st.Vms.size()));
    if ((n != st.FlightWidth || turn.Order != st.FlightOrder) && !beginFlight(st, job, n, turn.Order)) {
        // The dataset could not be had beside these VMs: those beyond the first are given
        // back and one hash goes in flight, for as long as this seed lasts.
        if (n == 1) return 0;
        st.Vms.resize(1);
        st.LaneCap = 1;
        if (!st.LanesFailed)
            logf("worker {}: not enough memory for {} proof-of-work VMs - mining {} at a time", st.Id, n, 1);
        st.LanesFailed = true;
        if (!beginFlight(st, job, 1, twfast::FlightOrder::Together)) return 0;
        twfast::FlightRun(*st.Flight, std::span(st.Done.data(), 1));
        return 1;
    }
    // Once the width is chosen, a worker keeps no more VMs than it uses: the trial's
    // widest width, or more workers' share of the memory, is given back. The flight
    // holds the first n, which stay.
    const std::size_t keep = std::max<std::size_t>(1, turn.Trial != 0 ? limit : want);
    if (st.Vms.size() > keep) st.Vms.resize(keep);
    if (!built) startTurnClock(turn);
    twfast::FlightRun(*st.Flight, std::span(st.Done.data(), n));
    creditTurn(st.Rig->Width, turn, n);
    return n;
}

// The next batch of the stretch into st.Done: one hash at a time below the dataset
// height, the flight from it on. Returns how many.
std::size_t hashBatch(workerState& st, preparedJob& job) {
    if (job.Height >= twfast::DatasetHeight) return flightBatch(st, job);
    st.Done[0].Nonce = job.Base | (job.Ctr & counterMask);
    twfast::SetNonce(job.Header, st.Done[0].Nonce);
    st.Done[0].Digest = st.Vms[0]->Hash(job.Header, job.Height);
    return 1;
}

// Counts the `n` hashes of a batch and moves the counter past them; returns how many
// were computed, 0 when none could get its dataset.
std::uint64_t countBatch(workerState& st, preparedJob& job, std::size_t n) {
    std::uint64_t got = 0;
    for (std::size_t k = 0; k < n; ++k) got += st.Done[k].Digest != twfast::FailedDigest;
    if (got == 0) return 0;
    job.Ctr += n;
    st.RecentJobs.back().Next = job.Ctr & counterMask;  // the stretch's job, made newest by stretchCounter
    st.DatasetFailed = false;
    st.StretchFailed = false;
    st.Rig->hashCount.fetch_add(got, std::memory_order_relaxed);
    st.Hashes->fetch_add(got, std::memory_order_relaxed);
    return got;
}

// The 64 MiB dataset that the height needs could not be allocated: no hash was
// computed. The worker tries again in a second, saying so once.
void datasetMissing(workerState& st) {
    if (!st.DatasetFailed) logf("worker {}: not enough memory for the proof-of-work dataset - retrying", st.Id);
    st.DatasetFailed = true;
    st.FlightWidth = 0;
    std::this_thread::sleep_for(idleSleep);
}

// Every qualifying hash of the batch goes to the node, in nonce order; true when one did.
bool submitHits(minerState& rig, const work& w, const preparedJob& job, std::span<const twfast::Hashed> batch) {
    std::optional<underWay> submitting;
    for (const twfast::Hashed& h : batch) {
        if (h.Digest == twfast::FailedDigest || !twfast::MeetsTarget(h.Digest, job.Target)) continue;
        if (!submitting) submitting.emplace(rig.Submitting);
        submit(rig, w.ID, h.Nonce, w.Height, w.Node);
    }
    return submitting.has_value();
}

// Whether a batch of `n` hashes from hash `i` of the stretch covers hash 0 or a multiple
// of 32, after which the worker looks at `current`.
bool lookDue(std::int64_t i, std::size_t n) {
    const std::int64_t last = i + static_cast<std::int64_t>(n) - 1;
    return i == 0 || last / lookEvery != (i - 1) / lookEvery;
}

// One stretch over the newest record: returns when the worker must read `current` again.
void mineStretch(workerState& st) {
    minerState& rig = *st.Rig;
    const std::shared_ptr<const work> w = rig.current.load();
    preparedJob job;
    if (!w || !haveVMs(st, *w) || !prepareJob(st, *w, job)) {
        std::this_thread::sleep_for(idleSleep);
        return;
    }
    st.FlightWidth = 0;  // a stretch begins its own flight, of its own header
    for (std::int64_t i = 0;;) {
        // A batch may find solutions, so a stop waits for the batch under way and for the
        // submissions it makes (stop.h). The worker counts itself in before it looks at the
        // flag: a stop either sees this batch or is seen by it.
        std::optional<underWay> batch(std::in_place, rig.InBatch);
        if (st.Stop->load()) return;
        const std::size_t n = hashBatch(st, job);
        if (countBatch(st, job, n) == 0) [[unlikely]] {
            datasetMissing(st);
            return;
        }
        // After a hit the worker fetches work and starts over.
        const bool hit = submitHits(rig, *w, job, std::span(st.Done.data(), n));
        batch.reset();
        if (hit) {
            if (!rig.StopRequested.load()) (void)fetchWork(rig);
            return;
        }
        // A record counts as newer by identity, even when its fields equal the old ones.
        if (lookDue(i, n) && rig.current.load().get() != w.get()) return;
        i += static_cast<std::int64_t>(n);
    }
}

}  // namespace

bool counterRegions(std::uint64_t id, std::int64_t workers) { return id >= 256 || workers > 256; }

std::uint64_t clockCounter(std::uint64_t nanos, std::uint64_t id, bool regions) {
    if (!regions) return nanos & counterMask;
    return ((id >> 8) & 0xFF) << 32 | (nanos & regionMask);
}

bool counterAhead(std::uint64_t fromClock, std::uint64_t next, bool regions) {
    const std::uint64_t ring = regions ? regionMask : counterMask;
    return ((fromClock - next) & ring) <= ring / 2;
}

std::uint64_t wallClockNanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

namespace {

// A worker thread's place among the others: named for `top -H` and ps ("qel-worker-N"),
// and scheduled as SCHED_BATCH, which keeps its share of the CPU but lets a control thread
// (the status loop, the poller, monitoring, the stop) run first when it wakes while the
// workers oversubscribe the CPUs. A system that refuses either leaves the thread as it was.
void settleWorkerThread(std::uint64_t id) {
    char name[16];
    std::snprintf(name, sizeof name, "qel-worker-%llu", static_cast<unsigned long long>(id));
    ::pthread_setname_np(::pthread_self(), name);
    const sched_param batch{};  // SCHED_BATCH takes priority 0
    ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &batch);
}

}  // namespace

void mineThread(minerState& rig, std::uint64_t id) {
    settleWorkerThread(id);
    mineUntil(rig, id, rig.StopRequested);
    // Stopped: the process is about to end.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void mineUntil(minerState& rig, std::uint64_t id, const std::atomic<bool>& stop, nonceClock clock) {
    rig.RunningWorkers.fetch_add(1);
    workerState st;
    st.Rig = &rig;
    st.Id = id;
    st.Clock = clock;
    st.Hashes = &workerHashCounter(rig, id);
    st.Stop = &stop;
    while (!stop.load()) {
        // Nothing may escape the thread: a failure (memory, most likely) costs this
        // stretch and a second, never the process. It is said once until a hash succeeds.
        const bool mined =
            atThreadEdge([&] { mineStretch(st); },
                         [&](const char* what) { return fmt::format("worker {}: {} - retrying", id, what); },
                         edgeLines{"worker: ", " - retrying"}, st.StretchFailed);
        if (!mined) {
            st.StretchFailed = true;
            dropVMs(st);
            std::this_thread::sleep_for(idleSleep);
        }
    }
    rig.RunningWorkers.fetch_sub(1);
}

namespace {

// A worker's stack: its deepest calls are an HTTP exchange after a hit (libcurl and the
// TLS library) and the hash itself, both far within this, where the system's default
// would reserve 8 MiB of address space per worker.
constexpr std::size_t workerStackBytes = std::size_t{1} << 20;

// What a worker thread is started with.
struct workerStart {
    minerState* Rig;
    std::uint64_t Id;
};

void* runWorker(void* arg) {
    const workerStart start = *static_cast<const workerStart*>(arg);
    delete static_cast<workerStart*>(arg);
    mineThread(*start.Rig, start.Id);
}

// Starts worker `id` on a detached thread of workerStackBytes; throws as std::thread does
// when the memory or the thread cannot be had.
void startWorkerThread(minerState& rig, std::uint64_t id) {
    auto arg = std::make_unique<workerStart>(workerStart{&rig, id});
    pthread_attr_t attr;
    if (const int err = ::pthread_attr_init(&attr); err != 0) throw std::system_error(err, std::generic_category());
    const std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> attrGuard(&attr, ::pthread_attr_destroy);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attr, workerStackBytes);  // refused below the system's least: the default stays
    pthread_t thread;
    if (const int err = ::pthread_create(&thread, &attr, runWorker, arg.get()); err != 0)
        throw std::system_error(err, std::generic_category());
    (void)arg.release();  // the thread's now
}

}  // namespace

void launchWorkersAside(minerState& rig, std::int64_t threads) {
    sayLaunchFit(threads, hashesInFlight(rig.Width));
    rig.LaunchedWorkers.store(threads);
    try {
        std::thread(launchWorkers, std::ref(rig), threads).detach();
    } catch (...) {
        launchWorkers(rig, threads);
    }
}

void launchWorkers(minerState& rig, std::int64_t threads) {
    rig.LaunchedWorkers.store(threads);
    for (std::int64_t i = 0; i < threads; ++i) {
        const auto id = static_cast<std::uint64_t>(i);
        // The system may refuse a thread, or the memory to start one: the others go on.
        atThreadEdge([&] { startWorkerThread(rig, id); },
                     [&](const char* what) { return fmt::format("worker {} could not be started: {}", id, what); },
                     edgeLines{"a worker could not be started: "});
    }
}

}  // namespace qel
