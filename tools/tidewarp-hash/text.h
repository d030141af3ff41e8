// Text in and out of the hash tool: heights, and the way the tool gives up (one line on
// standard error, then the exit status). Hex fields are read with qel::decodeHex and
// digests written with qel::encodeHex (common/hex.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace twhash {

// Exit statuses of the tool.
inline constexpr int exitFailed = 1;    // the digest could not be computed (memory, input stream)
inline constexpr int exitBadInput = 2;  // a bad command line or bad single-digest input
inline constexpr int exitBadLines = 3;  // --batch: some lines were answered with an error line

// Writes "tidewarp-hash: message" to standard error (after flushing standard output) and
// exits with `status`.
[[noreturn]] void fail(int status, const std::string& message);

// An unsigned 64-bit decimal number: digits only, no sign, no blanks.
std::optional<std::uint64_t> parseHeight(std::string_view s);

}  // namespace twhash
