// Text in and out of the hash tool: hex fields, heights, digests, and the way the tool
// gives up (one line on standard error, then the exit status).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "twfast/tidewarp.h"

namespace twhash {

// Exit statuses of the tool.
inline constexpr int exitFailed = 1;    // the digest could not be computed (memory, input stream)
inline constexpr int exitBadInput = 2;  // a bad command line or bad single-digest input
inline constexpr int exitBadLines = 3;  // --batch: some lines were answered with an error line

// Writes "tidewarp-hash: message" to standard error (after flushing standard output) and
// exits with `status`.
[[noreturn]] void fail(int status, const std::string& message);

// Pairs of hex digits of either case; nothing else, and an even count.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view s);
// An unsigned 64-bit decimal number: digits only, no sign, no blanks.
std::optional<std::uint64_t> parseHeight(std::string_view s);
// 64 lower-case hex digits.
std::string toHex(const twfast::Digest& d);

}  // namespace twhash
