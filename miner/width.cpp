/*
 * Chooses how many hashes each worker keeps in flight at dataset heights, and in which order, by
 * timing workers' own batches. Each worker calls nextTurn before a batch; the first call reads the
 * width variable or starts a trial, and during a trial the elapsed time picks a slot and the slot
 * picks a shape. creditTurn adds the batch's hashes and nanoseconds to that shape. The first
 * worker to see the slots used up decides under Mu and schedules a re-check. All state lives in
 * one shared widthChoice; Mu only keeps trials from being started or decided twice.
 */
#include "miner/width.h"
#include "common/shown.h"

#include "common/trial.h"
#include "miner/logger.h"
#include "miner/settings.h"
#include "twfast/flight.h"
#include "twfast/params.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <span>
#include <vector>

namespace qel {

namespace {

using twfast::FlightOrder;
using twfast::FlightShape;
using twfast::FlightShapes;

// The ceiling of every width here: widthFromText rejects above it, widthLimit clamps to it, and
// the first trial draws its shapes up to it.
constexpr std::size_t maxWidth = twfast::MaxBatch;
// What one more hash in flight costs a worker: a VM's scratchpad, with room for its
// compiled code and program.
constexpr std::uint64_t laneBytes = twfast::ScratchBytes + (256u << 10);
// The trial's slots, rounds, shapes and picks are common/trial.h's.

constexpr std::int64_t nanosOf(std::chrono::nanoseconds d) { return d.count(); }

// Start, RecheckAt and Since are all in this clock's nanoseconds, so their differences give slot
// indices and batch durations.
std::int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint64_t physicalBytes() {
    // Computed once, on the first call, and kept for the process.
    static const std::uint64_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
        // The product of page count and page size, for example 4,194,304 pages of 4096 bytes give
        // 16 GiB; 0 when either query fails, which widthLimit treats as unknown.
        return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size)
                                     : std::uint64_t{0};
    }();
    return bytes;
}

// "3910" -> "3,910".
std::string grouped(double rate) {
    std::string digits = std::to_string(static_cast<std::uint64_t>(std::llround(rate))), out;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        // A comma goes before each digit that has a multiple of three digits from it to the end:
        // for "3910", k=1 leaves 3 digits, giving "3,910".
        if (k > 0 && (digits.size() - k) % 3 == 0) out += ',';
        out += digits[k];
    }
    return out;
}

// Aes path, executor, dataset words and scratchpad of the VMs, for the engine line.
std::string engineText(const twfast::VM& vm) {
    const twfast::VMOptions& o = vm.Options();
    return fmt::format("{} AES, {} programs, {} dataset, {} scratchpad", twfast::AesPathName(o.Aes),
                       o.Executor == twfast::Executor::Jit ? "compiled" : "interpreted",
                       twfast::DatasetModeName(o.Dataset), twfast::ScratchModeName(o.Scratch));
}

// Starts a trial of `shapes`, `rounds` times round. The lock is held.
void startTrial(widthChoice& choice, std::span<const FlightShape> shapes, std::int64_t rounds) {
    for (std::size_t k = 0; k < shapes.size(); ++k) {
        choice.Widths[k].store(shapes[k].Width);
        choice.Orders[k].store(shapes[k].Order);
        // Hashes and Nanos restart at zero so that no earlier trial's batches count towards this
        // one.
        choice.Hashes[k].store(0);
        choice.Nanos[k].store(0);
    }
    choice.Count.store(shapes.size());
    // For example, 4 shapes and 3 rounds give 12 slots, shape k taking slots k, k+4 and k+8.
    choice.Slots.store(static_cast<std::int64_t>(shapes.size()) * rounds);
    // Stored last: a worker that sees this nonzero Start also sees the shapes and zeroed counters
    // stored before it.
    choice.Start.store(steadyNanos());
}

// What each width of the trial had. The lock is held.
std::vector<widthMeasure> trialMeasures(const widthChoice& choice) {
    std::vector<widthMeasure> out(choice.Count.load());
    for (std::size_t k = 0; k < out.size(); ++k)
        out[k] = {{choice.Widths[k].load(), choice.Orders[k].load()}, choice.Hashes[k].load(), choice.Nanos[k].load()};
    return out;
}

// Starts the choice on the first job at a dataset height: reads the operator's width,
// or begins the trial of every shape.
void beginChoice(widthChoice& choice, const twfast::VM& vm, std::int64_t workers) {
    std::lock_guard l(choice.Mu);
    // Tested again under the lock, since several workers may pass nextTurn's unlocked test at
    // once; only the first starts anything.
    if (choice.Chosen.load() != 0 || choice.Start.load() != 0) return;
    if (const std::optional<std::string_view> fixed = environmentValue(widthVariable)) {
        if (auto w = widthFromText(*fixed)) {
            // A fixed width leaves RecheckAt at 0, so it is never re-checked.
            const std::size_t width = std::min(*w, widthLimit(workers));
            choice.Order.store(FlightOrder::Together);
            choice.Chosen.store(width);
            logf("engine: {}; {} per worker at dataset heights (set by {}; {} MiB of scratchpads per worker)",
                 engineText(vm), flightText(width), widthVariable, width * twfast::ScratchBytes >> 20);
            return;
        }
        logf("{}: \"{}\" is not a width from 1 to {} - choosing one by trial", widthVariable, escapeControl(*fixed),
             maxWidth);
    }
    // An unreadable value ends here too, after the line above.
    startTrial(choice, trialShapes(maxWidth), trialRounds);  // those above widthLimit are passed over at the end
}

FlightShape chosenShape(const widthChoice& choice) { return {choice.Chosen.load(), choice.Order.load()}; }

// Starts the re-check of the chosen shape when it is due.
void beginRecheck(widthChoice& choice, std::int64_t workers) {
    std::lock_guard l(choice.Mu);
    const std::int64_t at = choice.RecheckAt.load();
    // Nothing when no width is chosen yet, a trial is already on, re-checks are off, or the time
    // has not come.
    if (choice.Chosen.load() == 0 || choice.Start.load() != 0 || at == 0 || steadyNanos() < at) return;
    if (std::find(FlightShapes.begin(), FlightShapes.end(), chosenShape(choice)) == FlightShapes.end()) {
        choice.RecheckAt.store(0);  // not a shape of the list: nothing to compare it with
        return;
    }
    startTrial(choice, recheckShapes(chosenShape(choice), widthLimit(workers)), recheckRounds);
}

// After a trial: the first picks the shape of the highest rate per worker; a re-check
// moves to a clearly faster neighbour. The lock is held.
void decideTrial(widthChoice& choice, const twfast::VM& vm, std::int64_t workers) {
    const std::vector<widthMeasure> measures = trialMeasures(choice);
    const std::size_t limit = widthLimit(workers);
    // A Chosen of 0 means no decision yet, so this trial is the first, not a re-check.
    const bool first = choice.Chosen.load() == 0;
    const FlightShape was = chosenShape(choice);
    FlightShape best;
    if (first) {
        best = trialPick(limit, measures);
    } else {
        best = recheckPick(was, limit, measures);
        choice.Rechecks.fetch_add(1);
    }
    choice.Order.store(best.Order);
    choice.Chosen.store(best.Width);
    // Every decision, the first included, schedules the next re-check.
    choice.RecheckAt.store(steadyNanos() + nanosOf(recheckEvery));
    if (first) {
        logf("engine: {}; {} per worker at dataset heights, {} ({} MiB of scratchpads per worker, {} H/s per worker)",
             engineText(vm), flightText(best.Width), twfast::FlightOrderName(best.Order),
             best.Width * twfast::ScratchBytes >> 20, grouped(measuredRate(measures, best)));
    } else if (best != was) {
        // A re-check that keeps the same shape logs nothing.
        logf("engine: {} per worker at dataset heights, {}, was {} {} ({} H/s per worker against {})",
             flightText(best.Width), twfast::FlightOrderName(best.Order), was.Width, twfast::FlightOrderName(was.Order),
             grouped(measuredRate(measures, best)), grouped(measuredRate(measures, was)));
    }
}

}  // namespace

widthTurn nextTurn(widthChoice& choice, const twfast::VM& vm, std::int64_t workers) {
    const std::int64_t due = choice.RecheckAt.load(std::memory_order_relaxed);
    // These unlocked reads only decide whether to try; beginChoice and beginRecheck test again
    // under the lock.
    if (choice.Chosen.load(std::memory_order_relaxed) == 0 && choice.Start.load() == 0) {
        beginChoice(choice, vm, workers);
    } else if (due != 0 && steadyNanos() >= due) {
        beginRecheck(choice, workers);
    }
    widthTurn turn;
    if (const std::int64_t start = choice.Start.load(); start != 0) {
        // Elapsed time divided by the slot length: 2.5 slot lengths after Start is slot 2.
        const std::int64_t slot = (steadyNanos() - start) / nanosOf(trialSlot);
        if (slot < choice.Slots.load()) {
            turn.Trial = start;
            turn.Slot = slot;
            const std::size_t k = static_cast<std::size_t>(slot) % choice.Count.load();
            turn.Width = choice.Widths[k].load();
            turn.Order = choice.Orders[k].load();
            return turn;
        }
        std::lock_guard l(choice.Mu);
        // Only the worker that still finds this trial's Start decides it; any other worker
        // arriving later sees Start changed and takes the chosen shape below.
        if (choice.Start.load() == start) {
            decideTrial(choice, vm, workers);
            // Cleared after the decision, so a worker that sees no trial also sees the new Chosen
            // and Order.
            choice.Start.store(0);
        }
    }
    // Taken after a trial or with none on; 1 until a width is chosen.
    turn.Width = hashesInFlight(choice);
    turn.Order = flightOrderInUse(choice);
    return turn;
}

void startTurnClock(widthTurn& turn) {
    // Only trial batches are timed; creditTurn ignores a Since of 0.
    if (turn.Trial != 0) turn.Since = steadyNanos();
}

void creditTurn(widthChoice& choice, const widthTurn& turn, std::uint64_t hashes) {
    if (turn.Since == 0) return;
    const std::int64_t now = steadyNanos();
    // A batch is credited only when the trial is the same one and the batch ends in the slot it
    // began in, so a batch that crosses into another shape's slot is dropped.
    if (choice.Start.load(std::memory_order_relaxed) != turn.Trial ||
        (now - turn.Trial) / nanosOf(trialSlot) != turn.Slot)
        return;
    const std::size_t k = static_cast<std::size_t>(turn.Slot) % choice.Count.load(std::memory_order_relaxed);
    choice.Hashes[k].fetch_add(hashes, std::memory_order_relaxed);
    // Sums over all workers' batches of this shape; the batch's duration runs from startTurnClock
    // to now.
    choice.Nanos[k].fetch_add(static_cast<std::uint64_t>(now - turn.Since), std::memory_order_relaxed);
}

std::optional<std::size_t> widthFromText(std::string_view text) {
    std::size_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Only decimal digits filling the whole text pass: "8x", " 8", an empty text or an
    // out-of-range number fail.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || text[0] == '+') return std::nullopt;
    // 0 is rejected like any width above maxWidth.
    if (v < 1 || v > maxWidth) return std::nullopt;
    return v;
}

std::size_t widthLimit(std::int64_t workers) {
    const std::uint64_t quarter = physicalBytes() / 4;
    if (quarter == 0) return 1;  // unknown: one hash at a time, as ever
    // A quarter of the memory, shared among the workers (a count below 1 counts as 1), divided by
    // what one lane costs; the result is clamped to 1 through maxWidth.
    const std::uint64_t per = quarter / static_cast<std::uint64_t>(std::max<std::int64_t>(workers, 1)) / laneBytes;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(per, 1, maxWidth));
}

std::string workerMemoryText(std::int64_t workers) {
    const std::size_t most = widthLimit(workers);
    std::string text = fmt::format("each worker holds about {} MiB of its own", twfast::ScratchBytes >> 20);
    // The second part appears only when the memory allows more than one hash in flight.
    if (most > 1) text += fmt::format(", and up to {} MiB at dataset heights", most * twfast::ScratchBytes >> 20);
    return text;
}

std::size_t hashesInFlight(const widthChoice& choice) {
    return std::max<std::size_t>(1, choice.Chosen.load(std::memory_order_relaxed));
}

FlightOrder flightOrderInUse(const widthChoice& choice) { return choice.Order.load(std::memory_order_relaxed); }

void recheckWidthNow(widthChoice& choice) {
    std::lock_guard l(choice.Mu);
    // 1 is a steady-clock time long past, so the next nextTurn finds the re-check due; a RecheckAt
    // of 0 stays 0.
    if (choice.RecheckAt.load() != 0) choice.RecheckAt.store(1);
}

}  // namespace qel
