// What a share is, for whoever makes or checks one: the block header layout with the place
// of the nonce, and the test of a digest against a target.
//
// A header is HeaderLen bytes; the nonce sits in bytes NonceOffset..HeaderLen-1, least
// significant byte first. A share is a nonce whose digest, read as a big-endian number, is
// at or below the target, itself a big-endian number of any length: leading zero bytes
// do not count, so a longer target with a non-zero leading byte is met by every digest,
// and an empty target is zero.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace twfast {

inline constexpr std::size_t HeaderLen = 124;
inline constexpr std::size_t NonceOffset = 116;

// Writes the nonce into its place in the header, least significant byte first.
inline void SetNonce(std::span<std::uint8_t, HeaderLen> header, std::uint64_t nonce) {
    for (std::size_t k = 0; k < 8; ++k) header[NonceOffset + k] = static_cast<std::uint8_t>(nonce >> (8 * k));
}

// True when the digest, read as a big-endian number, is at or below the target.
inline bool MeetsTarget(std::span<const std::uint8_t> digest, std::span<const std::uint8_t> target) {
    auto significant = [](std::span<const std::uint8_t> number) {
        auto first = std::find_if(number.begin(), number.end(), [](std::uint8_t b) { return b != 0; });
        return number.subspan(static_cast<std::size_t>(first - number.begin()));
    };
    const auto d = significant(digest);
    const auto t = significant(target);
    if (d.size() != t.size()) return d.size() < t.size();
    return !std::lexicographical_compare(t.begin(), t.end(), d.begin(), d.end());
}

}  // namespace twfast
