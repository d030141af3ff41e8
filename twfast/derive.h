// The steps of DeriveParams after its three digests, apart so that tests can feed them
// chosen digests and weights.
#pragma once

#include <array>
#include <cstdint>

#include "twfast/isa.h"
#include "twfast/params.h"

namespace twfast {

// The record made from the parameter digest h, the dataset digest dk and the weight
// digest wh of a seed.
Params paramsFromDigests(const Digest& h, const Digest& dk, const Digest& wh);

// The opcode table for the 15 weights (each 1 .. 8): opcode i gets floor(w(i) * 256 / total)
// slots in ascending order, and opcode 14 every slot that is left.
std::array<std::uint8_t, 256> buildOpTable(const std::array<std::uint8_t, numOps>& weights);

}  // namespace twfast
