// The date and time that start every log line: "YYYY/MM/DD HH:MM:SS" in the local time
// zone (TZ), made without allocating so that a failure report can carry it too.
#pragma once

#include <array>
#include <ctime>
#include <string_view>

namespace qel {

// Room for a stamp; 19 characters for a four-digit year.
using logStampBuffer = std::array<char, 32>;

// The stamp of `when`, written into `buf`, where at least one more character fits behind
// it; an empty view when the local time of `when` cannot be had.
std::string_view logStamp(std::time_t when, logStampBuffer& buf) noexcept;

}  // namespace qel
