// The pieces of the start-up sequence that main strings together.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "miner/settings.h"

namespace qel {

inline constexpr std::string_view version = "1.1";

// Readies the process before anything else runs: ignores SIGPIPE (an output closed under
// the miner or a peer that hangs up must not end it), opens /dev/null on each of the
// descriptors 0, 1 and 2 that is closed (else the first socket would take its number and
// receive log lines), and raises the soft limit on open descriptors to the hard limit
// (every worker holds a few). Call first thing in main; never fails.
void prepareProcess() noexcept;

// The three banner lines, each ending in a line end.
std::string banner();

// The backup nodes come from backupVariable (settings.h): base URLs separated by commas.
struct backupList {
    std::vector<std::string> URLs;      // the entries kept, in order
    std::vector<std::string> Refusals;  // one log line for each entry left out
};

// Reads that variable's value. Blanks around an entry are dropped; an entry is kept when
// it is not empty, as the node URL must not be, and is an http:// or https:// URL, the
// only ones the HTTP client sends requests to.
backupList backupNodes(std::string_view text);

// The number of mining workers for the threads option: within the bounds of its row, so
// that 0 and below give 1, and counts above maxThreads give maxThreads.
std::int64_t threadCount(std::int64_t requested);

}  // namespace qel
