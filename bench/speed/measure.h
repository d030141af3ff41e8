// twfast_speed's measuring: the process-wide settings of a run (rounds, seconds a round,
// the VM options in force), the timing of a call in rounds, and F, the floor every other
// figure is set against.
//
// F (unitF in the code) is the time of the fill's AES work alone: 131,072 AES-128 block
// encryptions on the fastest AES path of this machine, the results XORed together instead
// of stored. Each figure is measured in `rounds` rounds; the best round is reported with
// the median beside it, so that load from other programs shows as a gap between the two
// instead of moving the result.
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

struct Figure {
    double best = 0, median = 0;  // ns per call
};

// Calls fn repeatedly for about `secs` per round; per-call time of each round.
Figure measure(const std::function<void()>& fn, double secs = 0.25);

struct Floor {
    double ns = 0;
    twfast::AesPath path = twfast::AesPath::Portable;
};

// F on every hardware AES path, one line each, and the fastest; elsewhere the fill of the
// chosen path stands in.
Floor measureFloor();

// An AES path and executor to measure.
struct Setup {
    twfast::AesPath aes;
    twfast::Executor exec;
};

// Makes `s` the options of the VMs made from here on.
void select(const Setup& s);

// "vaes512+jit"
std::string setupName(const Setup& s);

// The header of worker lane `thread`: distinct first byte, the nonce at bytes 116..123.
std::vector<std::uint8_t> headerFor(unsigned thread);

// "met" or "MISSED".
const char* verdict(bool ok);

}  // namespace speed
