// Mining workers: one thread per worker, each turning the newest job into hashes.
//
// Below the dataset height a worker computes one hash at a time on one VM. From it on,
// where a hash waits mostly on its dataset reads, it keeps `width` hashes of consecutive
// nonces in flight (twfast/flight.h) on as many VMs of its seed; the width is the
// process's (miner/width.h).
#pragma once

#include <atomic>
#include <cstdint>

namespace qel {

// The worker loop; hashes until a stop is requested (stopRequested, stop.h), then waits
// for the process to end; never returns.
[[noreturn]] void mineThread(std::uint64_t id);

// The wall clock in nanoseconds since 1970: where a worker's nonce counter starts on a
// job it has not mined before. Within one job (the same ID) each stretch goes on one past
// the last nonce whose hash the worker got back, whatever the clock says (hashes still in
// flight when a stretch ends are dropped, and done again by the next).
std::uint64_t wallClockNanos();
using nonceClock = std::uint64_t (*)();

// The same loop, ending when `stop` is set: it is looked at before every batch and
// whenever the worker goes back to read `current` (tests stop a worker by setting it and
// publishing a record, and may give the clock that starts the counter).
void mineUntil(std::uint64_t id, const std::atomic<bool>& stop, nonceClock clock = wallClockNanos);

// Starts `threads` workers numbered from 0 without waiting for them. A worker that
// cannot be started is logged in one line and the others go on.
void launchWorkers(std::int64_t threads);

}  // namespace qel
