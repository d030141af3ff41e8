// twfast_speed's profiles: the time of each part of a hash on one thread, how fast memory
// answers the hash's two kinds of reads (dependent random reads in working sets the size
// of scratchpads, and chains side by side as the dataset reads of a batch), and where the
// time of a lock-step batch and of a flight goes at each width.
#pragma once

#include <cstdint>

#include "measure.h"

namespace speed {

// "parts of a hash" at `height`: each part timed alone, against the whole hash and F.
void breakdown(const Setup& s, std::uint64_t height, double unitF);

// The memory latencies and the phases of a batch and of a flight at each width, on one
// thread and on each of the `cores` CPUs at once; the phases against F on one thread and
// F_all on every CPU.
void profileBatches(const Setup& s, double unitF, double unitFAll, unsigned cores);

}  // namespace speed
