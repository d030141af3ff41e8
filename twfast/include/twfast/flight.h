// Hashes in flight: how a mining worker hashes at dataset heights.
//
// A flight carries hashes of consecutive nonces of one header on several VMs of one
// Params record, a hash on each, in one of two orders. Staggered, each VM is at its own
// stage (filling its scratchpad, running its program, reading the dataset), and while
// some wait on their dataset reads another computes, so that the dataset's latency
// hides behind the fills and program runs of the others. Together, the VMs move in lock
// step as HashBatch runs them: all fill, all run their programs, then all make their
// dataset reads side by side while the core waits. Which pays depends on the machine:
// staggered reads share the memory system with the fills' stores, together they have it
// to themselves. Each VM costs its own scratchpad; the width that pays best depends on
// the machine's caches and memory. Every digest is the one VM::Hash gives for the same
// header, nonce and height, in either order.
//
//   twfast::Flight flight;
//   if (!twfast::FlightBegin(flight, vms, header, height, {base, counter, mask},
//                            twfast::FlightOrder::Staggered)) ...
//   std::array<twfast::Hashed, 8> done;
//   twfast::FlightRun(flight, done);   // the next 8 nonces of the run, in order
//
// A flight belongs to one thread, like its VMs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "twfast/params.h"
#include "twfast/vm.h"

namespace twfast {

// The widths worth trying, in this order. With the dataset's words computed, a hash no
// longer waits on memory: more than a few hashes in flight only add scratchpads that
// leave the caches (measured on a 15-core Zen 3: widths 1 and 2 lead at every CPU, 3 and
// 4 only at one thread, and 6 and up lose at both).
inline constexpr std::array<std::size_t, 4> FlightWidths = {1, 2, 3, 4};

// The nonces of a flight: Base | (counter & Mask), the counter going up by one from
// Counter and wrapping within the mask.
struct NonceRun {
    std::uint64_t Base = 0;
    std::uint64_t Counter = 0;
    std::uint64_t Mask = ~std::uint64_t{0};
};

// The order of a flight's hashes (above).
enum class FlightOrder : std::uint8_t { Together, Staggered };

// "together" or "staggered".
const char* FlightOrderName(FlightOrder order);

// A width and an order.
struct FlightShape {
    std::size_t Width = 1;
    FlightOrder Order = FlightOrder::Together;
    friend bool operator==(const FlightShape&, const FlightShape&) = default;
};

// The shapes worth trying, in this order: every width together, and the widest
// staggered (with fewer lanes the core would wait while all of them read).
inline constexpr std::array<FlightShape, 5> FlightShapes = {{{1, FlightOrder::Together},
                                                             {2, FlightOrder::Together},
                                                             {3, FlightOrder::Together},
                                                             {4, FlightOrder::Together},
                                                             {4, FlightOrder::Staggered}}};

// One hash of a flight: its nonce and its digest.
struct Hashed {
    std::uint64_t Nonce = 0;
    twfast::Digest Digest{};
};

struct FlightLanes;  // the engine's own state of the hashes in flight

struct Flight {
    Flight();
    ~Flight();
    Flight(Flight&&) noexcept;
    Flight& operator=(Flight&&) noexcept;
    std::unique_ptr<FlightLanes> Lanes;
};

// Starts a flight of `header` (its bytes NonceOffset.. are rewritten for every nonce) at
// `height` on `vms`: 1 to MaxBatch distinct VMs of one Params record, which the caller
// keeps alive and leaves to the flight until the next FlightBegin, in `order`. The first
// hash has the counter of `run`. Hashes of an earlier flight still under way are dropped. False, and
// nothing started, when the VMs break these rules, the header is not HeaderLen bytes, or
// the dataset that the height needs cannot be had.
bool FlightBegin(Flight& flight, std::span<VM* const> vms, std::span<const std::uint8_t> header, std::uint64_t height,
                 NonceRun run, FlightOrder order = FlightOrder::Staggered);

// Hashes until out.size() more hashes of the flight are done and writes them to `out`
// in nonce order, each call going on from where the last stopped: the counters of all
// the hashes a flight returns are consecutive. Hashes begun beyond them stay under way
// for the next call. Allocates nothing, takes no lock and makes no system call. Needs a
// flight that FlightBegin started.
void FlightRun(Flight& flight, std::span<Hashed> out);

}  // namespace twfast
