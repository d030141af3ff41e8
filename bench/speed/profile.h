// twfast_speed's profiles: the time of each part of a hash on one thread, how fast memory
// answers the hash's two kinds of reads (dependent random reads in working sets the size
// of scratchpads, and chains side by side as the dataset reads of a batch), and where a
// lock-step batch's time goes at each width.
#pragma once

#include <cstdint>

#include "measure.h"

namespace speed {

// "parts of a hash" at `height`: each part timed alone, against the whole hash and F.
void breakdown(const Setup& s, std::uint64_t height, double unitF);

// The memory latencies and the phases of a batch at each width, one thread and `cores`.
void profileBatches(const Setup& s, double unitF, unsigned cores);

}  // namespace speed
