/*
 * Ends the tool with one line on standard error, and reads unsigned 64-bit decimal heights.
 */
#include "text.h"

#include <cstdio>
#include <cstdlib>

namespace twhash {

void fail(int status, const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "tidewarp-hash: %s\n", message.c_str());
    std::exit(status);
}

std::optional<std::uint64_t> parseHeight(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects before v * 10 + digit overflows: for 18446744073709551616, v is
        // 1844674407370955161 at the last digit 6, above 1844674407370955160.
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

}  // namespace twhash
