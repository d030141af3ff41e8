/*
 * Turns the node's hex text into bytes, leniently or strictly, and compares a hash with a target
 * as big-endian numbers. Both decoders share hexValue, whose -1 for a non-hex character they check
 * before building a byte.
 */
#include "miner/hex.h"

#include <algorithm>

namespace qel {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strips leading zero bytes: what is left is the number's significant bytes.
std::span<const std::uint8_t> significant(std::span<const std::uint8_t> number) {
    auto first = std::find_if(number.begin(), number.end(), [](std::uint8_t b) { return b != 0; });
    return number.subspan(static_cast<std::size_t>(first - number.begin()));
}

}  // namespace

std::vector<std::uint8_t> decodeHexLenient(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    // The i + 1 < size bound skips a lone last digit: "ab1" gives the single byte 0xAB.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        int hi = hexValue(text[i]);
        int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

bool decodeHexStrict(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() != out.size() * 2) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hexValue(text[2 * i]);
        int lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

bool meetsTarget(std::span<const std::uint8_t> hash, std::span<const std::uint8_t> target) {
    auto h = significant(hash);
    auto t = significant(target);
    // With leading zeros stripped, the shorter number is the smaller: a 2-byte hash meets a 3-byte
    // target, and an empty target, zero, is met only by an all-zero hash.
    if (h.size() != t.size()) return h.size() < t.size();
    // At equal lengths the hash meets the target unless the target sorts first, so an equal hash
    // meets it.
    return !std::lexicographical_compare(t.begin(), t.end(), h.begin(), h.end());
}

}  // namespace qel
