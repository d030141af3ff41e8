// The trial of flight shapes (twfast/flight.h) that the miner (miner/width.h) and
// tidewarp-hash --bench run to choose how many hashes each thread keeps in flight at
// dataset heights, and in which order: the shapes a trial tries, how long it lasts, which
// shape its measures pick, and the words for a width. The clocks, the threads and the
// state of a trial under way stay with each of them.
//
// A trial goes round its shapes in turns of trialSlot: memory that other programs share
// moves the rates by tens of percent from one second to the next, and short turns spread
// that over every shape instead of whichever shape was on when it happened. A first trial
// goes round trialShapes trialRounds times and takes the highest rate (trialPick). The
// miner's re-check of a chosen shape goes round it and its neighbours (recheckShapes)
// recheckRounds times, every recheckEvery, and moves to a neighbour only when it is
// recheckMargin faster (recheckPick), so that noise does not move the width to and fro.
// A re-check of up to four shapes costs about 0.6% of the time, at rates within a few
// percent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "twfast/flight.h"

namespace qel {

inline constexpr auto trialSlot = std::chrono::milliseconds(300);
inline constexpr std::int64_t trialRounds = 3;
inline constexpr auto recheckEvery = std::chrono::minutes(10);
inline constexpr std::int64_t recheckRounds = 3;
inline constexpr double recheckMargin = 1.03;

// The hashes and time one shape had in a trial, summed over the threads that hashed in it.
struct widthMeasure {
    twfast::FlightShape Shape;
    std::uint64_t Hashes = 0;
    std::uint64_t Nanos = 0;
};

// The shapes a first trial tries, in the order they take turns: those of
// twfast::FlightShapes of at most `widest` hashes in flight.
std::vector<twfast::FlightShape> trialShapes(std::size_t widest);

// The shapes a re-check of `chosen` tries: it, the next width down and up in its order,
// and its width in the other order, as far as twfast::FlightShapes has them and, for the
// widths down and up, as far as `limit` allows.
std::vector<twfast::FlightShape> recheckShapes(twfast::FlightShape chosen, std::size_t limit);

// The rate of `shape` in `measures`, in hashes per second per thread; 0 when it has no
// measure with hashes and time.
double measuredRate(std::span<const widthMeasure> measures, twfast::FlightShape shape);

// The outcome of a first trial: the shape of the highest rate among those of at most
// `limit` hashes in flight. Of equal rates the one first in `measures` wins, one hash
// together before all; one hash together also when none had a rate.
twfast::FlightShape trialPick(std::size_t limit, std::span<const widthMeasure> measures);

// The outcome of a re-check of `chosen` against its neighbours: the shape of the best rate
// when it is at least recheckMargin times the rate of `chosen`, otherwise `chosen`. Widths
// above `limit`, and shapes without a measure, are passed over; without a measure of
// `chosen` there is nothing to compare with, and it stays.
twfast::FlightShape recheckPick(twfast::FlightShape chosen, std::size_t limit, std::span<const widthMeasure> measures);

// "1 hash in flight", "4 hashes in flight".
std::string flightText(std::size_t width);

}  // namespace qel
