// twfast_speed's measuring: the process-wide settings of a run (rounds, seconds a round,
// the VM options in force), the timing of a call in rounds, and F, the floor every other
// figure is set against.
//
// F (unitF in the code) is the time of the fill's AES work alone: 131,072 AES-128 block
// encryptions on the fastest AES path of this machine, the results XORed together instead
// of stored. F_all (unitFAll) is the same work with a copy of it on every CPU at once, the
// time of one copy: the floor of a thread when every CPU hashes. Each figure is measured
// in `rounds` rounds; the best round is reported with the median beside it, so that load
// from other programs shows as a gap between the two instead of moving the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "twfast/tidewarp.h"

namespace speed {

using Clock = std::chrono::steady_clock;

// The seed of the first known-answer vectors: ProgSize 671, Loops 38.
extern const std::vector<std::uint8_t> benchSeed;

extern int rounds;                   // rounds of every figure (--rounds)
extern double seconds;               // per round of a throughput measurement (--seconds)
extern volatile std::uint64_t sink;  // where results go so that the compiler keeps their work
extern twfast::VMOptions chosen;     // the options of every VM made from here on; see select

double nowNs();
double cpuSeconds();  // the processor time of this process so far

struct Figure {
    double Best = 0, Median = 0;  // ns per call
};

// Calls fn repeatedly for about `secs` per round; per-call time of each round.
Figure measure(const std::function<void()>& fn, double secs = 0.25);

struct Floor {
    double Ns = 0;
    twfast::AesPath Path = twfast::AesPath::Portable;
};

// F on every hardware AES path, one line each, and the fastest; elsewhere the fill of the
// chosen path stands in.
Floor measureFloor();

// F_all: the work F measured on `floor.path`, a copy on each of `cpus` threads started
// together; the time of one copy, best and median of the rounds, and the processor time
// the copies had per second of the best round.
struct FloorAll {
    double Best = 0, Median = 0;  // ns per copy
    double Cpus = 0;
};
FloorAll measureFloorAll(const Floor& floor, unsigned cpus);

// An AES path, executor, dataset mode and scratchpad mode to measure; the modes are the
// engine's best for the path unless given.
struct Setup {
    twfast::AesPath Aes;
    twfast::Executor Exec;
    twfast::DatasetMode Dataset = twfast::BestDatasetMode(Aes);
    twfast::ScratchMode Scratch = twfast::BestScratchMode(Aes);

    bool operator==(const Setup&) const = default;
};

// Makes `s` the options of the VMs made from here on.
void select(const Setup& s);

// "vaes512+jit+computed+filled"
std::string setupName(const Setup& s);

// 1, 2, half and all of `cpus`, each once, in ascending order.
std::vector<unsigned> threadCounts(unsigned cpus);

// Fewer, shorter rounds while it lives (at most 3 of 0.5 s), for figures measured many
// times over, such as a table's rows.
class ShortRounds {
public:
    ShortRounds();
    ~ShortRounds();
    ShortRounds(const ShortRounds&) = delete;
    ShortRounds& operator=(const ShortRounds&) = delete;

private:
    int rounds_;
    double seconds_;
};

// The header of worker lane `thread`: distinct first byte, the nonce at bytes 116..123.
std::vector<std::uint8_t> headerFor(unsigned thread);

// "met" or "MISSED".
const char* verdict(bool ok);

}  // namespace speed
