// The width of the workers at dataset heights: how many hashes of consecutive nonces each
// worker keeps in flight there, on as many VMs of its seed, and in which order (twfast's
// FlightOrder: the lanes together in lock step, or staggered).
//
// The width is fixed by TOV_QEL_WIDTH (1 to 16; the lanes then go together) or chosen
// once per process with its order by a short trial of the workers together, every worker
// mining at each shape of twfast::FlightShapes in turn and timing its own batches. A
// chosen shape (not a fixed width) is tried again about every ten minutes against its
// neighbours (the next width down and up in the same order, and the same width in the
// other order), in a trial of a few seconds, and gives way to one that is clearly faster:
// the machine's load and the memory that other programs share change while the miner
// runs. Every width is bounded so that the scratchpads of all workers stay within a
// quarter of the machine's memory. The trial's turns, shapes and picks (widthMeasure,
// recheckPick) are those of common/trial.h, which tidewarp-hash --bench shares; this
// header includes it.
//
// A worker asks for a turn before each batch at a dataset height and reports the batch's
// hashes after it:
//
//   qel::widthTurn turn = qel::nextTurn(rig.Width, vm, workers);  // turn.Width hashes, or fewer
//   qel::startTurnClock(turn);                                    // unless it built VMs for the batch
//   ... hash ...
//   qel::creditTurn(rig.Width, turn, hashes);
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/trial.h"
#include "twfast/flight.h"
#include "twfast/vm.h"

namespace qel {

// The shape of the process at dataset heights, and the trial under way: every worker
// mines at each of its shapes in turn, a slot at a time, and times its own batches. The
// worker that first sees a trial over decides it. One lives in the miner's state
// (state.h); the functions below read and change it.
struct widthChoice {
    std::mutex Mu;                       // held only to start a trial and to decide one
    std::atomic<std::size_t> Chosen{0};  // the width; 0 until decided
    std::atomic<twfast::FlightOrder> Order{twfast::FlightOrder::Together};  // the order, with the width
    std::atomic<std::int64_t> Start{0};      // steady-clock time the trial under way began; 0: none
    std::atomic<std::int64_t> RecheckAt{0};  // steady-clock time the next re-check is due; 0: never
    std::atomic<std::uint64_t> Rechecks{0};  // re-checks decided
    // The trial: its shapes in the order they take turns, and how many slots it lasts.
    std::array<std::atomic<std::size_t>, twfast::FlightShapes.size()> Widths{};
    std::array<std::atomic<twfast::FlightOrder>, twfast::FlightShapes.size()> Orders{};
    std::atomic<std::size_t> Count{1};
    std::atomic<std::int64_t> Slots{0};
    std::array<std::atomic<std::uint64_t>, twfast::FlightShapes.size()> Hashes{};
    std::array<std::atomic<std::uint64_t>, twfast::FlightShapes.size()> Nanos{};
};

// One batch's share in the width: the width and order asked for, and where the batch
// belongs when a trial is on.
struct widthTurn {
    std::size_t Width = 1;
    twfast::FlightOrder Order = twfast::FlightOrder::Together;
    std::int64_t Trial = 0;  // steady-clock start of the trial the batch serves; 0: none
    std::int64_t Slot = -1;  // its slot in that trial
    std::int64_t Since = 0;  // when its timing began; 0: not timed
};

// The width the next batch at a dataset height asks for with `workers` workers running.
// The first call for a choice reads TOV_QEL_WIDTH or starts the trial; the call that
// finds a trial over decides it, and logs the choice.
widthTurn nextTurn(widthChoice& choice, const twfast::VM& vm, std::int64_t workers);

// Starts timing the batch of `turn` when it serves a trial. A batch that built VMs for
// itself is left untimed, so that a width is not charged for the VMs it needed once.
void startTurnClock(widthTurn& turn);

// Counts `hashes` hashes of a timed batch towards its width, when the slot it began in is
// still the trial's slot.
void creditTurn(widthChoice& choice, const widthTurn& turn, std::uint64_t hashes);

// The width an operator may fix in TOV_QEL_WIDTH: a decimal number from 1 to 16, nothing
// else; empty for anything else.
std::optional<std::size_t> widthFromText(std::string_view text);

// The most hashes in flight per worker that the memory allows with `workers` workers: the
// scratchpads of all of them stay within a quarter of the machine's memory. A worker
// holds one VM (about 2 MiB) until its first job at a dataset height; the line that
// reports the width says what each worker holds from then on.
std::size_t widthLimit(std::int64_t workers);

// What each of `workers` workers holds of its own, for the thread-cap line: "each worker
// holds about 2 MiB of its own", followed by ", and up to N MiB at dataset heights" where
// the memory bound lets it run several hashes in flight there.
std::string workerMemoryText(std::int64_t workers);

// Hashes each worker computes at once at dataset heights: the width chosen for this
// process, or 1 until it is chosen.
std::size_t hashesInFlight(const widthChoice& choice);

// The order of the chosen shape: together until one is chosen, or when TOV_QEL_WIDTH
// fixes the width.
twfast::FlightOrder flightOrderInUse(const widthChoice& choice);

// Makes the re-check of a chosen width due now rather than at its time; nothing when the
// width is fixed or not chosen yet.
void recheckWidthNow(widthChoice& choice);

}  // namespace qel
