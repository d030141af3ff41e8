// Hexadecimal text from the node, and the comparison of a hash with a target.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qel {

// Reads pairs of hex digits from the start and stops at the first pair that holds any
// other character; a lone last digit gives no byte. The bytes before the stop are kept.
std::vector<std::uint8_t> decodeHexLenient(std::string_view text);

// The whole text must be pairs of hex digits spelling exactly out.size() bytes;
// returns false otherwise (out is then unspecified).
bool decodeHexStrict(std::string_view text, std::span<std::uint8_t> out);

// True when the hash, read as a big-endian number, is at or below the target, a
// big-endian number of any length (no bytes is zero).
bool meetsTarget(std::span<const std::uint8_t> hash, std::span<const std::uint8_t> target);

}  // namespace qel
