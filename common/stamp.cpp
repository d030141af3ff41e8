/*
 * Formats a time as a local-time stamp into the caller's fixed buffer, returning a view of it, or
 * an empty view on failure.
 */
#include "common/stamp.h"

#include <cstdio>

namespace qel {

std::string_view logStamp(std::time_t when, logStampBuffer& buf) noexcept {
    std::tm local{};
    if (::localtime_r(&when, &local) == nullptr) return {};
    const int n = std::snprintf(buf.data(), buf.size(), "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // snprintf returns the length it wanted, so n at or above the buffer size means the stamp was
    // cut short, and it is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
    return {buf.data(), static_cast<std::size_t>(n)};
}

}  // namespace qel
