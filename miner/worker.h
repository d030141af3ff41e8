// Mining workers: one thread per worker, each turning the newest job into hashes.
#pragma once

#include <cstdint>

namespace qel {

// The worker loop; never returns.
[[noreturn]] void mineThread(std::uint64_t id);

// Starts `threads` workers numbered from 0 without waiting for them. A worker that
// cannot be started is logged in one line and the others go on.
void launchWorkers(std::int64_t threads);

}  // namespace qel
