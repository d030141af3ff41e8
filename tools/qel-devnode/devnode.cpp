#include "tools/qel-devnode/devnode.h"

#include <fmt/format.h>

#include "common/hex.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <list>

namespace qel::devnode {

namespace {

using json = nlohmann::json;

double seconds(clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturatingMul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

template <std::size_t N>
void fillRandom(std::mt19937_64& rng, std::array<std::uint8_t, N>& out) {
    for (std::size_t i = 0; i < N; i += 8) {
        std::uint64_t v = rng();
        for (std::size_t k = 0; k < 8 && i + k < N; ++k) out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
}

// Parses an unsigned decimal of 1 to 20 digits that fits 64 bits.
std::optional<std::uint64_t> parseDecimal(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

reply badRequest(nodeState& node, std::string_view what, std::string reason) {
    node.Log(fmt::format("bad request: {}: {}", what, reason));
    return {400, json{{"error", std::move(reason)}}};
}

// The worker whose extranonce the nonce carries, or nothing. Called under the lock.
workerStats* workerOfNonce(nodeState& node, std::uint64_t nonce) {
    auto it = node.ByExtranonce.find(static_cast<std::uint16_t>(nonce >> 48));
    if (it == node.ByExtranonce.end()) return nullptr;
    auto w = node.Workers.find(it->second);
    return w == node.Workers.end() ? nullptr : &w->second;
}

// Whether one more line of a capped kind may be logged now. When a new window opens, the
// number left out in the last one is logged first, as "<n> more <what> were not logged".
// Called under the lock.
bool admitLine(logCap& cap, clock::time_point now, std::string_view what, std::vector<std::string>& lines) {
    if (now - cap.WindowStart >= capWindow) {
        if (cap.Dropped != 0) lines.push_back(fmt::format("{} more {} were not logged", cap.Dropped, what));
        cap = logCap{now, 0, 0};
    }
    if (cap.Logged >= cappedLines) {
        ++cap.Dropped;
        return false;
    }
    ++cap.Logged;
    return true;
}

constexpr std::string_view newWorkersWhat = "new workers";
constexpr std::string_view unknownWhat = "requests for unknown paths";

// Forgets a worker: its counts go to the retired totals and its extranonce back to the
// free list. Called under the lock.
void retireWorker(nodeState& node, workerStats& w) {
    node.Retired.Accepted += w.Accepted;
    node.Retired.Rejected += w.Stale + w.Duplicate + w.Invalid;
    node.Retired.SinceSummary += w.Accepted - w.AcceptedAtSummary;
    ++node.Retired.Expired;
    const auto extranonce = static_cast<std::uint16_t>(w.Extranonce);
    node.ByExtranonce.erase(extranonce);
    node.FreeExtranonces.push_back(extranonce);
    node.ByRecency.erase(w.Recency);
    node.Workers.erase(node.Workers.find(w.Name));  // w is gone from here on
}

// Forgets the workers unseen for longer than the expiry. Called under the lock.
void expireWorkers(nodeState& node, clock::time_point now) {
    while (!node.ByRecency.empty() && now - node.ByRecency.front()->LastSeen > node.Config.WorkerExpiry)
        retireWorker(node, *node.ByRecency.front());
}

// Finds or registers a worker name and marks it seen. Called under the lock; nothing when
// every extranonce is taken by a worker seen within evictIdle.
workerStats* registerWorker(nodeState& node, const std::string& name, const std::string& addr, clock::time_point now) {
    expireWorkers(node, now);
    auto it = node.Workers.find(name);
    if (it == node.Workers.end()) {
        if (node.Workers.size() >= maxWorkers) {
            workerStats* oldest = node.ByRecency.front();
            if (now - oldest->LastSeen < evictIdle) return nullptr;
            retireWorker(node, *oldest);
        }
        workerStats w;
        w.Name = name;
        if (node.NextExtranonce <= maxWorkers) {
            w.Extranonce = node.NextExtranonce++;  // low 16 bits 1 .. 65535, one per name
        } else {
            w.Extranonce = node.FreeExtranonces.front();
            node.FreeExtranonces.pop_front();
        }
        w.Addr = addr;
        it = node.Workers.emplace(name, std::move(w)).first;
        it->second.Recency = node.ByRecency.insert(node.ByRecency.end(), &it->second);
        node.ByExtranonce.emplace(static_cast<std::uint16_t>(it->second.Extranonce), name);
        std::vector<std::string> lines;
        if (admitLine(node.NewWorkers, now, newWorkersWhat, lines))
            lines.push_back(fmt::format("new worker {} (address {}) gets extranonce {}", quoteText(name),
                                        quoteText(addr), it->second.Extranonce));
        for (const std::string& line : lines) node.Log(line);
    }
    workerStats& w = it->second;
    if (!addr.empty()) w.Addr = addr;
    w.LastSeen = std::max(w.LastSeen, now);
    node.ByRecency.splice(node.ByRecency.end(), node.ByRecency, w.Recency);
    return &w;
}

// The reason to refuse a worker name or address, or nothing.
std::optional<std::string> badName(const std::string& worker, const std::string& addr) {
    if (worker.size() > maxNameBytes) return fmt::format("worker name longer than {} bytes", maxNameBytes);
    if (addr.size() > maxNameBytes) return fmt::format("address longer than {} bytes", maxNameBytes);
    return std::nullopt;
}

void countRejection(nodeState& node, workerStats* w, std::uint64_t workerStats::*counter) {
    if (w != nullptr) {
        ++(w->*counter);
    } else {
        ++node.Unattributed;
    }
}

std::string workerLabel(const workerStats* w) { return w != nullptr ? quoteText(w->Name) : "an unknown rig"; }

}  // namespace

// (2^256 - 1) / difficulty by long division one bit at a time, so that no 128-bit integer
// is needed (32-bit targets have none): every bit of the dividend is one.
Target targetForDifficulty(std::uint64_t difficulty) {
    if (difficulty == 0) difficulty = 1;
    Target out{};
    std::uint64_t rem = 0;
    for (int bit = 255; bit >= 0; --bit) {
        const bool carry = (rem >> 63) != 0;  // the shifted remainder is then at least 2^64
        rem = (rem << 1) | 1;
        if (carry || rem >= difficulty) {
            rem -= difficulty;  // modulo 2^64: exact, as the true difference is below difficulty
            out[31 - bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
        }
    }
    return out;
}

std::unique_ptr<nodeState> makeNode(const nodeConfig& config, hashFn hash, logFn log, clock::time_point now,
                                    std::uint64_t seed) {
    auto node = std::make_unique<nodeState>();
    node->Config = config;
    node->Config.SeedEvery = std::max<std::uint64_t>(config.SeedEvery, 1);
    node->Config.KeepJobs = std::min(config.KeepJobs, maxKeepJobs);
    node->ShareTarget = targetForDifficulty(config.Difficulty);
    node->BlockTarget = targetForDifficulty(config.BlockDifficulty);
    node->Hash = std::move(hash);
    node->Log = std::move(log);
    if (seed == 0) {
        std::random_device rd;
        seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }
    node->Rng.seed(seed);
    node->RunTag = fmt::format("{:08x}", static_cast<std::uint32_t>(node->Rng()));
    node->LastSummary = now;
    newJob(*node, now);
    return node;
}

void newJob(nodeState& node, clock::time_point now) {
    std::lock_guard lock(node.Mu);
    if (node.JobCount % node.Config.SeedEvery == 0) {
        std::array<std::uint8_t, 32> seed{};
        fillRandom(node.Rng, seed);
        node.Seed.assign(seed.begin(), seed.end());
        ++node.Epoch;
    }
    auto j = std::make_shared<job>();
    j->ID = fmt::format("{}-{}", node.RunTag, node.JobCount + 1);
    fillRandom(node.Rng, j->Header);
    j->Seed = node.Seed;
    j->SeedHex = encodeHex(node.Seed);
    j->Epoch = node.Epoch;
    j->Height = saturatingAdd(node.Config.Height, saturatingMul(node.Config.HeightStep, node.JobCount));
    ++node.JobCount;

    if (!node.Jobs.empty()) node.Jobs.back()->Replaced = now;
    node.Jobs.push_back(j);
    while (node.Jobs.size() > historyJobs) node.Jobs.pop_front();
    node.Log(fmt::format("new job {} | epoch {} | height {} | seed {}", j->ID, j->Epoch, j->Height, j->SeedHex));
}

reply getWork(nodeState& node, const std::string& worker, const std::string& addr, clock::time_point now) {
    if (auto reason = badName(worker, addr)) return badRequest(node, "GET /getwork", std::move(*reason));
    std::lock_guard lock(node.Mu);
    workerStats* w = registerWorker(node, worker, addr, now);
    if (w == nullptr) {
        node.Log(fmt::format("getwork refused for {}: every extranonce is taken", quoteText(worker)));
        return {503, json{{"error", "too many worker names"}}};
    }
    job& j = *node.Jobs.back();
    j.HandedOut.insert(static_cast<std::uint16_t>(w->Extranonce));
    return {200, json{{"id", j.ID},
                      {"header", encodeHex(j.Header)},
                      {"target", encodeHex(node.ShareTarget)},
                      {"seed", j.SeedHex},
                      {"epoch", j.Epoch},
                      {"height", j.Height},
                      {"extranonce", w->Extranonce}}};
}

namespace {

// A submission as its body gives it, or the reply that refuses a body that is no
// submission.
struct submission {
    std::string JobID;
    std::uint64_t Nonce = 0;
    std::optional<reply> Refused;
};

// Reads the body of POST /submitwork, {"id":"...","nonce":"<decimal>"}.
submission readSubmission(nodeState& node, std::string_view body) {
    static constexpr std::string_view what = "POST /submitwork";
    json in = json::parse(body, nullptr, false);
    if (!in.is_object()) return {{}, 0, badRequest(node, what, "body is not a JSON object")};
    auto id = in.find("id");
    if (id == in.end() || !id->is_string()) return {{}, 0, badRequest(node, what, "\"id\" must be a string")};
    auto nonceText = in.find("nonce");
    if (nonceText == in.end() || !nonceText->is_string())
        return {{}, 0, badRequest(node, what, "\"nonce\" must be a string of decimal digits")};
    std::optional<std::uint64_t> parsed = parseDecimal(nonceText->get_ref<const std::string&>());
    if (!parsed)
        return {{}, 0, badRequest(node, what, "\"nonce\" must be an unsigned 64-bit number in decimal digits")};
    return {id->get_ref<const std::string&>(), *parsed, std::nullopt};
}

// The reply that refuses a share of job `j`, which `newer` jobs have followed, before it
// is hashed: the job is stale, the nonce carries no extranonce handed out with it, or it
// was accepted already; nothing when the share is to be hashed. Called under the lock.
std::optional<reply> refuseBeforeHash(nodeState& node, workerStats* w, const job& j, std::uint64_t newer,
                                      std::uint64_t nonce, clock::time_point now) {
    // A replaced job earns shares only while it is among the last KeepJobs replaced
    // ones and its grace has not run out.
    if (j.Replaced) {
        auto age = now - *j.Replaced;
        if (newer > node.Config.KeepJobs || age > node.Config.Grace) {
            countRejection(node, w, &workerStats::Stale);
            node.Log(fmt::format("stale share from {}: job {} was replaced {:.1f}s ago | nonce {}", workerLabel(w),
                                 j.ID, seconds(age), nonce));
            return reply{200, json{{"result", "stale"}}};
        }
    }
    if (!j.HandedOut.contains(static_cast<std::uint16_t>(nonce >> 48))) {
        countRejection(node, w, &workerStats::Invalid);
        node.Log(fmt::format("share rejected from {}: nonce top bits {:#06x} are no extranonce handed out with "
                             "job {} | nonce {}",
                             workerLabel(w), nonce >> 48, j.ID, nonce));
        return reply{200, json{{"error", "nonce does not carry the extranonce handed out with this job"}}};
    }
    if (j.Accepted.contains(nonce)) {
        countRejection(node, w, &workerStats::Duplicate);
        node.Log(fmt::format("duplicate share from {}: job {} | nonce {}", workerLabel(w), j.ID, nonce));
        return reply{200, json{{"result", "duplicate"}}};
    }
    return std::nullopt;
}

// The job a submission names and the header to hash for it, or the reply that refuses
// the submission before it is hashed.
struct claim {
    std::shared_ptr<job> Job;
    std::array<std::uint8_t, twfast::HeaderLen> Header{};
    std::optional<reply> Refused;
};

// Finds the job of `s` and checks the share against it. Takes the lock.
claim claimJob(nodeState& node, const submission& s, clock::time_point now) {
    std::lock_guard lock(node.Mu);
    workerStats* w = workerOfNonce(node, s.Nonce);
    auto it = std::find_if(node.Jobs.begin(), node.Jobs.end(), [&](const auto& p) { return p->ID == s.JobID; });
    if (it == node.Jobs.end()) {
        countRejection(node, w, &workerStats::Invalid);
        node.Log(fmt::format("share rejected from {}: unknown job {} | nonce {}", workerLabel(w), quoteText(s.JobID),
                             s.Nonce));
        return {nullptr, {}, reply{200, json{{"error", "unknown job"}}}};
    }
    claim out{*it, {}, std::nullopt};
    const auto newer = static_cast<std::uint64_t>(node.Jobs.end() - it - 1);
    out.Refused = refuseBeforeHash(node, w, *out.Job, newer, s.Nonce, now);
    if (!out.Refused) out.Header = out.Job->Header;
    return out;
}

// Counts a share of `j` whose hash meets the share target, and logs it: a block in solo
// mode, else a share that may also solve a block. Called under the lock.
reply acceptShare(nodeState& node, workerStats* w, const job& j, std::uint64_t nonce, const twfast::Digest& hash) {
    const std::string hashHex = encodeHex(hash);
    // The nonce carries a handed-out extranonce, so its worker is known from here on.
    const bool block = node.Config.Solo || twfast::MeetsTarget(hash, node.BlockTarget);
    if (w != nullptr) {
        ++w->Accepted;
        if (block) ++w->Blocks;
    }
    ++node.SharesAccepted;
    if (block) ++node.BlocksFound;
    const std::string where = fmt::format("job {} | epoch {} | height {} | nonce {}", j.ID, j.Epoch, j.Height, nonce);
    if (node.Config.Solo) {
        node.Log(fmt::format("block {} accepted from {} (#{}) | {} | hash {}", j.Height, workerLabel(w),
                             node.BlocksFound, where, hashHex));
        return {200, json{{"result", "block"}, {"hash", hashHex}}};
    }
    node.Log(fmt::format("share accepted from {} (#{}) | {}{}", workerLabel(w), node.SharesAccepted, where,
                         block ? fmt::format(" | solves block {}, hash {}", j.Height, hashHex) : std::string()));
    return {200, json{{"result", "share"}, {"block", block}}};
}

// The verdict on the share of `j` with `nonce` once it is hashed (nothing: no memory to
// hash it). Takes the lock.
reply judgeShare(nodeState& node, job& j, std::uint64_t nonce, const std::optional<twfast::Digest>& hash) {
    std::lock_guard lock(node.Mu);
    workerStats* w = workerOfNonce(node, nonce);
    if (!hash) {
        node.Log(fmt::format("cannot judge the share from {}: no memory for a VM or dataset | job {} | nonce {}",
                             workerLabel(w), j.ID, nonce));
        return {503, json{{"error", "node out of memory, share not judged"}}};
    }
    if (!twfast::MeetsTarget(*hash, node.ShareTarget)) {
        countRejection(node, w, &workerStats::Invalid);
        node.Log(fmt::format("share rejected from {}: hash above target | job {} | epoch {} | height {} | nonce {} | "
                             "hash {}",
                             workerLabel(w), j.ID, j.Epoch, j.Height, nonce, encodeHex(*hash)));
        return {200, json{{"error", "hash above target"}}};
    }
    if (!j.Accepted.insert(nonce).second) {  // the same nonce was judged meanwhile
        countRejection(node, w, &workerStats::Duplicate);
        node.Log(fmt::format("duplicate share from {}: job {} | nonce {}", workerLabel(w), j.ID, nonce));
        return {200, json{{"result", "duplicate"}}};
    }
    return acceptShare(node, w, j, nonce, *hash);
}

}  // namespace

reply submitWork(nodeState& node, std::string_view body, clock::time_point now) {
    const submission s = readSubmission(node, body);
    if (s.Refused) return *s.Refused;
    claim c = claimJob(node, s, now);
    if (c.Refused) return *c.Refused;
    twfast::SetNonce(c.Header, s.Nonce);
    const std::optional<twfast::Digest> hash = node.Hash(c.Job->Seed, c.Header, c.Job->Height);
    return judgeShare(node, *c.Job, s.Nonce, hash);
}

reply heartbeat(nodeState& node, std::string_view body, clock::time_point now) {
    static constexpr std::string_view what = "POST /heartbeat";
    json in = json::parse(body, nullptr, false);
    if (!in.is_object()) return badRequest(node, what, "body is not a JSON object");
    auto addr = in.find("addr");
    auto rate = in.find("hashrate");
    auto worker = in.find("worker");
    if (addr == in.end() || !addr->is_string()) return badRequest(node, what, "\"addr\" must be a string");
    if (worker == in.end() || !worker->is_string()) return badRequest(node, what, "\"worker\" must be a string");
    if (rate == in.end() || !rate->is_number() || !std::isfinite(rate->get<double>()) || rate->get<double>() < 0)
        return badRequest(node, what, "\"hashrate\" must be a number, 0 or more");
    if (auto reason = badName(worker->get_ref<const std::string&>(), addr->get_ref<const std::string&>()))
        return badRequest(node, what, std::move(*reason));

    std::lock_guard lock(node.Mu);
    workerStats* w = registerWorker(node, worker->get<std::string>(), addr->get<std::string>(), now);
    if (w == nullptr) return {503, json{{"error", "too many worker names"}}};
    w->Reported = rate->get<double>();
    return {200, json{{"result", "ok"}}};
}

namespace {

// "heartbeats report 12.5 H/s", or "no heartbeat".
std::string heartbeatText(std::optional<double> rate) {
    return rate ? fmt::format("heartbeats report {:.1f} H/s", *rate) : std::string("no heartbeat");
}

// The first line of a summary over `elapsed` seconds: the totals of `workers` and of the
// forgotten ones. Called under the lock.
std::string totalsLine(const nodeState& node, std::span<const workerStats* const> workers, double elapsed) {
    std::uint64_t accepted = node.Retired.Accepted, rejected = node.Unattributed + node.Retired.Rejected,
                  fresh = node.Retired.SinceSummary;
    double reported = 0;
    bool anyReport = false;
    for (const workerStats* w : workers) {
        accepted += w->Accepted;
        rejected += w->Stale + w->Duplicate + w->Invalid;
        fresh += w->Accepted - w->AcceptedAtSummary;
        if (w->Reported) {
            reported += *w->Reported;
            anyReport = true;
        }
    }
    return fmt::format("summary over {:.1f}s: workers {} | accepted {} (blocks {}) | rejected {} | "
                       "shares imply {:.1f} H/s | {}",
                       elapsed, workers.size(), accepted, node.BlocksFound, rejected,
                       static_cast<double>(fresh) * static_cast<double>(node.Config.Difficulty) / elapsed,
                       heartbeatText(anyReport ? std::optional(reported) : std::nullopt));
}

// Puts the workers a summary lists first in `workers`, by name, and returns how many they
// are. Past summaryWorkers, only the busiest are listed: most shares in this interval,
// then most shares in all.
std::size_t listedFirst(std::vector<const workerStats*>& workers) {
    const std::size_t shown = std::min(workers.size(), summaryWorkers);
    if (shown < workers.size()) {
        std::partial_sort(workers.begin(), workers.begin() + static_cast<std::ptrdiff_t>(shown), workers.end(),
                          [](const auto* a, const auto* b) {
                              const std::uint64_t fa = a->Accepted - a->AcceptedAtSummary;
                              const std::uint64_t fb = b->Accepted - b->AcceptedAtSummary;
                              if (fa != fb) return fa > fb;
                              if (a->Accepted != b->Accepted) return a->Accepted > b->Accepted;
                              return a->Name < b->Name;
                          });
    }
    std::sort(workers.begin(), workers.begin() + static_cast<std::ptrdiff_t>(shown),
              [](const auto* a, const auto* b) { return a->Name < b->Name; });
    return shown;
}

// A listed worker's line of a summary over `elapsed` seconds.
std::string workerLine(const workerStats& w, double difficulty, double elapsed) {
    return fmt::format("  worker {}: accepted {} (blocks {}) | rejected {} (stale {}, duplicate {}, invalid {}) "
                       "| shares imply {:.1f} H/s | {}",
                       quoteText(w.Name), w.Accepted, w.Blocks, w.Stale + w.Duplicate + w.Invalid, w.Stale, w.Duplicate,
                       w.Invalid, static_cast<double>(w.Accepted - w.AcceptedAtSummary) * difficulty / elapsed,
                       heartbeatText(w.Reported));
}

// The last lines of a summary that lists `shown` of `workers` workers: those not listed,
// the rejections no worker is known for, the counts of floods that have ended (whose
// windows start again) and the workers forgotten. Called under the lock.
void closingLines(nodeState& node, std::size_t shown, std::size_t workers, clock::time_point now,
                  std::vector<std::string>& lines) {
    if (shown < workers) lines.push_back(fmt::format("  {} more workers not listed", workers - shown));
    if (node.Unattributed != 0)
        lines.push_back(fmt::format("  rejected submissions from unknown rigs: {}", node.Unattributed));
    // A flood that has ended still gets its count told.
    for (auto [cap, what] : {std::pair{&node.NewWorkers, newWorkersWhat}, std::pair{&node.Unknown, unknownWhat}}) {
        if (cap->Dropped != 0 && now - cap->WindowStart >= capWindow) {
            lines.push_back(fmt::format("  {} more {} were not logged", cap->Dropped, what));
            *cap = logCap{now, 0, 0};
        }
    }
    if (node.Retired.Expired != 0)
        lines.push_back(fmt::format("  workers forgotten after being idle: {}", node.Retired.Expired));
}

// Starts the next summary's interval at `now`. Called under the lock.
void startInterval(nodeState& node, clock::time_point now) {
    for (auto& [name, w] : node.Workers) w.AcceptedAtSummary = w.Accepted;
    node.Retired.SinceSummary = 0;
    node.Retired.Expired = 0;
    node.LastSummary = now;
}

}  // namespace

void logSummary(nodeState& node, clock::time_point now) {
    std::vector<std::string> lines;  // logged once the lock is released
    {
        std::lock_guard lock(node.Mu);
        expireWorkers(node, now);
        const double elapsed = std::max(seconds(now - node.LastSummary), 1e-3);
        std::vector<const workerStats*> sorted;
        sorted.reserve(node.Workers.size());
        for (const auto& [name, w] : node.Workers) sorted.push_back(&w);
        lines.push_back(totalsLine(node, sorted, elapsed));
        const std::size_t shown = listedFirst(sorted);
        for (std::size_t i = 0; i < shown; ++i)
            lines.push_back(workerLine(*sorted[i], static_cast<double>(node.Config.Difficulty), elapsed));
        closingLines(node, shown, sorted.size(), now, lines);
        startInterval(node, now);
    }
    for (const std::string& line : lines) node.Log(line);
}

void logUnknownRequest(nodeState& node, std::string_view method, std::string_view path, clock::time_point now) {
    auto shown = [](std::string_view text, std::size_t limit) {
        if (text.size() <= limit) return quoteText(text);
        return fmt::format("{}... ({} bytes)", quoteText(text.substr(0, limit)), text.size());
    };
    std::vector<std::string> lines;  // logged once the lock is released
    {
        std::lock_guard lock(node.Mu);
        if (admitLine(node.Unknown, now, unknownWhat, lines))
            lines.push_back(
                fmt::format("request for an unknown path: {} {}", shown(method, 16), shown(path, shownPathBytes)));
    }
    for (const std::string& line : lines) node.Log(line);
}

namespace {

struct vmSlot {
    std::vector<std::uint8_t> Seed;
    std::mutex Mu;  // one hash at a time on this VM
    std::unique_ptr<twfast::VM> VM;
};

struct vmCache {
    std::mutex Mu;
    std::list<std::shared_ptr<vmSlot>> Slots;  // most recently used first
    std::size_t Capacity = 4;
};

std::optional<twfast::Digest> hashWithCache(vmCache& cache, const std::vector<std::uint8_t>& seed,
                                            std::span<const std::uint8_t> header, std::uint64_t height) {
    std::shared_ptr<vmSlot> slot;
    {
        std::lock_guard lock(cache.Mu);
        auto it = std::find_if(cache.Slots.begin(), cache.Slots.end(), [&](const auto& s) { return s->Seed == seed; });
        if (it != cache.Slots.end()) {
            slot = *it;
            cache.Slots.erase(it);
        } else {
            slot = std::make_shared<vmSlot>();
            slot->Seed = seed;
        }
        cache.Slots.push_front(slot);
        while (cache.Slots.size() > cache.Capacity) cache.Slots.pop_back();  // a slot in use lives on with its user
    }
    std::lock_guard lock(slot->Mu);
    if (!slot->VM) {
        slot->VM = twfast::NewVM(twfast::DeriveParams(slot->Seed));
        if (!slot->VM) return std::nullopt;
    }
    twfast::Digest d = slot->VM->Hash(header, height);
    if (d == twfast::FailedDigest) return std::nullopt;  // no memory for the dataset; the next call tries again
    return d;
}

}  // namespace

hashFn engineHasher(std::size_t seedsKept) {
    auto cache = std::make_shared<vmCache>();
    cache->Capacity = std::max<std::size_t>(seedsKept, 1);
    return [cache](const std::vector<std::uint8_t>& seed, std::span<const std::uint8_t> header, std::uint64_t height) {
        return hashWithCache(*cache, seed, header, height);
    };
}

}  // namespace qel::devnode
