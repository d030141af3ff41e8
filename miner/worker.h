// Mining workers: one thread per worker, each turning the newest job into hashes.
//
// Below the dataset height a worker computes one hash at a time on one VM. From it on,
// where a hash waits mostly on its dataset reads, it computes `width` hashes of
// consecutive nonces side by side on as many VMs of its seed. The width is fixed by
// TOV_QEL_WIDTH (1 to 16) or chosen once per process by a short trial of the workers
// together, and is bounded so that the scratchpads of all workers stay within a quarter
// of the machine's memory.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

// The worker loop; hashes until a stop is requested (stopRequested, stop.h), then waits
// for the process to end; never returns.
[[noreturn]] void mineThread(std::uint64_t id);

// The wall clock in nanoseconds since 1970: where a worker's nonce counter starts on a
// job it has not mined before. Within one job (the same ID) each stretch goes on one past
// the last nonce the worker hashed, whatever the clock says.
std::uint64_t wallClockNanos();
using nonceClock = std::uint64_t (*)();

// The same loop, ending when `stop` is set: it is looked at before every batch and
// whenever the worker goes back to read `current` (tests stop a worker by setting it and
// publishing a record, and may give the clock that starts the counter).
void mineUntil(std::uint64_t id, const std::atomic<bool>& stop, nonceClock clock = wallClockNanos);

// Starts `threads` workers numbered from 0 without waiting for them. A worker that
// cannot be started is logged in one line and the others go on.
void launchWorkers(std::int64_t threads);

// The widths the trial tries, in turn, with all workers running. The best lies
// where the dataset reads of more hashes stop paying for the scratchpads that no longer
// fit the caches: on the machines measured, between 3 and 8, hence the finer steps there.
inline constexpr std::array<std::size_t, 8> trialWidths = {1, 2, 3, 4, 6, 8, 12, 16};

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
std::size_t hashesInFlight();

// Forgets the width chosen for this process, so that the next job at a dataset height
// chooses again (reading TOV_QEL_WIDTH again). For tests.
void resetWidthChoice();

}  // namespace qel
