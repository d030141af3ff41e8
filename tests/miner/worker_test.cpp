#include "miner/worker.h"
#include "sanitizers.h"

#include "alloc_fault.h"
#include "common/hex.h"
#include "miner/node.h"
#include "miner/state.h"
#include "miner/stop.h"
#include "miner/width.h"
#include "test_server.h"
#include "threads.h"
#include "twfast/tidewarp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A 124-byte header with recognisable bytes; the last 8 are overwritten by each nonce.
std::string headerHex() {
    std::string h;
    for (int i = 0; i < 124; ++i) h += fmt::format("{:02x}", (i * 37 + 11) & 0xFF);
    return h;
}

std::shared_ptr<qel::work> makeWork(std::string id, std::string target, std::uint64_t extranonce) {
    auto w = std::make_shared<qel::work>();
    w->ID = std::move(id);
    w->Header = headerHex();
    w->Target = std::move(target);
    w->Seed = "c0ffee";
    w->Height = 100;
    w->Epoch = 7;
    w->Extranonce = extranonce;
    return w;
}

std::string workJSON(const qel::work& w) {
    return nlohmann::json{{"id", w.ID},       {"header", w.Header}, {"target", w.Target},        {"seed", w.Seed},
                          {"epoch", w.Epoch}, {"height", w.Height}, {"extranonce", w.Extranonce}}
        .dump();
}

// What the node saw, in order of arrival.
struct nodeLog {
    std::mutex Mu;
    std::vector<std::string> Events;  // "getwork" or "submit"
    std::vector<nlohmann::json> Submissions;
    std::vector<std::string> ContentTypes;
    std::vector<std::uint64_t> HashesAtSubmit;  // hashCount as each submission arrived

    void add(std::string e) {
        std::lock_guard l(Mu);
        Events.push_back(std::move(e));
    }
    std::size_t submitted() {
        std::lock_guard l(Mu);
        return Submissions.size();
    }
    std::size_t arrived() {
        std::lock_guard l(Mu);
        return Events.size();
    }
};

// A node that serves one job and accepts every submission as a share.
struct miningNode {
    qel::minerState& Rig;
    nodeLog Seen;
    std::shared_ptr<qel::work> Job;
    std::vector<std::shared_ptr<qel::work>> InTurn;
    std::size_t Fetches = 0;
    qeltest::testServer Server;  // last, so that it stops before what its handlers use goes

    // The job served from now on (tests change it while workers fetch).
    void serve(std::shared_ptr<qel::work> w) {
        std::lock_guard l(Seen.Mu);
        Job = std::move(w);
    }
    // Jobs served in turn, one per fetch, from now on.
    void serveInTurn(std::vector<std::shared_ptr<qel::work>> jobs) {
        std::lock_guard l(Seen.Mu);
        InTurn = std::move(jobs);
    }
    std::shared_ptr<qel::work> serving() {
        std::lock_guard l(Seen.Mu);
        if (!InTurn.empty()) return InTurn[Fetches++ % InTurn.size()];
        return Job;
    }

    miningNode(qel::minerState& r, std::shared_ptr<qel::work> w) : Rig(r), Job(std::move(w)) {
        Server.Http.Get("/getwork", [this](const httplib::Request&, httplib::Response& res) {
            Seen.add("getwork");
            res.set_content(workJSON(*serving()), "application/json");
        });
        Server.Http.Post("/submitwork", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard l(Seen.Mu);
                Seen.Events.push_back("submit");
                Seen.Submissions.push_back(nlohmann::json::parse(req.body));
                Seen.ContentTypes.push_back(req.get_header_value("Content-Type"));
                // The submitting worker waits for this reply: its count is exact here.
                Seen.HashesAtSubmit.push_back(Rig.hashCount.load());
            }
            res.set_content(R"({"result":"share","block":false})", "application/json");
        });
        Server.start();
        Rig.nodeURL = Server.url();
        Rig.addr = "qel1" + std::string(40, 'a');
        Rig.worker = "rig";
    }
};

// Runs workers on threads of their own and stops them at the end of the test.
struct workers {
    qel::minerState& Rig;
    std::atomic<bool> Stop{false};
    std::vector<std::thread> Threads{};

    // `faults`: the worker's allocations are subject to the faults of alloc_fault.h.
    // `clock`: where the worker's nonce counter starts on a job it has not mined yet.
    void start(std::uint64_t id, bool faults = false, qel::nonceClock clock = qel::wallClockNanos) {
        Threads.emplace_back([this, id, faults, clock] {
            if (faults) qeltest::enrolInAllocationFaults();
            qel::mineUntil(Rig, id, Stop, clock);
        });
    }
    ~workers() {
        Stop.store(true);
        // A fresh record sends every worker back to read `current`, where it sees the flag.
        Rig.current.store(makeWork("stop", "", 0));
        for (auto& t : Threads) t.join();
    }
};

void resetState(qel::minerState& rig) {
    rig.current.store(nullptr);
    rig.hashCount.store(0);
    rig.shares.store(0);
    rig.blocks.store(0);
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

std::uint64_t nonceOf(const nlohmann::json& body) { return std::stoull(body.at("nonce").get<std::string>()); }

THREADED_TEST(Worker, SubmitsEveryQualifyingNonceWithItsLayoutThenFetches) {
    qel::minerState rig;
    resetState(rig);
    qeltest::logCapture log;
    // A target of about 1 in 4 hashes, so that the digests of the submitted nonces are
    // worth recomputing; the extranonce is wider than 16 bits on purpose.
    miningNode node(rig, makeWork("job-1", "3f" + std::string(62, 'f'), 0x12345));
    rig.current.store(node.Job);
    {
        workers ws{rig};
        ws.start(1);
        ws.start(256);  // only the low 8 bits of the worker number enter the nonce
        ASSERT_TRUE(waitFor([&] { return node.Seen.submitted() >= 6; }));
    }

    std::lock_guard l(node.Seen.Mu);
    std::set<std::uint64_t> workerBits;
    const auto p = twfast::DeriveParams(qel::decodeHexLenient("c0ffee"));
    auto vm = twfast::NewVM(p);
    std::array<std::uint8_t, 124> header{};
    ASSERT_TRUE(qel::decodeHexStrict(headerHex(), header));
    for (std::size_t i = 0; i < node.Seen.Submissions.size(); ++i) {
        const auto& body = node.Seen.Submissions[i];
        EXPECT_EQ(body.at("id"), "job-1");
        EXPECT_EQ(node.Seen.ContentTypes[i], "application/json");
        const std::uint64_t nonce = nonceOf(body);
        EXPECT_EQ(nonce >> 48, 0x2345u) << "the low 16 bits of the extranonce";
        workerBits.insert((nonce >> 40) & 0xFF);

        for (int k = 0; k < 8; ++k) header[116 + k] = static_cast<std::uint8_t>(nonce >> (8 * k));
        const twfast::Digest d = vm->Hash(header, 100);
        EXPECT_LE(d[0], 0x3f) << "submitted nonce " << nonce << " does not meet the target";
    }
    EXPECT_EQ(workerBits, (std::set<std::uint64_t>{0, 1}));

    // Every submission is followed by a getwork from the worker that made it.
    std::size_t submits = 0, fetches = 0;
    for (const auto& e : node.Seen.Events) (e == "submit" ? submits : fetches)++;
    EXPECT_GE(fetches + 2, submits);
    EXPECT_EQ(node.Seen.Events.back(), "getwork");
    EXPECT_GE(rig.shares.load(), 6u);
}

// The submissions a node received whose job ID starts with `prefix`.
std::size_t submittedFor(miningNode& node, const std::string& prefix) {
    std::lock_guard l(node.Seen.Mu);
    return static_cast<std::size_t>(
        std::count_if(node.Seen.Submissions.begin(), node.Seen.Submissions.end(),
                      [&](const nlohmann::json& b) { return b.at("id").get<std::string>().starts_with(prefix); }));
}

THREADED_TEST(Worker, EachSolutionGoesToTheNodeThatHandedOutItsJobAcrossAMoveToABackup) {
    qel::minerState rig;
    resetState(rig);
    qeltest::logCapture log;
    const std::string allOnes(64, 'f');
    miningNode backup(rig, makeWork("backup-1", allOnes, 2));
    miningNode main(rig, makeWork("main-1", allOnes, 1));
    rig.nodeURL = main.Server.url();
    rig.BackupURLs = {backup.Server.url()};
    rig.NodeInUse.store(0);

    ASSERT_EQ(qel::fetchWork(rig), std::nullopt);
    {
        workers ws{rig};
        ws.start(0);
        ASSERT_TRUE(waitFor([&] { return submittedFor(main, "main-1") >= 3; }));

        // The main node hands out no more work; solutions for its job still go to it until
        // the backup's job arrives.
        auto noWork = makeWork("none", allOnes, 1);
        noWork->Header.clear();
        main.serve(noWork);
        qel::workLoopFor(rig, 1ms, 6, 1h);
        ASSERT_EQ(rig.NodeInUse.load(), 1u);
        ASSERT_TRUE(waitFor([&] { return submittedFor(backup, "backup-1") >= 3; }));

        // Back on the main node at its first look.
        main.serve(makeWork("main-2", allOnes, 3));
        qel::workLoopFor(rig, 1ms, 1, 0ns);
        ASSERT_EQ(rig.NodeInUse.load(), 0u);
        ASSERT_TRUE(waitFor([&] { return submittedFor(main, "main-2") >= 3; }));
    }

    // Every solution reached the node whose job it solved, and none reached any node twice.
    EXPECT_EQ(submittedFor(backup, "main-"), 0u);
    EXPECT_EQ(submittedFor(main, "backup-"), 0u);
    std::set<std::pair<std::string, std::uint64_t>> seen;
    for (miningNode* node : {&main, &backup}) {
        std::lock_guard l(node->Seen.Mu);
        for (const auto& body : node->Seen.Submissions) {
            EXPECT_TRUE(seen.emplace(body.at("id").get<std::string>(), nonceOf(body)).second) << body.dump();
        }
    }
    // The move comes after 5 failed polls in a row, or sooner when the worker's own fetches
    // fail as well (5 of the last 8 exchanges).
    const std::string movedFrom = "node " + main.Server.url() + " failed ";
    const std::string movedTo = " - switching to backup " + backup.Server.url();
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.starts_with(movedFrom) && l.ends_with(movedTo); }),
              1)
        << log.text();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "back on the main node " + main.Server.url()), 1) << log.text();
}

THREADED_TEST(Worker, EveryHashQualifiesUnderAnAllOnesTarget) {
    qel::minerState rig;
    resetState(rig);
    qeltest::logCapture log;
    miningNode node(rig, makeWork("all", std::string(64, 'f'), 0));
    rig.current.store(node.Job);
    {
        workers ws{rig};
        ws.start(0);
        ASSERT_TRUE(waitFor([&] { return node.Seen.submitted() >= 4; }));
    }
    // hashCount counts every hash, and every hash was submitted.
    std::lock_guard l(node.Seen.Mu);
    EXPECT_LE(rig.hashCount.load(), node.Seen.Submissions.size() + 1);
    for (std::size_t i = 0; i + 1 < node.Seen.Events.size(); i += 2) {
        EXPECT_EQ(node.Seen.Events[i], "submit");
        EXPECT_EQ(node.Seen.Events[i + 1], "getwork");
    }
    // Consecutive nonces of one worker are counters seeded anew after each hit: all differ.
    std::set<std::uint64_t> nonces;
    for (const auto& b : node.Seen.Submissions) nonces.insert(nonceOf(b));
    EXPECT_EQ(nonces.size(), node.Seen.Submissions.size());
}

// Clocks that a worker may meet: one that stands still, and one that goes back and forth
// between two times a nanosecond apart, as a clock stepped back and forth would.
constexpr std::uint64_t frozenNanos = 1'797'328'180'000'000'000;
std::atomic<std::uint64_t> clockReads{0};
std::uint64_t frozenClock() { return frozenNanos; }
std::uint64_t swingingClock() { return frozenNanos + (clockReads.fetch_add(1) % 2); }

THREADED_TEST(Worker, AClockThatStandsStillOrSwingsNeverBringsANonceRound) {
    qel::minerState rig;
    const std::uint64_t base = std::uint64_t{5} << 48 | std::uint64_t{2} << 40;
    const std::uint64_t seeded = base | (frozenNanos & ((std::uint64_t{1} << 40) - 1));
    for (const auto& [name, clock] : {std::pair{"frozen", &frozenClock}, std::pair{"swinging", &swingingClock}}) {
        resetState(rig);
        qeltest::logCapture log;
        // Every hash qualifies: each one is submitted, then the worker fetches, gets the same
        // job back and starts over on it; so every nonce it hashes reaches the node.
        miningNode node(rig, makeWork("job-1", std::string(64, 'f'), 5));
        rig.current.store(node.Job);
        workers ws{rig};
        ws.start(2, false, clock);
        ASSERT_TRUE(waitFor([&] { return node.Seen.submitted() >= 12; })) << name;
        // A new job, which the worker's next fetch brings, starts from the clock again.
        node.serve(makeWork("job-2", std::string(64, 'f'), 5));
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard l(node.Seen.Mu);
            return !node.Seen.Submissions.empty() && node.Seen.Submissions.back().at("id") == "job-2" &&
                   std::count_if(node.Seen.Submissions.begin(), node.Seen.Submissions.end(),
                                 [](const auto& b) { return b.at("id") == "job-2"; }) >= 4;
        })) << name;

        std::lock_guard l(node.Seen.Mu);
        std::map<std::pair<std::string, std::uint64_t>, int> perNonce;
        std::map<std::string, std::vector<std::uint64_t>> byJob;
        for (const auto& b : node.Seen.Submissions) {
            ++perNonce[{b.at("id"), nonceOf(b)}];
            byJob[b.at("id")].push_back(nonceOf(b));
        }
        for (const auto& [key, count] : perNonce)
            EXPECT_EQ(count, 1) << name << ": nonce " << key.second << " of " << key.first << " submitted " << count
                                << " times";
        for (const auto& [id, nonces] : byJob) {
            // The clock starts a job's counter; within the job the nonces only move on, one by one.
            EXPECT_LE(nonces.front() - seeded, 1u) << name << " " << id;
            for (std::size_t k = 0; k < nonces.size(); ++k)
                EXPECT_EQ(nonces[k], nonces.front() + k) << name << " " << id;
        }
    }
}

// (job, nonce) pairs that reached the node more than once.
std::vector<std::string> repeatedNonces(nodeLog& seen) {
    std::lock_guard l(seen.Mu);
    std::map<std::pair<std::string, std::uint64_t>, int> perNonce;
    for (const auto& b : seen.Submissions) ++perNonce[{b.at("id"), nonceOf(b)}];
    std::vector<std::string> repeated;
    for (const auto& [key, count] : perNonce)
        if (count > 1) repeated.push_back(fmt::format("{} of {} {} times", key.second, key.first, count));
    return repeated;
}

THREADED_TEST(Worker, AFrozenClockNeverBringsANonceRoundOnJobsHandedOutInTurn) {
    qel::minerState rig;
    // Every hash qualifies, and each fetch after a hit brings the other job of two: each
    // stretch is one hash, on job A and job B in turn, with the clock standing still.
    resetState(rig);
    qeltest::logCapture log;
    miningNode node(rig, makeWork("job-A", std::string(64, 'f'), 5));
    node.serveInTurn({makeWork("job-B", std::string(64, 'f'), 5), makeWork("job-A", std::string(64, 'f'), 5)});
    rig.current.store(node.Job);
    {
        workers ws{rig};
        ws.start(3, false, frozenClock);
        ASSERT_TRUE(waitFor([&] { return node.Seen.submitted() >= 40; }));
    }
    EXPECT_EQ(repeatedNonces(node.Seen), std::vector<std::string>{});
}

THREADED_TEST(Worker, WorkersSharingAWorkerByteNeverMeetUnderAFrozenClock) {
    qel::minerState rig;
    // Workers 0, 256 and 512 of 513 put the same byte in their nonces; each counter keeps
    // to a region of its own, which the nonce's bits 32-39 name.
    resetState(rig);
    qeltest::logCapture log;
    miningNode node(rig, makeWork("job-1", std::string(64, 'f'), 5));
    rig.current.store(node.Job);
    {
        workers ws{rig};
        for (const std::uint64_t id : {0, 256, 512}) ws.start(id, false, frozenClock);
        ASSERT_TRUE(waitFor([&] { return node.Seen.submitted() >= 60; }));
    }
    EXPECT_EQ(repeatedNonces(node.Seen), std::vector<std::string>{});
    std::lock_guard l(node.Seen.Mu);
    std::set<std::uint64_t> regions;
    for (const auto& b : node.Seen.Submissions) regions.insert(nonceOf(b) >> 32 & 0xFF);
    EXPECT_TRUE(regions.contains(1) && regions.contains(2)) << "workers 256 and 512 in regions 1 and 2";
}

// A clock that moves on a millisecond at each reading.
std::atomic<std::uint64_t> tickingReads{0};
std::uint64_t tickingClock() { return frozenNanos + 1'000'000 * tickingReads.fetch_add(1); }

THREADED_TEST(Worker, OnAMovingClockEveryStretchStartsFromTheClock) {
    qel::minerState rig;
    // Every hash qualifies: each stretch of the one job is one hash, and starts where the
    // clock stands, not where the last stretch ended.
    resetState(rig);
    qeltest::logCapture log;
    miningNode node(rig, makeWork("job-1", std::string(64, 'f'), 5));
    rig.current.store(node.Job);
    {
        workers ws{rig};
        ws.start(2, false, tickingClock);
        ASSERT_TRUE(waitFor([&] { return node.Seen.submitted() >= 10; }));
    }
    const std::uint64_t mask = (std::uint64_t{1} << 40) - 1;
    std::lock_guard l(node.Seen.Mu);
    for (std::size_t k = 1; k < node.Seen.Submissions.size(); ++k) {
        const std::uint64_t at = (nonceOf(node.Seen.Submissions[k]) - frozenNanos) & mask;
        const std::uint64_t before = (nonceOf(node.Seen.Submissions[k - 1]) - frozenNanos) & mask;
        EXPECT_EQ(at % 1'000'000, 0u) << "stretch " << k << " not started from a clock reading";
        EXPECT_GT(at, before) << "stretch " << k;
    }
}

TEST(WorkerCounter, TheClockStartsTheCounterInTheWorkersRegionAndJudgesWhatIsAhead) {
    qel::minerState rig;
    const std::uint64_t t = 0x12'3456'789A'BCDEull;  // bits 32-39 of the reading: 0x56
    EXPECT_FALSE(qel::counterRegions(255, 256));
    EXPECT_TRUE(qel::counterRegions(0, 257));
    EXPECT_TRUE(qel::counterRegions(256, 2));
    EXPECT_EQ(qel::clockCounter(t, 7, false), 0x56'789A'BCDEull);
    EXPECT_EQ(qel::clockCounter(t, 7, true), 0x00'789A'BCDEull);
    EXPECT_EQ(qel::clockCounter(t, 256 + 7, true), 0x01'789A'BCDEull);
    EXPECT_EQ(qel::clockCounter(t, 1023, true), 0x03'789A'BCDEull);
    struct row {
        std::uint64_t FromClock, Next;
        bool Regions, Ahead;
    };
    const std::uint64_t ring40 = std::uint64_t{1} << 40;
    for (const row& r : {row{100, 100, false, true}, row{101, 100, false, true}, row{99, 100, false, false},
                         row{5, ring40 - 5, false, true},  // across the wrap
                         row{99 + ring40 / 2, 100, false, true}, row{100 + ring40 / 2, 100, false, false},
                         row{0x01'0000'0005ull, 0x01'FFFF'FFFBull, true, true},  // across a region's wrap
                         row{0x01'0000'0005ull, 0x01'0000'0006ull, true, false}})
        EXPECT_EQ(qel::counterAhead(r.FromClock, r.Next, r.Regions), r.Ahead) << r.FromClock << " vs " << r.Next;
}

THREADED_TEST(Worker, SwitchesToNewWorkWithin32Hashes) {
    qel::minerState rig;
    resetState(rig);
    qeltest::logCapture log;
    // The first job's target is zero: nothing qualifies, so the worker hashes on until
    // it sees the second job, whose every hash qualifies.
    miningNode node(rig, makeWork("second", std::string(64, 'f'), 0));
    rig.current.store(makeWork("first", "", 0));
    workers ws{rig};
    ws.start(0);
    ASSERT_TRUE(waitFor([&] { return rig.hashCount.load() >= 40; }));
    const std::uint64_t before = rig.hashCount.load();
    rig.current.store(node.Job);
    ASSERT_TRUE(waitFor([&] { return node.Seen.submitted() >= 1; }));
    std::lock_guard l(node.Seen.Mu);
    const std::uint64_t after = node.Seen.HashesAtSubmit.front();
    // At most the hash in progress plus 32 before the look, and the first hash of the new job.
    EXPECT_LE(after - before, 34u);
    EXPECT_EQ(node.Seen.Submissions.front().at("id"), "second");
}

THREADED_TEST(Worker, HeaderOfWrongLengthOrNotHexIsNeverHashed) {
    qel::minerState rig;
    for (std::string header :
         {std::string(246, 'a'), std::string(250, 'a'), std::string(247, 'a'), std::string(246, 'a') + "zz"}) {
        resetState(rig);
        auto w = makeWork("bad", std::string(64, 'f'), 0);
        w->Header = header;
        rig.current.store(w);
        {
            workers ws{rig};
            ws.start(0);
            std::this_thread::sleep_for(300ms);
        }
        EXPECT_EQ(rig.hashCount.load(), 0u) << header.size();
    }
}

THREADED_TEST(Worker, WaitsWithoutWork) {
    qel::minerState rig;
    resetState(rig);
    workers ws{rig};
    ws.start(0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rig.hashCount.load(), 0u);
}

// A failure that lasts is logged when it begins, not at every retry; after a recovery it
// is logged again when it comes back.
THREADED_TEST(Worker, AVMThatCannotBeBuiltIsSaidOnceUntilItRecovers) {
    qel::minerState rig;
    if (TOV_SANITIZED) GTEST_SKIP() << "a sanitizer's allocator serves the VM's nothrow allocations itself";
    resetState(rig);
    qeltest::logCapture log;
    const std::string line = "worker 0: not enough memory for a proof-of-work VM - retrying";
    rig.current.store(makeWork("job-1", "", 0));  // a zero target: nothing is submitted
    // The VM's own allocations fail; the worker's others succeed.
    qeltest::setAllocationFaults(qeltest::allocFaults::nothrowOnly);
    {
        workers ws{rig};
        ws.start(0, true);
        for (const std::string seed : {"c0ffee", "c0ffef"}) {
            SCOPED_TRACE(seed);
            if (seed != "c0ffee") {
                qeltest::setAllocationFaults(qeltest::allocFaults::nothrowOnly);
                auto w = makeWork("job-2", "", 0);
                w->Seed = seed;  // a new VM is needed
                rig.current.store(w);
            }
            // Three attempts a second apart, one line.
            const std::size_t faults = qeltest::injectedAllocationFaults();
            ASSERT_TRUE(waitFor([&] { return qeltest::injectedAllocationFaults() >= faults + 3; }));
            const std::uint64_t hashes = rig.hashCount.load();
            EXPECT_EQ(log.lines(), std::vector<std::string>(seed == "c0ffee" ? 1 : 2, line));
            // Memory comes back: the VM is built and the worker hashes.
            qeltest::setAllocationFaults(qeltest::allocFaults::none);
            EXPECT_TRUE(waitFor([&] { return rig.hashCount.load() > hashes; }));
        }
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>(2, line));
}

THREADED_TEST(Worker, AThrownFailureIsSaidOnceAndTheWorkerGoesOn) {
    qel::minerState rig;
    resetState(rig);
    qeltest::logCapture log;
    rig.current.store(makeWork("job-1", "", 0));
    // Every allocation of the worker fails, those of its failure line included: the
    // worker says so in a fixed text, once, and tries again every second.
    qeltest::setAllocationFaults(qeltest::allocFaults::all);
    workers ws{rig};
    ws.start(0, true);
    const std::size_t faults = qeltest::injectedAllocationFaults();
    ASSERT_TRUE(waitFor([&] { return qeltest::injectedAllocationFaults() >= faults + 5; }));
    qeltest::setAllocationFaults(qeltest::allocFaults::none);
    EXPECT_TRUE(waitFor([&] { return rig.hashCount.load() > 0; }));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"worker: out of memory - retrying"});
}

THREADED_TEST(Worker, AWorkerThatCannotBeStartedIsLoggedAndTheLaunchGoesOn) {
    qel::minerState rig;
    // Starting a thread allocates before it asks the system for the thread: that
    // allocation fails, for the one worker asked for.
    qeltest::logCapture log;
    {
        const qeltest::scopedAllocationFaults faults(qeltest::allocFaults::all, 1);
        qel::launchWorkers(rig, 1);
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{"worker 0 could not be started: std::bad_alloc"});
}

// ---- several hashes in flight at dataset heights ----------------------------------------

constexpr std::uint64_t datasetHeight = 300;

// Fixes the width for the test through the operator's variable, which a choice reads when
// it is made (each rig makes its own).
struct fixedWidth {
    explicit fixedWidth(const char* value) { ::setenv("TOV_QEL_WIDTH", value, 1); }
    ~fixedWidth() { ::unsetenv("TOV_QEL_WIDTH"); }
};

// The digest of `nonce` in the test header under `seed` at the dataset height.
twfast::Digest digestOf(twfast::VM& vm, std::uint64_t nonce) {
    std::array<std::uint8_t, 124> header{};
    EXPECT_TRUE(qel::decodeHexStrict(headerHex(), header));
    for (int k = 0; k < 8; ++k) header[116 + k] = static_cast<std::uint8_t>(nonce >> (8 * k));
    return vm.Hash(header, datasetHeight);
}

std::shared_ptr<qel::work> datasetWork(std::string id, std::string target, std::string seed) {
    auto w = makeWork(std::move(id), std::move(target), 0);
    w->Height = datasetHeight;
    w->Seed = std::move(seed);
    return w;
}

THREADED_TEST(Worker, AStopWaitsForTheBatchUnderWayAndTheSolutionsItFinds) {
    qel::minerState rig;
    // Every hash meets the target, and the first batch under a new seed at a dataset
    // height also makes the dataset: a stop that comes while it runs comes in the middle
    // of a batch. Once no batch and no submission is under way (what the stop waits for),
    // every hash counted has reached the node and no further hash comes.
    resetState(rig);
    const fixedWidth width("4");
    miningNode node(rig, datasetWork("job-1", std::string(64, 'f'), "5eed57093a7c"));
    ASSERT_EQ(qel::fetchWork(rig), std::nullopt);
    workers ws{rig};
    ws.start(0);
    ASSERT_TRUE(waitFor([&] { return qel::workersInBatch(rig) > 0; }));
    ws.Stop.store(true);
    ASSERT_TRUE(waitFor([&] { return qel::workersInBatch(rig) == 0 && qel::submittingWorkers(rig) == 0; }));
    const std::uint64_t hashes = rig.hashCount.load();
    EXPECT_EQ(hashes, 4u);
    std::this_thread::sleep_for(200ms);  // nothing is to happen: a loaded machine only weakens this
    EXPECT_EQ(rig.hashCount.load(), hashes);
    std::lock_guard l(node.Seen.Mu);
    EXPECT_EQ(node.Seen.Submissions.size(), hashes);
}

bool hasLine(const qeltest::logCapture& log, std::string_view part) {
    for (const auto& l : log.lines())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

THREADED_TEST(WorkerBatch, EveryHitOfABatchIsSubmittedOnceInNonceOrderAndIsATrueSolution) {
    qel::minerState rig;
    resetState(rig);
    qeltest::logCapture log;
    const fixedWidth width("4");
    miningNode node(rig, datasetWork("job-1", "3f" + std::string(62, 'f'), "c0ffee"));
    rig.current.store(node.Job);
    {
        workers ws{rig};
        ws.start(3);
        ASSERT_TRUE(waitFor([&] { return node.Seen.submitted() >= 10; }));
    }
    EXPECT_TRUE(hasLine(log, "4 hashes in flight per worker at dataset heights (set by TOV_QEL_WIDTH; 8 MiB"));
    EXPECT_EQ(qel::hashesInFlight(rig.Width), 4u) << "as the monitoring reports it";

    std::lock_guard l(node.Seen.Mu);
    auto vm = twfast::NewVM(twfast::DeriveParams(qel::decodeHexLenient("c0ffee")));
    const auto qualifies = [&](std::uint64_t nonce) { return digestOf(*vm, nonce)[0] <= 0x3f; };
    // One worker: the submissions between two fetches come from one batch of 4
    // consecutive nonces; within it every qualifying nonce is there, once, in order.
    std::set<std::uint64_t> all;
    std::vector<std::uint64_t> batch;
    std::size_t next = 0;
    const auto checkBatch = [&] {
        if (batch.empty()) return;
        EXPECT_LT(batch.back() - batch.front(), 4u);
        for (std::size_t k = 1; k < batch.size(); ++k) EXPECT_LT(batch[k - 1], batch[k]) << "nonce order";
        for (std::uint64_t n = batch.front(); n <= batch.back(); ++n)
            EXPECT_EQ(qualifies(n), std::find(batch.begin(), batch.end(), n) != batch.end()) << n;
        batch.clear();
    };
    for (const auto& e : node.Seen.Events) {
        if (e == "getwork") {
            checkBatch();
            continue;
        }
        const std::uint64_t nonce = nonceOf(node.Seen.Submissions[next++]);
        EXPECT_EQ((nonce >> 40) & 0xFF, 3u);
        EXPECT_TRUE(qualifies(nonce)) << "submitted nonce " << nonce << " does not meet the target";
        EXPECT_TRUE(all.insert(nonce).second) << "submitted twice: " << nonce;
        batch.push_back(nonce);
    }
    checkBatch();
}

THREADED_TEST(WorkerBatch, SwitchesToNewWorkWithin32HashesAndABatch) {
    qel::minerState rig;
    resetState(rig);
    qeltest::logCapture log;
    const fixedWidth width("4");
    // Nothing meets the first job's zero target; every hash of the second qualifies, so
    // its first batch is four submissions of consecutive nonces, in order.
    miningNode node(rig, datasetWork("second", std::string(64, 'f'), "c0ffee"));
    rig.current.store(datasetWork("first", "", "c0ffee"));
    workers ws{rig};
    ws.start(0);
    ASSERT_TRUE(waitFor([&] { return rig.hashCount.load() >= 40; }));
    rig.current.store(node.Job);
    // Read after the publication: a pause of this thread here only lowers the count.
    const std::uint64_t published = rig.hashCount.load();
    // The four submissions of the new job's first batch, and the getwork that follows them.
    ASSERT_TRUE(waitFor([&] { return node.Seen.submitted() >= 4 && node.Seen.arrived() >= 5; }));
    std::lock_guard l(node.Seen.Mu);
    ASSERT_GE(node.Seen.Events.size(), 5u);
    // The batch in progress, up to 32 more before the look, the first batch of the new
    // job (with a margin of one batch).
    EXPECT_LE(node.Seen.HashesAtSubmit.front() - published, 32u + 3 * 4);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(node.Seen.Events[k], "submit");
        EXPECT_EQ(node.Seen.Submissions[k].at("id"), "second");
        EXPECT_EQ(nonceOf(node.Seen.Submissions[k]), nonceOf(node.Seen.Submissions[0]) + k);
    }
    EXPECT_EQ(node.Seen.Events[4], "getwork");
}

THREADED_TEST(WorkerBatch, ANewSeedRebuildsEveryVM) {
    qel::minerState rig;
    resetState(rig);
    qeltest::logCapture log;
    const fixedWidth width("4");
    const std::string target = "3f" + std::string(62, 'f');
    miningNode node(rig, datasetWork("job-1", target, "c0ffee"));
    rig.current.store(node.Job);
    workers ws{rig};
    ws.start(0);
    ASSERT_TRUE(waitFor([&] { return node.Seen.submitted() >= 3; }));
    node.serve(datasetWork("job-2", target, "c0ffef"));
    rig.current.store(node.serving());
    ASSERT_TRUE(waitFor([&] { return node.Seen.submitted() >= 3 + 12; }));
    // Had any lane kept its VM, its digests would no longer be the job's: every nonce
    // submitted for the new job is a solution under the new seed.
    std::lock_guard l(node.Seen.Mu);
    auto vm = twfast::NewVM(twfast::DeriveParams(qel::decodeHexLenient("c0ffef")));
    std::size_t second = 0;
    for (const auto& b : node.Seen.Submissions) {
        if (b.at("id") != "job-2") continue;
        ++second;
        EXPECT_LE(digestOf(*vm, nonceOf(b))[0], 0x3f);
    }
    EXPECT_GE(second, 8u);
}

THREADED_TEST(WorkerBatch, VMsThatCannotBeHadNarrowTheWidthWithOneLine) {
    qel::minerState rig;
    resetState(rig);
    qeltest::logCapture log;
    const fixedWidth width("4");
    rig.current.store(makeWork("job-1", "", 0));  // below the dataset height: one VM
    workers ws{rig};
    ws.start(0, true);
    ASSERT_TRUE(waitFor([&] { return rig.hashCount.load() > 0; }));
    // The VMs for more lanes cannot be had: the worker says so once and mines on with
    // the one it holds.
    qeltest::setAllocationFaults(qeltest::allocFaults::nothrowOnly);
    rig.current.store(datasetWork("job-2", "", "c0ffee"));
    ASSERT_TRUE(waitFor([&] { return hasLine(log, "proof-of-work VMs"); }));
    const std::uint64_t hashes = rig.hashCount.load();
    EXPECT_TRUE(waitFor([&] { return rig.hashCount.load() >= hashes + 3; }));
    qeltest::setAllocationFaults(qeltest::allocFaults::none);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "worker 0: not enough memory for 4 proof-of-work VMs - mining 1 at a time");
}

THREADED_TEST(WorkerBatch, TheOperatorsWidthIsReadStrictly) {
    qel::minerState rig;
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
        {"1", 1},
        {"4", 4},
        {"16", 16},
        {"0", std::nullopt},
        {"17", std::nullopt},
        {"-4", std::nullopt},
        {"+4", std::nullopt},
        {"4x", std::nullopt},
        {" 4", std::nullopt},
        {"", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(qel::widthFromText(text), want) << '"' << text << '"';
}

THREADED_TEST(WorkerBatch, MemoryBoundsTheWidth) {
    EXPECT_GE(qel::widthLimit(1), qel::widthLimit(1024));
    EXPECT_GE(qel::widthLimit(1024), 1u);
    EXPECT_LE(qel::widthLimit(1), twfast::MaxBatch);
    // So many workers that one scratchpad each is more than the bound: one hash each.
    EXPECT_EQ(qel::widthLimit(std::int64_t{1} << 40), 1u);
}

THREADED_TEST(WorkerBatch, ABadWidthIsRefusedAndATrialChoosesOne) {
    qel::minerState rig;
    resetState(rig);
    qeltest::logCapture log;
    const fixedWidth width("17");
    rig.current.store(datasetWork("job-1", "", "c0ffee"));
    workers ws{rig};
    ws.start(0);
    ws.start(1);
    // The trial runs every width for a moment; mining goes on meanwhile.
    ASSERT_TRUE(waitFor([&] { return hasLine(log, " MiB of scratchpads per worker, "); }));
    EXPECT_GT(rig.hashCount.load(), 0u);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "TOV_QEL_WIDTH: \"17\" is not a width from 1 to 16 - choosing one by trial");
    EXPECT_NE(lines[1].find(" MiB of scratchpads per worker, "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(" H/s per worker)"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].rfind("engine: ", 0), 0u) << lines[1];
}

THREADED_TEST(WorkerBatch, NoncesGoOnOneByOneThroughTheTrialsWidthChanges) {
    qel::minerState rig;
    // One worker on one job with a clock that stands still: its counter starts once and
    // goes on from stretch to stretch, while the trial changes the width every moment.
    // Hashes still in flight when a stretch ends or the width changes are done again, so
    // each submitted nonce lies in the last batch counted when it arrives.
    resetState(rig);
    qeltest::logCapture log;
    ::unsetenv("TOV_QEL_WIDTH");
    miningNode node(rig, datasetWork("job-1", "0f" + std::string(62, 'f'), "c0ffee"));
    rig.current.store(node.Job);
    {
        workers ws{rig};
        ws.start(2, false, frozenClock);
        ASSERT_TRUE(waitFor([&] { return hasLine(log, " H/s per worker)"); }));
    }
    std::lock_guard l(node.Seen.Mu);
    ASSERT_GE(node.Seen.Submissions.size(), 10u);
    const std::uint64_t mask = (std::uint64_t{1} << 40) - 1;
    std::set<std::uint64_t> nonces;
    for (std::size_t k = 0; k < node.Seen.Submissions.size(); ++k) {
        const std::uint64_t nonce = nonceOf(node.Seen.Submissions[k]);
        EXPECT_TRUE(nonces.insert(nonce).second) << "submitted twice: " << nonce;
        const std::uint64_t offset = (nonce - frozenNanos) & mask, counted = node.Seen.HashesAtSubmit[k];
        EXPECT_LT(offset, counted) << "a nonce skipped before " << nonce;
        EXPECT_LE(counted, offset + twfast::MaxBatch) << "a nonce hashed twice before " << nonce;
    }
}

// The width module from the side of its workers: this thread plays them, each batch taking
// a millisecond or so and counting 10 hashes, or 100 in the shape `fast`, until the trial
// under way is decided.
bool playTrial(qel::widthChoice& choice, const twfast::VM& vm, twfast::FlightShape fast) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        qel::widthTurn turn = qel::nextTurn(choice, vm, 1);
        if (turn.Trial == 0) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        qel::startTurnClock(turn);
        std::this_thread::sleep_for(1ms);
        qel::creditTurn(choice, turn, twfast::FlightShape{turn.Width, turn.Order} == fast ? 100 : 10);
    }
}

TEST(Width, AChosenWidthMovesToAClearlyFasterNeighbourWithOneLine) {
    qel::minerState rig;
    qel::widthChoice& choice = rig.Width;
    qeltest::logCapture log;
    ::unsetenv("TOV_QEL_WIDTH");
    const auto vm = twfast::NewVM(twfast::DeriveParams(qel::decodeHexLenient("c0ffee")));
    using enum twfast::FlightOrder;
    ASSERT_TRUE(playTrial(choice, *vm, {3, Together}));
    ASSERT_EQ(qel::hashesInFlight(rig.Width), 3u);
    ASSERT_EQ(qel::flightOrderInUse(rig.Width), Together);
    const std::uint64_t checks = rig.Width.Rechecks.load();

    // Due: the next batch starts the re-check of 3 together against 2 and 4 together,
    // where 4 is faster.
    qel::recheckWidthNow(rig.Width);
    ASSERT_TRUE(playTrial(choice, *vm, {4, Together}));
    EXPECT_EQ(rig.Width.Rechecks.load(), checks + 1);
    EXPECT_EQ(qel::hashesInFlight(rig.Width), 4u) << "as the monitoring reports it";
    // Again: 4 is the fastest of 3 and 4 together and 4 staggered, and stays without a
    // word.
    qel::recheckWidthNow(rig.Width);
    ASSERT_TRUE(playTrial(choice, *vm, {4, Together}));
    EXPECT_EQ(rig.Width.Rechecks.load(), checks + 2);
    EXPECT_EQ(qel::hashesInFlight(rig.Width), 4u);
    // A third: the same width in the other order is faster.
    qel::recheckWidthNow(rig.Width);
    ASSERT_TRUE(playTrial(choice, *vm, {4, Staggered}));
    EXPECT_EQ(qel::hashesInFlight(rig.Width), 4u);
    EXPECT_EQ(qel::flightOrderInUse(rig.Width), Staggered);

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u) << log.text();
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(; 3 hashes in flight per worker at dataset heights, )"
                                                       R"(together \(6 MiB of scratchpads per worker, )")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(engine: 4 hashes in flight per worker at dataset heights, )"
                                                      R"(together, was 3 together \(\d{1,3}(,\d{3})* H/s per )"
                                                      R"(worker against \d{1,3}(,\d{3})*\))")))
        << lines[1];
    EXPECT_TRUE(std::regex_search(lines[2], std::regex(R"(engine: 4 hashes in flight per worker at dataset heights, )"
                                                       R"(staggered, was 4 together \()")))
        << lines[2];
}

TEST(Width, AWidthSetByTheOperatorIsNeverRechecked) {
    qel::minerState rig;
    qeltest::logCapture log;
    const fixedWidth width("2");
    const auto vm = twfast::NewVM(twfast::DeriveParams(qel::decodeHexLenient("c0ffee")));
    const std::uint64_t checks = rig.Width.Rechecks.load();
    EXPECT_EQ(qel::nextTurn(rig.Width, *vm, 1).Width, 2u);
    qel::recheckWidthNow(rig.Width);
    const qel::widthTurn turn = qel::nextTurn(rig.Width, *vm, 1);
    EXPECT_EQ(turn.Trial, 0) << "no trial under way";
    EXPECT_EQ(turn.Width, 2u);
    EXPECT_EQ(rig.Width.Rechecks.load(), checks);
    EXPECT_EQ(log.lines().size(), 1u) << log.text();
}

TEST(Width, ARecheckMovesOnlyToANeighbourAtLeast3PercentFaster) {
    // Rates in hashes per second: each measure is a second long.
    using enum twfast::FlightOrder;
    using shape = twfast::FlightShape;
    struct recheckCase {
        shape Chosen;
        std::size_t Limit;
        std::vector<std::pair<shape, std::uint64_t>> Rates;
        shape Want;
    };
    const std::vector<recheckCase> cases = {
        {{8, Together}, 16, {{{6, Together}, 1000}, {{8, Together}, 1000}, {{12, Together}, 1029}}, {8, Together}},
        {{8, Together}, 16, {{{6, Together}, 1000}, {{8, Together}, 1000}, {{12, Together}, 1030}}, {12, Together}},
        {{8, Together}, 16, {{{6, Together}, 1100}, {{8, Together}, 1000}, {{12, Together}, 1050}}, {6, Together}},
        {{8, Together}, 8, {{{6, Together}, 900}, {{8, Together}, 1000}, {{12, Together}, 2000}}, {8, Together}},
        {{1, Together}, 16, {{{1, Together}, 1000}, {{2, Together}, 0}}, {1, Together}},
        {{4, Together}, 16, {{{3, Together}, 1000}, {{4, Together}, 0}, {{6, Together}, 900}}, {4, Together}},
        {{8, Staggered}, 16, {{{8, Staggered}, 1000}, {{8, Together}, 1040}, {{12, Staggered}, 1020}}, {8, Together}},
    };
    // In turn: under 3% (noise); 3%; the faster of two; 12 beyond the memory bound; 2 had no
    // hashes; nothing to compare with; the same width in the other order.
    for (const recheckCase& c : cases) {
        std::vector<qel::widthMeasure> measures;
        for (const auto& [s, rate] : c.Rates) measures.push_back({s, rate, 1'000'000'000});
        const shape got = qel::recheckPick(c.Chosen, c.Limit, measures);
        EXPECT_TRUE(got == c.Want) << c.Chosen.Width << " of " << c.Rates.size() << ": got " << got.Width << " "
                                   << twfast::FlightOrderName(got.Order);
    }
}

}  // namespace
