// qel-devnode: a development node that hands out Tidewarp jobs and judges shares the way a
// pool (or, in solo mode, a node) would. Everything but the HTTP plumbing and the entry
// point lives here, so that the judging can be driven directly with an injected clock and
// hash function.
#pragma once

#include "common/shown.h"
#include "twfast/share.h"
#include "twfast/tidewarp.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qel::devnode {

using clock = std::chrono::steady_clock;
using Target = std::array<std::uint8_t, 32>;  // a 256-bit number, most significant byte first

inline constexpr std::size_t historyJobs = 64;  // jobs remembered; older ids are unknown
inline constexpr std::uint64_t maxKeepJobs = historyJobs - 1;
inline constexpr std::size_t maxWorkers = 65535;  // one extranonce (low 16 bits 1..65535) per worker name
inline constexpr std::size_t maxBodyBytes = 64 * 1024;
inline constexpr std::size_t maxNameBytes = 64;       // longest worker name or payout address taken
inline constexpr std::size_t summaryWorkers = 20;     // workers listed one by one in a summary
inline constexpr std::chrono::seconds evictIdle{60};  // with the table full, a worker idle this long makes room
inline constexpr std::size_t cappedLines = 20;        // lines of a kind clients cause at will, per window
inline constexpr std::chrono::seconds capWindow{60};
inline constexpr std::size_t shownPathBytes = 100;  // how much of an unknown path is logged

struct nodeConfig {
    std::string Listen = "127.0.0.1";
    int Port = 8420;                         // 0 picks a free port
    bool Solo = false;                       // solo: a hash at or below the target is a block
    std::uint64_t Difficulty = 1000;         // expected hashes per share
    std::uint64_t BlockDifficulty = 100000;  // expected hashes per pool block
    std::uint64_t Height = 240;              // height of the first job
    std::uint64_t HeightStep = 0;            // added for every new job
    std::chrono::milliseconds JobInterval{5000};
    std::uint64_t SeedEvery = 4;            // a new seed every this many jobs
    std::chrono::milliseconds Grace{6000};  // how long a replaced job still earns shares
    std::uint64_t KeepJobs = 3;             // how many replaced jobs the grace applies to
    std::chrono::milliseconds SummaryInterval{15000};
    std::chrono::milliseconds WorkerExpiry{600000};   // a worker unseen this long is forgotten
    std::chrono::milliseconds RequestTimeout{10000};  // to receive a whole request, and to send each reply
};

// Hashes a header under a seed at a height; nothing when the engine cannot get the memory
// for a VM or a dataset.
using hashFn = std::function<std::optional<twfast::Digest>(const std::vector<std::uint8_t>& seed,
                                                           std::span<const std::uint8_t> header, std::uint64_t height)>;
// Receives one finished log message (no date, no line end).
using logFn = std::function<void(std::string_view)>;

// One job handed out. The fixed fields never change after the job is made; the mutable
// ones are guarded by the node's lock.
struct job {
    std::string ID;
    std::array<std::uint8_t, twfast::HeaderLen> Header{};
    std::vector<std::uint8_t> Seed;
    std::string SeedHex;
    std::uint64_t Epoch = 0;
    std::uint64_t Height = 0;
    std::optional<clock::time_point> Replaced;    // when the next job took its place
    std::unordered_set<std::uint16_t> HandedOut;  // extranonce bits given out with this job
    std::unordered_set<std::uint64_t> Accepted;   // nonces accepted for this job
};

struct workerStats {
    std::string Name;
    std::uint64_t Extranonce = 0;
    std::string Addr;  // the payout address of its latest getwork or heartbeat
    std::uint64_t Accepted = 0;
    std::uint64_t Blocks = 0;
    std::uint64_t Stale = 0;
    std::uint64_t Duplicate = 0;
    std::uint64_t Invalid = 0;
    std::uint64_t AcceptedAtSummary = 0;        // Accepted at the previous summary
    std::optional<double> Reported;             // the hash rate of its latest heartbeat
    clock::time_point LastSeen;                 // its latest getwork or heartbeat
    std::list<workerStats*>::iterator Recency;  // its place in nodeState::ByRecency
};

// What the workers that were forgotten had counted, so that totals never shrink.
struct retiredCounts {
    std::uint64_t Accepted = 0;
    std::uint64_t Rejected = 0;
    std::uint64_t SinceSummary = 0;  // accepted since the previous summary
    std::uint64_t Expired = 0;       // workers forgotten since the previous summary
};

// Log lines of a kind that clients cause at will (new worker names, unknown paths): at most
// cappedLines per capWindow are logged, the rest counted and their number logged later.
struct logCap {
    clock::time_point WindowStart;
    std::uint64_t Logged = 0;
    std::uint64_t Dropped = 0;
};

struct nodeState {
    nodeConfig Config;
    Target ShareTarget{};
    Target BlockTarget{};
    hashFn Hash;
    logFn Log;

    std::mutex Mu;  // guards everything below
    std::mt19937_64 Rng;
    std::string RunTag;  // makes job ids of different runs differ
    std::uint64_t JobCount = 0;
    std::uint64_t Epoch = 0;
    std::vector<std::uint8_t> Seed;
    std::deque<std::shared_ptr<job>> Jobs;  // oldest first; back() is the current job
    std::unordered_map<std::string, workerStats> Workers;
    std::unordered_map<std::uint16_t, std::string> ByExtranonce;
    std::list<workerStats*> ByRecency;          // least recently seen first
    std::uint64_t NextExtranonce = 1;           // never handed out yet: this one up to maxWorkers
    std::deque<std::uint16_t> FreeExtranonces;  // given back by forgotten workers, oldest first
    retiredCounts Retired;
    logCap NewWorkers;
    logCap Unknown;
    std::uint64_t Unattributed = 0;  // rejected submissions whose nonce names no known worker
    std::uint64_t SharesAccepted = 0;
    std::uint64_t BlocksFound = 0;
    clock::time_point LastSummary;
};

// An HTTP status and a JSON body.
struct reply {
    int Status = 200;
    nlohmann::json Body;
};

// floor((2^256 - 1) / difficulty); a difficulty of 0 counts as 1.
Target targetForDifficulty(std::uint64_t difficulty);
// Text from the network in a log line: common/shown.h.
using qel::quoteText;

// A node with its first job already made. `seed` seeds the random jobs (0: from the OS).
std::unique_ptr<nodeState> makeNode(const nodeConfig& config, hashFn hash, logFn log, clock::time_point now,
                                    std::uint64_t seed = 0);

// Replaces the current job with a fresh one (and a fresh seed every SeedEvery jobs).
void newJob(nodeState& node, clock::time_point now);

// GET /getwork?addr=...&worker=... A worker name or address longer than maxNameBytes is
// refused. Workers unseen for Config.WorkerExpiry are forgotten and their extranonce is
// given out again later; when all 65535 are taken, the least recently seen worker makes
// room if it has been idle for evictIdle.
reply getWork(nodeState& node, const std::string& worker, const std::string& addr, clock::time_point now);
// POST /submitwork with {"id":"...","nonce":"<decimal>"}.
reply submitWork(nodeState& node, std::string_view body, clock::time_point now);
// POST /heartbeat with {"addr":"...","hashrate":N,"worker":"..."}.
reply heartbeat(nodeState& node, std::string_view body, clock::time_point now);

// Logs the summary lines: totals, then one line per worker, at most summaryWorkers of them
// (the busiest), then a line for the rest.
void logSummary(nodeState& node, clock::time_point now);

// Logs one line for a request that no route serves, with the method and the start of the
// path escaped; beyond cappedLines a window, requests are only counted.
void logUnknownRequest(nodeState& node, std::string_view method, std::string_view path, clock::time_point now);

// The hash function backed by the Tidewarp engine: one VM per seed for the last few
// seeds, each used under its own lock.
hashFn engineHasher(std::size_t seedsKept = 4);

}  // namespace qel::devnode
