// SHA-256 without heap allocation: the context lives on the caller's stack.
#pragma once

#include <cstdint>
#include <span>

#include "twfast/params.h"

namespace twfast {

// SHA-256 of `a` immediately followed by `b`.
Digest sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});

}  // namespace twfast
