// Mining workers: one thread per worker, each turning the newest job into hashes.
//
// Below the dataset height a worker computes one hash at a time on one VM. From it on,
// where a hash waits mostly on its dataset reads, it keeps `width` hashes of consecutive
// nonces in flight (twfast/flight.h) on as many VMs of its seed; the width is the
// process's (miner/width.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "miner/state.h"

namespace qel {

// The worker loop; hashes until a stop is requested (the rig's StopRequested, stop.h),
// then waits for the process to end; never returns.
[[noreturn]] void mineThread(minerState& rig, std::uint64_t id);

// The wall clock in nanoseconds since 1970: where a worker's nonce counter starts each
// stretch (see clockCounter), unless that would go back over nonces it hashed lately for
// the same job (the same ID, for the last 8 jobs), as a clock that stands still or steps
// back would make it: the stretch then goes on one past the last nonce whose hash the
// worker got back (hashes still in flight when a stretch ends are dropped, and done again
// by the next).
std::uint64_t wallClockNanos();
using nonceClock = std::uint64_t (*)();

// Whether worker `id` of `workers` keeps its counter in a region of its own: with more than
// 256 workers, which share the nonce's worker byte 256 apart.
bool counterRegions(std::uint64_t id, std::int64_t workers);
// The counter a stretch starts from at clock reading `nanos`: the reading's low 40 bits;
// in regions, bits 32-39 are the worker number's bits 8-15 and the low 32 bits the
// reading's, so that workers of the same worker byte never meet.
std::uint64_t clockCounter(std::uint64_t nanos, std::uint64_t id, bool regions);
// Whether counter `fromClock` lies ahead of `next` (the first nonce not yet hashed), on the
// clock's ring of counters (2^40, or 2^32 in a region): less than half of it ahead, or equal.
bool counterAhead(std::uint64_t fromClock, std::uint64_t next, bool regions);

// The same loop, ending when `stop` is set: it is looked at before every batch and
// whenever the worker goes back to read `current` (tests stop a worker by setting it and
// publishing a record, and may give the clock that starts the counter).
void mineUntil(minerState& rig, std::uint64_t id, const std::atomic<bool>& stop, nonceClock clock = wallClockNanos);

// Starts `threads` workers numbered from 0 without waiting for them. A worker that
// cannot be started is logged in one line and the others go on.
void launchWorkers(minerState& rig, std::int64_t threads);

// The same on a thread of its own, which ends once they are started; without that thread,
// here. Either way the number of workers is known before this returns.
void launchWorkersAside(minerState& rig, std::int64_t threads);

}  // namespace qel
