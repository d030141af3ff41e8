// Where the time of a flight goes, for the benchmark's profile.
#pragma once

#include <cstdint>
#include <span>

#include "twfast/flight.h"

namespace twfast {

// Summed over calls of flightRunTimed: nanoseconds by phase, and counts.
struct FlightPhases {
    double programs = 0;  // program runs
    double fills = 0;     // fill slices (with the seed digest and keys of a new hash)
    double fillEnds = 0;  // last fill slices, with the program's decoding and compilation
    double idle = 0;      // ticks in which the core had nothing to compute
    double reads = 0;     // dataset read steps, with the write-backs and final digests
    double together = 0;  // whole lock-step batches, in the order Together
    std::uint64_t ticks = 0;
    std::uint64_t idleTicks = 0;
    std::uint64_t hashes = 0;
};

// FlightRun with its phases timed into `phases`. Same hashes and digests.
void flightRunTimed(Flight& flight, std::span<Hashed> out, FlightPhases& phases);

}  // namespace twfast
