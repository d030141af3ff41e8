// Allocation faults for the miner's tests. The test program replaces the global operator
// new (every form) so that a test can make allocations fail on the threads it enrols,
// while every other thread allocates as usual.
#pragma once

#include <cstddef>
#include <limits>

namespace qeltest {

enum class allocFaults {
    none,         // every allocation succeeds
    all,          // every allocation fails: std::bad_alloc, or null for the nothrow forms
    nothrowOnly,  // only the nothrow forms fail (they return null)
};

inline constexpr std::size_t unlimitedFaults = std::numeric_limits<std::size_t>::max();

// Makes the calling thread subject to the faults set with setAllocationFaults (or, with
// false, no longer).
void enrolInAllocationFaults(bool enrol = true);

// From now on, allocations of the enrolled threads fail as `kind` says, `count` of them
// in all (then they succeed again).
void setAllocationFaults(allocFaults kind, std::size_t count = unlimitedFaults);

// How many allocations have been made to fail so far.
std::size_t injectedAllocationFaults();

// Enrols the calling thread and sets the faults for the life of the object; at its end
// the faults stop and the thread leaves.
struct scopedAllocationFaults {
    scopedAllocationFaults(allocFaults kind, std::size_t count = unlimitedFaults) {
        enrolInAllocationFaults();
        setAllocationFaults(kind, count);
    }
    ~scopedAllocationFaults() {
        setAllocationFaults(allocFaults::none);
        enrolInAllocationFaults(false);
    }
    scopedAllocationFaults(const scopedAllocationFaults&) = delete;
    scopedAllocationFaults& operator=(const scopedAllocationFaults&) = delete;
};

}  // namespace qeltest
