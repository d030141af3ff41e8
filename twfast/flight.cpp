// Hashes in flight: the lanes of a flight, in lock step (together: HashBatch on all of
// them whenever all are free) or staggered, with the scheduler that keeps the core busy
// while their dataset reads are on their way.
//
// Staggered, each lane carries one hash through its stages: the fill (in slices), the program's
// finish (stream, decoding, compilation) and the registers, then per pass the program
// run, the 64 dataset reads and the write-back, and the final digest. The work goes in
// ticks. A tick gives the core one compute slice: the program run of the oldest lane that
// waits for one, else the next slice of the oldest fill under way, else the start of a
// new hash on a free lane. Then every lane that is reading the dataset takes the read it
// asked for one tick earlier (a slice later, it has had the time to arrive), computes its
// next address and asks for that one. The lanes so drift apart: while some read, another
// fills or runs its program. A lane keeps its hash to the end, so the digests are those of
// one hash at a time; they leave the flight in the order their hashes began.
#include "twfast/flight.h"

#include <algorithm>

#include "twfast/core.h"
#include "twfast/dataset.h"
#include "twfast/flight_profile.h"
#include "twfast/float_env.h"
#include "twfast/hash.h"
#include "twfast/pass.h"
#include "twfast/phase_clock.h"
#include "twfast/sha256.h"
#include "twfast/share.h"

namespace twfast {

namespace {

// Scratch words per fill slice: about one and a half dataset read latencies of AES work,
// so that a lane's read has come back by the next tick without the core waiting on it.
constexpr std::size_t fillSlice = 640;

enum class Stage : std::uint8_t {
    free,     // no hash
    filling,  // the fill under way
    program,  // waits for the program run of pass `loop`
    reading,  // the dataset reads of pass `loop`
    done,     // the digest is made and waits for its turn to leave
};

struct Lane {
    VM* vm = nullptr;
    VMCore* core = nullptr;
    Stage stage = Stage::free;
    std::uint64_t nonce = 0;
    Digest seed{};
    FillJob fill;
    std::uint64_t loop = 0;
    Digest digest{};
};

// A lane in its dataset reads: what a read step touches, kept together.
struct Reader {
    std::uint64_t* r = nullptr;  // the lane's integer registers
    std::uint64_t addr = 0;      // the address of the read on its way
    std::uint64_t loop = 0;
    std::uint64_t asked = 0;  // the tick that asked for it: it is used in a later one
    std::uint32_t read = 0;   // the reads of the pass done so far
    std::uint32_t lane = 0;
};

// A queue of lane numbers, first in first out.
struct LaneQueue {
    std::array<std::uint8_t, MaxBatch> at{};
    std::size_t head = 0, size = 0;
    void push(std::size_t lane) { at[(head + size++) % MaxBatch] = static_cast<std::uint8_t>(lane); }
    std::size_t pop() {
        const std::size_t lane = at[head];
        head = (head + 1) % MaxBatch;
        --size;
        return lane;
    }
};

constexpr std::size_t noLane = MaxBatch;

// What the core did in a tick.
enum class Slice : std::uint8_t { program, fill, fillEnd, none, together };

}  // namespace

struct FlightLanes {
    std::array<Lane, MaxBatch> lanes{};
    std::size_t width = 0;
    std::array<std::uint8_t, HeaderLen> header{};
    std::uint64_t height = 0;
    bool mix = false;
    std::uint64_t loops = 0;
    std::uint64_t rotSalt = 0;
    const std::uint64_t* dataset = nullptr;  // stored; else each word computed under datasetAes
    const Aes128* datasetAes = nullptr;
    NonceRun run;
    FlightOrder order = FlightOrder::Staggered;
    // Together: the headers of the lanes' hashes, each with its nonce.
    std::array<std::array<std::uint8_t, HeaderLen>, MaxBatch> headers{};
    std::uint64_t started = 0;  // hashes begun
    std::uint64_t left = 0;     // hashes that have left
    // Hash k of the flight (k from `left` to `started` - 1) is on lane byOrder[k % MaxBatch].
    std::array<std::uint8_t, MaxBatch> byOrder{};
    LaneQueue free, programs;      // lanes without a hash; lanes waiting for a program run
    std::size_t filling = noLane;  // the lane whose fill is under way (one at a time)
    std::array<Reader, MaxBatch> readers{};
    std::size_t reading = 0;  // readers[0 .. reading - 1]
    std::uint64_t tick = 0;
};

namespace {

// After the reads of a pass (or at once below the dataset height): the write-back, then
// the next pass or the digest.
void finishPass(FlightLanes& f, std::size_t lane) {
    Lane& l = f.lanes[lane];
    l.core->writeBackState(l.loop);
    if (++l.loop < f.loops) {
        l.stage = Stage::program;
        f.programs.push(lane);
        return;
    }
    l.digest = l.core->digest(l.seed);
    l.stage = Stage::done;
}

// The program run of a pass; then the first dataset read is asked for, so that it is in
// the cache by the lane's next tick.
void programStep(FlightLanes& f, std::size_t lane) {
    Lane& l = f.lanes[lane];
    VMCore& c = *l.core;
    c.runPass(l.loop);
    if (!f.mix) return finishPass(f, lane);
    l.stage = Stage::reading;
    Reader& rd = f.readers[f.reading++];
    rd = {c.state.regs.r.data(),           (c.state.regs.r[1] ^ f.rotSalt) & datasetMask, l.loop, f.tick, 0,
          static_cast<std::uint32_t>(lane)};
    if (f.dataset) __builtin_prefetch(f.dataset + (rd.addr >> 3));
}

// Gives `lane` the next hash of the run: its place in the order and its nonce.
void takeNext(FlightLanes& f, std::size_t lane) {
    f.byOrder[f.started % MaxBatch] = static_cast<std::uint8_t>(lane);
    f.lanes[lane].nonce = f.run.Base | ((f.run.Counter + f.started) & f.run.Mask);
    ++f.started;
}

void startHash(FlightLanes& f, std::size_t lane) {
    Lane& l = f.lanes[lane];
    takeNext(f, lane);
    SetNonce(f.header, l.nonce);
    l.seed = seedDigest(f.header);
    l.loop = 0;
    l.core->beginFill(l.seed, l.fill);
    l.stage = Stage::filling;
    f.filling = lane;
}

// The next slice of the fill under way; true when it was the last, which also finishes
// the program (stream, decoding, compilation) and sets the registers.
bool fillStep(FlightLanes& f) {
    Lane& l = f.lanes[f.filling];
    VMCore& c = *l.core;
    if (!c.fillSome(l.fill, fillSlice)) return false;
    c.startPasses(l.seed, l.fill);
    if (f.loops > 0) {
        l.stage = Stage::program;
        f.programs.push(f.filling);
    } else {
        l.digest = c.digest(l.seed);
        l.stage = Stage::done;
    }
    f.filling = noLane;
    return true;
}

// The core's work of one tick: the program run that waits longest, else the fill under
// way, else a new hash on a free lane. Nothing when every hash is reading or done.
Slice computeSlice(FlightLanes& f) {
    if (f.programs.size > 0) {
        programStep(f, f.programs.pop());
        return Slice::program;
    }
    if (f.filling == noLane && f.free.size > 0) startHash(f, f.free.pop());
    if (f.filling == noLane) return Slice::none;
    return fillStep(f) ? Slice::fillEnd : Slice::fill;
}

// One dataset read of each reader whose read was asked for before this tick (a reader
// that a program run of this tick started waits for the next). A reader whose pass is
// over leaves; the last reader takes its place, and is either done with this tick
// already or new in it.
void readStep(FlightLanes& f) {
    for (std::size_t i = f.reading; i-- > 0;) {
        Reader& rd = f.readers[i];
        if (rd.asked == f.tick) continue;
        std::uint64_t* r = rd.r;
        const std::uint32_t k = rd.read;
        const std::uint64_t v = f.dataset ? f.dataset[rd.addr >> 3] : aesDatasetWord(*f.datasetAes, rd.addr >> 3);
        r[k & 15] ^= v;
        rd.addr = (v + r[(k + 1) & 15] + rd.loop) & datasetMask;
        if (++rd.read < datasetReadsPerLoop) {
            if (f.dataset) __builtin_prefetch(f.dataset + (rd.addr >> 3));
            rd.asked = f.tick;
            continue;
        }
        const std::size_t lane = rd.lane;
        rd = f.readers[--f.reading];
        finishPass(f, lane);
    }
}

}  // namespace

Flight::Flight() : Lanes(std::make_unique<FlightLanes>()) {}
Flight::~Flight() = default;
Flight::Flight(Flight&&) noexcept = default;
Flight& Flight::operator=(Flight&&) noexcept = default;

const char* FlightOrderName(FlightOrder order) { return order == FlightOrder::Together ? "together" : "staggered"; }

bool FlightBegin(Flight& flight, std::span<VM* const> vms, std::span<const std::uint8_t> header, std::uint64_t height,
                 NonceRun run, FlightOrder order) {
    if (!flight.Lanes) flight.Lanes = std::make_unique<FlightLanes>();
    FlightLanes& f = *flight.Lanes;
    f.width = 0;  // until the VMs are known to fit, the flight holds none
    if (vms.empty() || vms.size() > MaxBatch || header.size() != HeaderLen) return false;
    for (std::size_t i = 0; i < vms.size(); ++i) {
        if (!vms[i] || !sameKind(core(*vms[i]), core(*vms[0]))) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (vms[j] == vms[i]) return false;
    }
    const Params& p = *core(*vms[0]).params;
    f.height = height;
    f.mix = height >= DatasetHeight;
    if (f.mix)
        for (VM* vm : vms)
            if (!core(*vm).attachDataset()) return false;
    f.free = {};
    f.programs = {};
    for (std::size_t i = 0; i < vms.size(); ++i) {
        f.lanes[i] = Lane{};
        f.lanes[i].vm = vms[i];
        f.lanes[i].core = &core(*vms[i]);
        f.free.push(i);
    }
    f.filling = noLane;
    f.reading = 0;
    f.tick = 0;
    f.width = vms.size();
    std::copy(header.begin(), header.end(), f.header.begin());
    f.loops = loopsOf(p);
    f.rotSalt = p.RotSalt;
    f.dataset = f.mix && core(*vms[0]).dataset ? core(*vms[0]).dataset->words() : nullptr;
    f.datasetAes = &core(*vms[0]).datasetAes;
    f.run = run;
    f.order = order;
    for (std::size_t i = 0; i < f.width; ++i) f.headers[i] = f.header;
    f.started = 0;
    f.left = 0;
    return true;
}

namespace {

// Marks the phases of a flight: FlightRun keeps no time; the benchmark's profile sums
// them, a tick by what the core did in it.
struct NoFlightClock : NoClock<FlightPhases> {
    void tick(Slice) {}
};

struct FlightClock : PhaseClock<FlightPhases> {
    void tick(Slice s) {
        ++phases.ticks;
        switch (s) {
            case Slice::program: return mark(&FlightPhases::programs);
            case Slice::fill: return mark(&FlightPhases::fills);
            case Slice::fillEnd: return mark(&FlightPhases::fillEnds);
            case Slice::none: ++phases.idleTicks; return mark(&FlightPhases::idle);
            case Slice::together: return mark(&FlightPhases::together);
        }
    }
};

// Together: when every lane is free, a hash on each, in lock step (HashBatch); the
// digests then leave one by one.
template <class Clock>
void batchTogether(FlightLanes& f, Clock& clock) {
    std::array<VM*, MaxBatch> vms{};
    std::array<std::span<const std::uint8_t>, MaxBatch> headers{};
    std::array<Digest, MaxBatch> digests{};
    for (std::size_t i = 0; i < f.width; ++i) {
        takeNext(f, i);
        SetNonce(f.headers[i], f.lanes[i].nonce);
        vms[i] = f.lanes[i].vm;
        headers[i] = f.headers[i];
    }
    HashBatch(std::span(vms.data(), f.width), std::span(headers.data(), f.width), f.height,
              std::span(digests.data(), f.width));
    for (std::size_t i = 0; i < f.width; ++i) {
        f.lanes[i].digest = digests[i];
        f.lanes[i].stage = Stage::done;
    }
    f.free = {};
    clock.tick(Slice::together);
}

template <class Clock>
void runFlight(Flight& flight, std::span<Hashed> out, Clock clock) {
    FlightLanes& f = *flight.Lanes;
    if (f.width == 0) return;
    [[maybe_unused]] FloatEnvGuard env;  // does nothing where the processor's register is not known
    for (std::size_t n = 0; n < out.size();) {
        // The oldest hash leaves as soon as it is done; the ones after it wait their turn.
        const std::size_t oldest = f.byOrder[f.left % MaxBatch];
        if (f.left < f.started && f.lanes[oldest].stage == Stage::done) {
            out[n++] = {f.lanes[oldest].nonce, f.lanes[oldest].digest};
            f.lanes[oldest].stage = Stage::free;
            f.free.push(oldest);
            ++f.left;
            clock.count();
            continue;
        }
        if (f.order == FlightOrder::Together) {
            batchTogether(f, clock);
            continue;
        }
        ++f.tick;
        clock.tick(computeSlice(f));
        readStep(f);
        clock.mark(&FlightPhases::reads);
    }
}

}  // namespace

void FlightRun(Flight& flight, std::span<Hashed> out) { runFlight(flight, out, NoFlightClock{}); }

void flightRunTimed(Flight& flight, std::span<Hashed> out, FlightPhases& phases) {
    runFlight(flight, out, FlightClock{{phases}});
}

}  // namespace twfast
