// The node's jobs and its judging of submissions, driven through the library with a
// made-up clock and (mostly) a hash function whose digest the test picks through the nonce.
#include "tools/qel-devnode/devnode.h"

#include "common/hex.h"
#include "threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qel::devnode;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;

// The low byte of a nonce picks the digest the fake hash returns. With difficulty 2 the
// share target is 7fff...ff, with block difficulty 4 the block target is 3fff...ff.
enum : std::uint64_t { blockHash = 0, shareHash = 1, atTarget = 2, aboveTarget = 3, atBlockTarget = 4 };

// Chooses the fake digest from the nonce's low byte alone, ignoring the extranonce and counter
// above it. Any byte without its own case, including blockHash, gives an all-zero digest, which
// meets every target and so counts as both a share and a block. A 0x50 leading byte is below the
// share target's 7f but above the block target's 3f, so it is a share and not a block. A 0x80
// leading byte exceeds the share target.
twfast::Digest digestFor(std::uint64_t nonce) {
    twfast::Digest d{};
    switch (nonce & 0xff) {
        case shareHash: d[0] = 0x50; break;
        case atTarget: d = targetForDifficulty(2); break;
        case aboveTarget: d[0] = 0x80; break;
        case atBlockTarget: d = targetForDifficulty(4); break;
        default: break;  // all zero
    }
    return d;
}

// One record per call of the fake hash, so tests can check exactly which seed, header bytes and
// height the node hashed.
struct hashCall {
    std::vector<std::uint8_t> Seed;
    std::vector<std::uint8_t> Header;
    std::uint64_t Height = 0;
};

// Builds a node with a fake or given hash and a log sink that fill Calls and Logs. Mu guards both
// because submissions may hash and log on several threads at once.
struct harness {
    std::mutex Mu;
    std::vector<hashCall> Calls;
    std::vector<std::string> Logs;
    clock::time_point T0 = clock::time_point{} + 1000s;
    // Read on every hash call, so a test can set it after construction to keep concurrent
    // submissions inside the hash together.
    std::chrono::milliseconds HashDelay{0};
    // Declared last so it is destroyed first, while Mu, Calls and Logs, which the hash and log
    // lambdas reach through this, still exist.
    std::unique_ptr<nodeState> Node;

    explicit harness(const nodeConfig& cfg, hashFn hash = nullptr) {
        if (!hash) {
            // The default fake hash, used only when the caller passes no hash function.
            hash = [this](const std::vector<std::uint8_t>& seed, std::span<const std::uint8_t> header,
                          std::uint64_t height) -> std::optional<twfast::Digest> {
                // Sleeps before taking the lock so that two submissions can be hashing at the same
                // moment rather than one after the other.
                std::this_thread::sleep_for(HashDelay);
                std::uint64_t nonce = 0;
                for (int k = 7; k >= 0; --k) nonce = (nonce << 8) | header[twfast::NonceOffset + k];
                std::lock_guard lock(Mu);
                Calls.push_back({seed, {header.begin(), header.end()}, height});
                return digestFor(nonce);
            };
        }
        Node = makeNode(
            cfg, std::move(hash),
            [this](std::string_view line) {
                std::lock_guard lock(Mu);
                Logs.emplace_back(line);
            },
            T0, 42);
    }

    // Every fetch uses the same address and time T0, so workers register at T0 whatever newJob
    // calls came before.
    json work(const std::string& worker) { return getWork(*Node, worker, "qel1" + std::string(40, 'a'), T0).Body; }

    reply submit(const std::string& id, std::uint64_t nonce, clock::time_point at) {
        // The nonce goes out as a decimal string, because a numeric nonce is refused as malformed
        // (see the bodies test).
        return submitWork(*Node, json{{"id", id}, {"nonce", std::to_string(nonce)}}.dump(), at);
    }

    // Returns an empty string when nothing has been logged, so HasSubstr checks fail instead of
    // crashing.
    std::string lastLog() {
        std::lock_guard lock(Mu);
        return Logs.empty() ? "" : Logs.back();
    }
};

// Share target at difficulty 2 and block target at difficulty 4, a 5 s grace for the 2 most
// recently replaced jobs, a new seed every 2 jobs, and heights starting at 239 and rising by 1 per
// job.
nodeConfig poolConfig() {
    nodeConfig cfg;
    cfg.Difficulty = 2;
    cfg.BlockDifficulty = 4;
    cfg.Grace = 5s;
    cfg.KeepJobs = 2;
    cfg.SeedEvery = 2;
    cfg.Height = 239;
    cfg.HeightStep = 1;
    return cfg;
}

// Puts the extranonce in the top 16 bits, the counter in bits 8 to 47, and the digest kind in the
// low byte. For example, nonceOf(3, 1, shareHash) is 0x0003000000000101. A counter wider than 40
// bits would run into the extranonce bits.
std::uint64_t nonceOf(std::uint64_t extranonce, std::uint64_t ctr, std::uint64_t kind) {
    return (extranonce << 48) | (ctr << 8) | kind;
}

// Reads pairs of hex digits, ignores a trailing odd digit, and throws through stoi on a pair that
// is not hex.
std::vector<std::uint8_t> unhex(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// The prefix followed by hex digits f up to 64 digits.
std::string padF(std::string prefix) {
    prefix.append(64 - prefix.size(), 'f');
    return prefix;
}

TEST(Target, IsAllOnesDividedByTheDifficulty) {
    struct Case {
        std::uint64_t Difficulty;
        std::string Hex;
    };
    const Case cases[] = {
        {0, std::string(64, 'f')},  // 0 counts as 1
        {1, std::string(64, 'f')},
        {2, padF("7")},
        {3, std::string(64, '5')},
        {16, padF("0")},
        {256, padF("00")},
        {1000, "004189374bc6a7ef9db22d0e5604189374bc6a7ef9db22d0e5604189374bc6a7"},
        {UINT64_MAX, "0000000000000001000000000000000100000000000000010000000000000001"},
    };
    // Streams the difficulty on failure so the failing case can be identified.
    for (const auto& c : cases) EXPECT_EQ(qel::encodeHex(targetForDifficulty(c.Difficulty)), c.Hex) << c.Difficulty;
}

TEST(Jobs, GetworkHandsOutTheJobWithAnExtranoncePerWorkerName) {
    harness h(poolConfig());
    json a = h.work("rigA");
    json none = h.work("");
    json b = h.work("rigB");
    json again = h.work("rigA");

    for (const json& w : {a, none, b}) {
        ASSERT_TRUE(w.is_object());
        // Exactly seven fields, so any field added to a getwork reply makes this test fail.
        EXPECT_EQ(w.size(), 7u) << w;
        EXPECT_TRUE(w["id"].is_string());
        EXPECT_EQ(w["header"].get<std::string>().size(), 2 * twfast::HeaderLen);
        EXPECT_EQ(w["target"], qel::encodeHex(targetForDifficulty(2)));
        EXPECT_EQ(w["seed"].get<std::string>().size(), 64u);
        EXPECT_TRUE(w["epoch"].is_number_unsigned());
        EXPECT_EQ(w["height"], 239u);
        EXPECT_TRUE(w["extranonce"].is_number_unsigned());
    }
    // Compares only the low 16 bits because nonceOf shifts the extranonce into the top 16 bits of
    // a nonce. Three distinct values there mean three separate nonce spaces.
    std::set<std::uint64_t> low16;
    for (const json& w : {a, none, b}) low16.insert(w["extranonce"].get<std::uint64_t>() & 0xffff);
    EXPECT_EQ(low16.size(), 3u) << "every worker name, the empty one included, gets its own nonce space";
    // Fetching again under the same name returns the same extranonce, not a new one.
    EXPECT_EQ(again["extranonce"], a["extranonce"]);
}

TEST(Jobs, NewJobsCarryFreshIdsAndHeadersAndANewSeedEveryFewJobs) {
    harness h(poolConfig());  // a seed lasts 2 jobs, the height grows by 1 per job
    std::vector<json> jobs{h.work("rig")};
    for (int i = 1; i < 5; ++i) {
        newJob(*h.Node, h.T0 + std::chrono::seconds(i));
        jobs.push_back(h.work("rig"));
    }
    std::set<std::string> ids, headers;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        ids.insert(jobs[i]["id"]);
        headers.insert(jobs[i]["header"]);
        // With SeedEvery 2, jobs 0 and 1 are in epoch 1, jobs 2 and 3 in epoch 2, and job 4 in
        // epoch 3.
        EXPECT_EQ(jobs[i]["epoch"], 1 + i / 2) << i;
        EXPECT_EQ(jobs[i]["height"], 239 + i) << i;
        // An odd-numbered job shares its predecessor's seed, and every later even-numbered job
        // starts a new one.
        if (i % 2 == 1) {
            EXPECT_EQ(jobs[i]["seed"], jobs[i - 1]["seed"]) << i;
        } else if (i > 0) {
            EXPECT_NE(jobs[i]["seed"], jobs[i - 1]["seed"]) << i;
        }
    }
    EXPECT_EQ(ids.size(), jobs.size());
    EXPECT_EQ(headers.size(), jobs.size());
}

TEST(Judging, PoolVerdicts) {
    harness h(poolConfig());  // grace 5 s for the last 2 replaced jobs
    json old = h.work("rig");
    // "late" fetches only the first job, so its extranonce is not tied to the current job.
    h.work("late");  // registered on the first job only
    newJob(*h.Node, h.T0 + 1s);
    json cur = h.work("rig");
    const std::uint64_t e = cur["extranonce"];
    // Taken as one past the newest extranonce handed out, so the test expects no worker to own it.
    const std::uint64_t neverHanded = h.work("other")["extranonce"].get<std::uint64_t>() + 1;
    const std::uint64_t firstJobOnly = old["extranonce"].get<std::uint64_t>() + 1;  // "late"
    const std::string oldID = old["id"], curID = cur["id"];
    // After the replacement at T0 + 1s, so the first job counts as replaced for the cases that use
    // soon.
    const auto soon = h.T0 + 2s;

    struct Case {
        const char* What;
        std::string Id;
        std::uint64_t Nonce;
        clock::time_point At;
        json Want;
        const char* Logged;
    };
    // clang-format off
    const Case cases[] = {
        {"share", curID, nonceOf(e, 1, shareHash), soon, {{"result", "share"}, {"block", false}}, "share accepted"},
        {"block", curID, nonceOf(e, 2, blockHash), soon, {{"result", "share"}, {"block", true}}, "solves block 240"},
        {"hash equal to the target", curID, nonceOf(e, 3, atTarget), soon, {{"result", "share"}, {"block", false}},
         "share accepted"},
        {"hash equal to the block target", curID, nonceOf(e, 4, atBlockTarget), soon,
         {{"result", "share"}, {"block", true}}, "solves block"},
        {"hash above the target", curID, nonceOf(e, 5, aboveTarget), soon, {{"error", "hash above target"}},
         "hash above target"},
        {"duplicate", curID, nonceOf(e, 1, shareHash), soon, {{"result", "duplicate"}}, "duplicate share"},
        {"resubmitting a rejected nonce is judged again", curID, nonceOf(e, 5, aboveTarget), soon,
         {{"error", "hash above target"}}, "hash above target"},
        {"extranonce bits never handed out", curID, nonceOf(neverHanded, 6, shareHash), soon,
         {{"error", "nonce does not carry the extranonce handed out with this job"}}, "no extranonce handed out"},
        {"extranonce of a rig that did not fetch this job", curID, nonceOf(firstJobOnly, 6, shareHash), soon,
         {{"error", "nonce does not carry the extranonce handed out with this job"}}, "no extranonce handed out"},
        {"unknown job", "no-such-job", nonceOf(e, 7, shareHash), soon, {{"error", "unknown job"}}, "unknown job"},
        {"replaced job within the grace", oldID, nonceOf(e, 8, shareHash), h.T0 + 1s + 5s,
         {{"result", "share"}, {"block", false}}, "share accepted"},
        {"same nonce on another job is no duplicate", oldID, nonceOf(e, 1, shareHash), h.T0 + 1s + 5s,
         {{"result", "share"}, {"block", false}}, "share accepted"},
        {"replaced job after the grace", oldID, nonceOf(e, 9, shareHash), h.T0 + 1s + 5s + 1ms,
         {{"result", "stale"}}, "stale share"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The cases run in order against a single node. The duplicate case relies on the first
        // case's accepted nonce, and the resubmission case shows that a rejected nonce leaves no
        // record. The grace cases show the limit is inclusive: a replacement at T0 + 1s with a 5 s
        // grace still accepts at T0 + 6s but returns stale 1 ms later.
        reply r = h.submit(c.Id, c.Nonce, c.At);
        EXPECT_EQ(r.Status, 200) << c.What;
        EXPECT_EQ(r.Body, c.Want) << c.What;
        // Checks the line this submission just logged, not any earlier line.
        EXPECT_THAT(h.lastLog(), HasSubstr(c.Logged)) << c.What;
    }
}

TEST(Judging, OnlyTheLastFewReplacedJobsEnjoyTheGrace) {
    harness h(poolConfig());  // KeepJobs 2
    std::vector<json> jobs{h.work("rig")};
    for (int i = 1; i <= 3; ++i) {
        newJob(*h.Node, h.T0 + std::chrono::milliseconds(i));
        jobs.push_back(h.work("rig"));
    }
    // One extranonce serves every job because the same worker name keeps its extranonce.
    const std::uint64_t e = jobs[0]["extranonce"];
    const auto at = h.T0 + 10ms;  // well within the grace for all of them
    // With KeepJobs 2, only jobs[1] and jobs[2] remain as replaced jobs beside the current
    // jobs[3]. jobs[0] is stale although it is well inside the 5 s grace.
    EXPECT_EQ(h.submit(jobs[0]["id"], nonceOf(e, 1, shareHash), at).Body, (json{{"result", "stale"}}));
    // The same nonce is accepted on each job, because duplicates are tracked per job.
    EXPECT_EQ(h.submit(jobs[1]["id"], nonceOf(e, 1, shareHash), at).Body["result"], "share");
    EXPECT_EQ(h.submit(jobs[2]["id"], nonceOf(e, 1, shareHash), at).Body["result"], "share");
    EXPECT_EQ(h.submit(jobs[3]["id"], nonceOf(e, 1, shareHash), at).Body["result"], "share");
}

TEST(Judging, HashesTheJobHeaderWithTheNonceInItsLastEightBytes) {
    harness h(poolConfig());
    newJob(*h.Node, h.T0 + 1s);  // height 240
    json w = h.work("rig");
    // The counter has five distinct bytes, so a nonce written in the wrong byte order would show
    // up in the compared header.
    const std::uint64_t nonce = nonceOf(w["extranonce"], 0x0102030405, shareHash);
    ASSERT_EQ(h.submit(w["id"], nonce, h.T0 + 1s).Body["result"], "share");

    ASSERT_EQ(h.Calls.size(), 1u);
    std::vector<std::uint8_t> want = unhex(w["header"]);
    // Builds the expected header as the job header with the nonce written low byte first at
    // NonceOffset.
    for (std::size_t k = 0; k < 8; ++k) want[twfast::NonceOffset + k] = static_cast<std::uint8_t>(nonce >> (8 * k));
    EXPECT_EQ(h.Calls[0].Header, want);
    EXPECT_EQ(h.Calls[0].Seed, unhex(w["seed"]));
    // 240, because the newJob call above advanced the height by one step from 239.
    EXPECT_EQ(h.Calls[0].Height, 240u);
}

TEST(Judging, SoloAnswersBlocksWithTheirHash) {
    nodeConfig cfg = poolConfig();
    cfg.Solo = true;
    harness h(cfg);
    json w = h.work("rig");
    const std::uint64_t e = w["extranonce"];
    EXPECT_EQ(h.submit(w["id"], nonceOf(e, 1, shareHash), h.T0).Body,
              (json{{"result", "block"}, {"hash", "50" + std::string(62, '0')}}));
    // 239 is the height of the first job, the only one here.
    EXPECT_THAT(h.lastLog(), HasSubstr("block 239 accepted"));
    EXPECT_EQ(h.submit(w["id"], nonceOf(e, 1, shareHash), h.T0).Body, (json{{"result", "duplicate"}}));
    EXPECT_EQ(h.submit(w["id"], nonceOf(e, 2, aboveTarget), h.T0).Body, (json{{"error", "hash above target"}}));
}

TEST(Judging, MalformedSubmissionsAre400WithAReason) {
    harness h(poolConfig());
    const std::string id = h.work("rig")["id"];
    const std::string bodies[] = {
        "",
        "not json",
        "null",
        "[1,2]",
        "\"text\"",
        "{\"id\":\"" + id + "\"}",
        "{\"nonce\":\"1\"}",
        "{\"id\":7,\"nonce\":\"1\"}",
        "{\"id\":\"" + id + "\",\"nonce\":1}",
        "{\"id\":\"" + id + "\",\"nonce\":\"\"}",
        "{\"id\":\"" + id + "\",\"nonce\":\"-1\"}",
        "{\"id\":\"" + id + "\",\"nonce\":\"+1\"}",
        "{\"id\":\"" + id + "\",\"nonce\":\"0x10\"}",
        "{\"id\":\"" + id + "\",\"nonce\":\"12 \"}",
        "{\"id\":\"" + id + "\",\"nonce\":\"18446744073709551616\"}",
        "{\"id\":\"" + id + "\",\"nonce\":\"\xff\xfe\"}",
    };
    for (const auto& body : bodies) {
        // Every malformed body, from empty text to 2^64 and bytes that are not UTF-8, must get a
        // 400 with an error string.
        reply r = submitWork(*h.Node, body, h.T0);
        EXPECT_EQ(r.Status, 400) << body;
        EXPECT_TRUE(r.Body.contains("error") && r.Body["error"].is_string()) << body;
    }
    // No call reached the hash, so each of these was turned away before hashing.
    EXPECT_TRUE(h.Calls.empty());
    // The largest nonce is well-formed (and here names no worker).
    EXPECT_EQ(submitWork(*h.Node, "{\"id\":\"" + id + "\",\"nonce\":\"18446744073709551615\"}", h.T0).Status, 200);
}

THREADED_TEST(Judging, TheSameNonceSubmittedTwiceAtOnceIsAcceptedOnce) {
    harness h(poolConfig());
    // Keeps both submissions inside the hash at once, so exactly one must be counted as a share
    // and the other as a duplicate.
    h.HashDelay = 20ms;  // both submissions are hashing at the same time
    json w = h.work("rig");
    const std::uint64_t nonce = nonceOf(w["extranonce"], 1, shareHash);
    reply r1, r2;
    // Releases both threads together so neither submission finishes before the other begins.
    std::barrier sync(2);
    std::thread t1([&] {
        sync.arrive_and_wait();
        r1 = h.submit(w["id"], nonce, h.T0);
    });
    std::thread t2([&] {
        sync.arrive_and_wait();
        r2 = h.submit(w["id"], nonce, h.T0);
    });
    t1.join();
    t2.join();
    // Error replies have no "result" field and become "", which would fail the comparison.
    std::multiset<std::string> results{r1.Body.value("result", ""), r2.Body.value("result", "")};
    EXPECT_EQ(results, (std::multiset<std::string>{"duplicate", "share"}));
}

TEST(Summary, CountsPerWorkerAndSetsImpliedBesideReportedHashRates) {
    harness h(poolConfig());  // difficulty 2
    json w = h.work("rig");
    const std::uint64_t e = w["extranonce"];
    // Three shares accepted. The above-target nonce and the repeated nonce make the two
    // rejections, one invalid and one duplicate.
    for (std::uint64_t i = 1; i <= 3; ++i) h.submit(w["id"], nonceOf(e, i, shareHash), h.T0);
    h.submit(w["id"], nonceOf(e, 9, aboveTarget), h.T0);
    h.submit(w["id"], nonceOf(e, 1, shareHash), h.T0);  // duplicate
    EXPECT_EQ(heartbeat(*h.Node, R"({"addr":"qel1x","hashrate":12.5,"worker":"rig"})", h.T0).Body,
              (json{{"result", "ok"}}));
    // The refused heartbeat leaves the reported rate at 12.5.
    EXPECT_EQ(heartbeat(*h.Node, R"({"addr":"qel1x","hashrate":"fast","worker":"rig"})", h.T0).Status, 400);

    h.Logs.clear();
    // 3 shares × difficulty 2 / 6 s = 1.0 H/s.
    logSummary(*h.Node, h.T0 + 6s);  // 3 shares x difficulty 2 over 6 s
    ASSERT_EQ(h.Logs.size(), 2u);
    EXPECT_THAT(h.Logs[0], HasSubstr("accepted 3"));
    EXPECT_THAT(h.Logs[0], HasSubstr("rejected 2"));
    EXPECT_THAT(h.Logs[0], HasSubstr("shares imply 1.0 H/s"));
    EXPECT_THAT(h.Logs[0], HasSubstr("heartbeats report 12.5 H/s"));
    EXPECT_THAT(h.Logs[1], HasSubstr("worker \"rig\": accepted 3"));
    EXPECT_THAT(h.Logs[1], HasSubstr("rejected 2 (stale 0, duplicate 1, invalid 1)"));
    EXPECT_THAT(h.Logs[1], HasSubstr("shares imply 1.0 H/s"));
    EXPECT_THAT(h.Logs[1], HasSubstr("heartbeats report 12.5 H/s"));

    h.Logs.clear();
    // The implied rate covers only the interval since the previous summary, so six seconds with no
    // shares give 0.0.
    logSummary(*h.Node, h.T0 + 12s);  // no new shares in this interval
    // The worker line, the second of the summary lines.
    EXPECT_THAT(h.Logs.at(1), HasSubstr("shares imply 0.0 H/s"));
}

// With the real engine: the node's verdict rests on the very digest a miner computes.
TEST(EngineJudging, SoloBlockHashIsTheTidewarpDigestOfTheHeaderWithTheNonce) {
    for (std::uint64_t height : {239u, 240u}) {
        nodeConfig cfg = poolConfig();
        cfg.Solo = true;
        // At difficulty 1 the target is all ones, so the submission is a block whatever the real
        // digest is.
        cfg.Difficulty = 1;  // every hash meets the target
        cfg.Height = height;
        harness h(cfg, engineHasher());
        json w = h.work("rig");
        // Counter 12345 sits in the bits below the extranonce, the same layout nonceOf uses.
        const std::uint64_t nonce = (w["extranonce"].get<std::uint64_t>() << 48) | 12345;
        reply r = h.submit(w["id"], nonce, h.T0);
        ASSERT_EQ(r.Body["result"], "block") << r.Body;

        std::vector<std::uint8_t> header = unhex(w["header"]);
        for (std::size_t k = 0; k < 8; ++k)
            header[twfast::NonceOffset + k] = static_cast<std::uint8_t>(nonce >> (8 * k));
        // Recomputes the digest independently, from parameters derived from the job's seed, to
        // compare with the node's answer.
        auto vm = twfast::NewVM(twfast::DeriveParams(unhex(w["seed"])));
        ASSERT_TRUE(vm);
        EXPECT_EQ(r.Body["hash"], qel::encodeHex(vm->Hash(header, height))) << "height " << height;
    }
}

TEST(EngineJudging, AHashAboveAHugeDifficultyIsRejected) {
    nodeConfig cfg = poolConfig();
    // The target for UINT64_MAX is far smaller than anything a real digest from a single nonce is
    // expected to reach.
    cfg.Difficulty = UINT64_MAX;  // a share once in 2^64 hashes
    cfg.Height = 100;
    harness h(cfg, engineHasher());
    json w = h.work("rig");
    reply r = h.submit(w["id"], (w["extranonce"].get<std::uint64_t>() << 48) | 1, h.T0);
    EXPECT_EQ(r.Body, (json{{"error", "hash above target"}}));
}

}  // namespace
