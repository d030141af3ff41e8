// SHA-256 without heap allocation: the context lives on the caller's stack.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "twfast/params.h"

namespace twfast {

// The bytes of an ASCII domain tag such as "tw-seed|".
inline std::span<const std::uint8_t> asBytes(std::string_view tag) {
    return {reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()};
}

// SHA-256 of `a` immediately followed by `b`.
Digest sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});

}  // namespace twfast
