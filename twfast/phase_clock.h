// The clock of a run of hashes: the engine's own runs keep no time (NoClock); the
// benchmark's profiles sum the time between marks into a record of phases (PhaseClock),
// whose `hashes` counts what the run finished. Shared by the batch and the flight.
#pragma once

#include <chrono>
#include <cstddef>

namespace twfast {

template <class Phases>
struct NoClock {
    void mark(double Phases::*) {}
    void count(std::size_t = 1) {}
};

template <class Phases>
struct PhaseClock {
    Phases& phases;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    // Adds the time since the previous mark to the phase.
    void mark(double Phases::*phase) {
        const auto now = std::chrono::steady_clock::now();
        phases.*phase += std::chrono::duration<double, std::nano>(now - last).count();
        last = now;
    }
    void count(std::size_t hashes = 1) { phases.hashes += hashes; }
};

}  // namespace twfast
