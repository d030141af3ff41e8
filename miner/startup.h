// The pieces of the start-up sequence that main strings together.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel {

inline constexpr std::string_view version = "1.1";

// Every worker holds a proof-of-work VM of its own (about 2 MiB), so the count is bounded.
inline constexpr std::int64_t maxThreads = 1024;

// The three banner lines, each ending in a line end.
std::string banner();

// The number of mining workers for the threads option: 0 and below give 1, and counts
// above maxThreads give maxThreads.
std::int64_t threadCount(std::int64_t requested);

}  // namespace qel
