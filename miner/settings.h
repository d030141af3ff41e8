// Every setting of the miner in one table: the five command-line flags and the
// environment variables it reads, one row each, with where its value goes, its default,
// its bounds and the words that document it. The option parser (options.h) and its usage
// listing walk the flags' rows; start-up, the HTTP client, the monitoring and the width
// read their variables through environmentSetting; the tests check the man page's lists
// and the service's settings file against the table.
//
// A flag's row says which member of `options` takes its value; its default is the value
// that member starts with and that the usage listing shows. A variable's row documents
// it; what its value means is the business of the part that reads it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

// What the command line came to; the parser starts every member at the default of its
// flag's row.
struct options {
    std::string Node;    // the node's base URL, required
    std::string addr;    // the payout address, required
    std::string worker;  // the worker name, may be empty
    std::int64_t Threads = 0;
    std::string Mode;  // shown in the start-up line; "solo" also sends heartbeats
};

enum class settingKind { text, integer };

// A setting's bounds: a value below `least` counts as `least`, one above `most` as `most`
// (flags), or the value is refused (variables, whose reader says so).
struct settingBounds {
    std::int64_t Least = 0;
    std::int64_t Most = 0;
};

struct flagSetting {
    std::string_view Name;  // after the dash
    settingKind Kind;
    std::string_view Help;          // the usage listing's text
    std::string_view Default;       // as the usage listing shows it; empty: none shown
    std::string options::*Text;     // where a text value goes (Kind text)
    std::int64_t options::*Number;  // where a number goes (Kind integer)
    std::optional<settingBounds> Bounds;
};

// The environment variables, by name.
inline constexpr const char* metricsVariable = "TOV_QEL_METRICS";
inline constexpr const char* widthVariable = "TOV_QEL_WIDTH";
inline constexpr const char* backupVariable = "TOV_QEL_BACKUP";
inline constexpr const char* caFileVariable = "TOV_QEL_CA_FILE";
inline constexpr const char* pinnedKeyVariable = "TOV_QEL_PINNED_KEY";

struct environmentSetting {
    const char* Name;
    std::string_view Help;  // one line: what it sets
    std::optional<settingBounds> Bounds;
};

// Every worker holds a proof-of-work VM of its own (about 2 MiB), so the count is bounded.
inline constexpr std::int64_t maxThreads = 1024;
// Hashes in flight per worker that TOV_QEL_WIDTH may fix.
inline constexpr std::int64_t maxFixedWidth = 16;

// In alphabetical order, the order of the usage listing.
inline constexpr std::array<flagSetting, 5> flagSettings{{
    {"addr", settingKind::text, "your QEL address (required)", "", &options::addr, nullptr, std::nullopt},
    {"mode", settingKind::text,
     "pool mode label for the startup log line only (pplns|solo) - doesn't change behavior, the -node URL "
     "already picks the real endpoint",
     "pplns", &options::Mode, nullptr, std::nullopt},
    {"node", settingKind::text, "pool getwork/submitwork base URL (required)", "", &options::Node, nullptr,
     std::nullopt},
    {"threads", settingKind::integer, "mining threads", "1", nullptr, &options::Threads, settingBounds{1, maxThreads}},
    {"worker", settingKind::text, "worker/rig name (optional)", "", &options::worker, nullptr, std::nullopt},
}};

inline constexpr std::array<environmentSetting, 5> environmentSettings{{
    {metricsVariable, "[host:]port where the monitoring serves /metrics and /summary", std::nullopt},
    {widthVariable, "hashes each worker computes side by side at dataset heights", settingBounds{1, maxFixedWidth}},
    {backupVariable, "backup nodes, comma-separated", std::nullopt},
    {caFileVariable, "certificate authorities (a PEM file) that verify every https node", std::nullopt},
    {pinnedKeyVariable, "the public key every https node must present", std::nullopt},
}};

// The row of the threads flag, whose bounds start-up applies.
inline constexpr const flagSetting& threadsFlag = flagSettings[3];
static_assert(threadsFlag.Name == "threads");

// The line that a missing node URL or a bad address gives.
inline constexpr std::string_view shortUsage =
    "usage: tov-qel-engine -node <url> -addr <qel1...> [-worker name] [-threads N]";

// The flag of that name; nullptr when there is none.
const flagSetting* findFlag(std::string_view name);

// The value of the environment variable `name`, when it is set (it may be empty).
std::optional<std::string_view> environmentValue(const char* name);

// `value` within the bounds of `row`: raised to the least or lowered to the most.
std::int64_t withinBounds(const flagSetting& row, std::int64_t value);

}  // namespace qel
