// Mining workers: one thread per worker, each turning the newest job into hashes.
#pragma once

#include <atomic>
#include <cstdint>

namespace qel {

// The worker loop; never returns.
[[noreturn]] void mineThread(std::uint64_t id);

// The same loop, ending when `stop` is set: it is looked at whenever the worker goes
// back to read `current` (tests stop a worker by setting it and publishing a record).
void mineUntil(std::uint64_t id, const std::atomic<bool>& stop);

// Starts `threads` workers numbered from 0 without waiting for them. A worker that
// cannot be started is logged in one line and the others go on.
void launchWorkers(std::int64_t threads);

}  // namespace qel
