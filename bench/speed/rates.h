// twfast_speed's hash rates: the time of one hash, the rate of workers on threads of their
// own (one hash at a time, lock-step batches of HashBatch, or the flight engine of
// twfast/flight.h), and the report sections made of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "measure.h"
#include "twfast/tidewarp.h"

namespace speed {

// Time of one hash on one thread, best and median of the rounds.
Figure hashTime(const Setup& s, std::uint64_t height);

// Hashes per second of a number of workers, best and median over the rounds.
struct Rate {
    double Best = 0, Median = 0;
    double Cpus = 0;  // processor time the workers got per second of the best round
};

// `threads` workers of `lanes` VMs each, made with the options chosen, their first hash
// done at `height` (dataset attached, code warm).
std::vector<std::unique_ptr<twfast::VM>> makeWorkerVMs(std::uint64_t height, unsigned threads, unsigned lanes);

// Begins thread t's flight of its `width` VMs of `vms` (as makeWorkerVMs made them), each
// thread on nonces of its own; false when the dataset cannot be had.
bool beginThreadFlight(twfast::Flight& flight, const std::vector<std::unique_ptr<twfast::VM>>& vms, unsigned t,
                       unsigned width, std::uint64_t height);

using BatchFn = std::function<void(unsigned thread, std::span<twfast::VM* const>,
                                   std::span<const std::span<const std::uint8_t>>, std::span<twfast::Digest>)>;

// One thread per worker: once `go` is set, each calls `batch` on its own VMs with new
// nonces until `stop` is set, then leaves the number of hashes in counts[thread].
std::vector<std::thread> startWorkers(const std::vector<std::unique_ptr<twfast::VM>>& vms, unsigned threads,
                                      unsigned lanes, const std::atomic<bool>& go, const std::atomic<bool>& stop,
                                      std::vector<std::uint64_t>& counts, const BatchFn& batch);

// `threads` workers (all started together), one hash at a time each; with lanes > 1, that
// many nonces at a time with HashBatch.
Rate hashRate(const Setup& s, std::uint64_t height, unsigned threads, unsigned lanes = 1);

// `threads` workers, each running a flight on `width` VMs of its own with FlightRun.
Rate flightRate(const Setup& s, std::uint64_t height, unsigned threads, unsigned width);

// "one thread: time per hash" for `best` and the slower variants beside it; the best
// setup's times at heights 100 and 300.
struct HashTimes {
    double H100 = 0, H300 = 0;  // ns
};
HashTimes reportHashTimes(const Setup& best, double unitF);

// "threads": one thread against `cores` threads, the ratios at heights 100 and 300; then
// the rate a thread at 1, 2, half and all of the `cores` CPUs, at both heights, for each
// dataset mode with `best`'s scratchpad mode and each scratchpad mode with its dataset
// mode, against F and F_all (in shorter rounds).
struct Scaling {
    double H100 = 0, H300 = 0;
};
Scaling reportThreads(const Setup& best, double unitF, double unitFAll, unsigned cores);

// The rate at each width of the miner's trial, lock-step batches and the flight engine
// side by side, at 1, 2, half and all CPUs (those between in shorter rounds), and the
// width a trial would pick.
struct Widths {
    double BestOne = 0;     // the best one-thread batch rate, hashes/s
    double ScaleTuned = 0;  // threads / one thread at the trial's pick
};
Widths reportWidths(const Setup& best, double unitF, double unitFAll, unsigned cores);

}  // namespace speed
