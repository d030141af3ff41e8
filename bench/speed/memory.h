// twfast_speed's memory figures: what the process holds (resident size, the huge pages of
// a mapping), what /proc and /sys say, and the allocation counter behind "a hash
// allocates nothing": this program's malloc, calloc and realloc count the calls made on
// a thread between startCountingAllocs and stopCountingAllocs (not under the sanitizers,
// which bring their own allocator).
#pragma once

#include <cstdint>
#include <string>

#include "measure.h"

namespace speed {

// The first line of `file` that starts with `key`, or "".
std::string firstLineWith(const char* file, const char* key);

// The whole of `file`, without its trailing newlines and blanks.
std::string readFile(const char* file);

// VmRSS of this process in KiB (-1 when not found).
long rssKiB();

// AnonHugePages of the mapping that holds `p`, in KiB (-1 when not found).
long hugePagesAt(const void* p);

// Counts this thread's allocations from now on, from zero.
void startCountingAllocs();
// Stops counting; the allocations since startCountingAllocs.
std::uint64_t stopCountingAllocs();

// "set-up": the dataset build, its huge pages and NewVM for a new seed (the dataset is
// left cached for the figures of a stored dataset at height 300). False when the dataset
// cannot be built.
bool reportSetUp(const Setup& best);

// "memory and allocation per worker": a VM's parts, the resident growth of a new VM and of
// 200 hashes, and the allocations they made.
void reportMemory(const Setup& best);

}  // namespace speed
