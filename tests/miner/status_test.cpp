#include "miner/status.h"

#include "miner/logger.h"
#include "miner/state.h"

#include "alloc_fault.h"
#include "test_server.h"
#include "threads.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

using steadyTime = std::chrono::steady_clock::time_point;

// A clock for the status loop that moves only when told. Each sleep of the loop waits
// until the test grants it (unless the clock runs free), then moves the time to the end
// of the sleep; the times at which sleeps end, which are the times at which reports
// begin, are kept.
struct testClock {
    std::mutex Mu;
    std::condition_variable Cv;
    steadyTime Now{};
    std::size_t Granted = 0;
    bool Free = false;
    std::vector<std::chrono::nanoseconds> ReportsBegan;

    qel::statusClock clock() {
        return {[this] {
                    std::lock_guard lock(Mu);
                    return Now;
                },
                [this](steadyTime until) {
                    std::unique_lock lock(Mu);
                    // A generous limit, so that a broken test cannot hang for ever.
                    Cv.wait_for(lock, 60s, [&] { return Free || Granted > 0; });
                    if (Granted > 0) --Granted;
                    if (until > Now) Now = until;
                    ReportsBegan.push_back(Now - steadyTime{});
                }};
    }
    void grant() {
        std::lock_guard lock(Mu);
        ++Granted;
        Cv.notify_all();
    }
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lock(Mu);
        Now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    }
};

void resetState(qel::minerState& rig) {
    rig.current.store(nullptr);
    rig.hashCount.store(0);
    rig.shares.store(0);
    rig.blocks.store(0);
}

void publish(qel::minerState& rig, std::uint64_t height, std::uint64_t epoch) {
    auto w = std::make_shared<qel::work>();
    w->ID = "job";
    w->Header = std::string(248, '0');
    w->Height = height;
    w->Epoch = epoch;
    rig.current.store(w);
}

// Runs a bounded status loop with the log going into a pipe and returns its messages
// without the date and time. `afterLine(i)` runs as soon as line i has been read, while
// the loop waits for its next report, so a test can change the state in between.
std::vector<std::string> runReports(qel::minerState& rig, const std::string& mode, std::uint64_t reports,
                                    const std::function<void(std::size_t)>& afterLine = {}) {
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    qel::setLogOutput(fds[1]);
    testClock clock;
    clock.grant();  // the first report; each later one once the line before it is handled
    std::thread loop([&] { qel::statusLoop(rig, mode, qel::statusInterval, reports, clock.clock()); });

    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> lines;
    std::string pending;
    char buf[4096];
    while (lines.size() < reports) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            std::smatch m;
            EXPECT_TRUE(std::regex_search(line, m, prefix)) << line;
            lines.push_back(m.empty() ? line : m.suffix().str());
            if (afterLine) afterLine(lines.size() - 1);
            clock.grant();
        }
    }
    loop.join();
    qel::setLogOutput(2);
    ::close(fds[0]);
    ::close(fds[1]);
    return lines;
}

const std::string waiting = "still waiting for the node... (no work yet) - retrying, leave it running";

THREADED_TEST(StatusLoop, WaitsForWorkThenReportsTheRateOverFifteenSeconds) {
    qel::minerState rig;
    resetState(rig);
    rig.hashCount.store(1234);
    rig.shares.store(3);
    rig.blocks.store(1);
    auto lines = runReports(rig, "pplns", 2, [&](std::size_t i) {
        if (i == 0) publish(rig, 7, 2);
    });
    // The first report has no work; the second divides all 1234 hashes since the start
    // by 15, the first report having come and gone without work.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         waiting,
                         "hashrate: 82.3 H/s | block 7 (epoch 2) | shares 3 \u00b7 blocks 1",
                     }));
}

THREADED_TEST(StatusLoop, LastCountMovesOnlyOnReportsWithWork) {
    qel::minerState rig;
    resetState(rig);
    rig.hashCount.store(300);
    // Work comes and goes between reports: the rate is always taken over the hashes since
    // the previous report that had work.
    auto lines = runReports(rig, "pplns", 5, [&](std::size_t i) {
        switch (i) {
            case 0:  // no work yet at 300 hashes
                rig.hashCount.store(600);
                publish(rig, 10, 1);
                break;
            case 1:  // 600 / 15
                rig.hashCount.store(900);
                rig.current.store(nullptr);
                break;
            case 2:  // no work at 900 hashes
                rig.hashCount.store(1200);
                publish(rig, 11, 1);
                break;
            case 3:  // (1200 - 600) / 15
                rig.hashCount.store(1201);
                rig.shares.store(2);
                break;
        }
    });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         waiting,
                         "hashrate: 40.0 H/s | block 10 (epoch 1) | shares 0 \u00b7 blocks 0",
                         waiting,
                         "hashrate: 40.0 H/s | block 11 (epoch 1) | shares 0 \u00b7 blocks 0",
                         "hashrate: 0.1 H/s | block 11 (epoch 1) | shares 2 \u00b7 blocks 0",
                     }));
}

THREADED_TEST(StatusLoop, RoundsTheRateLikePrintf) {
    qel::minerState rig;
    // Rates from 2^50 upward are multiples of 0.25, so a rate can fall exactly halfway:
    // such a tie goes to the even digit.
    constexpr std::uint64_t tieBase = std::uint64_t{15} << 50;
    const std::pair<std::uint64_t, std::string> cases[] = {
        {0, "0.0"},
        {1, "0.1"},
        {22, "1.5"},
        {1000000, "66666.7"},
        {tieBase + 4, "1125899906842624.2"},
        {tieBase + 11, "1125899906842624.8"},
        {std::numeric_limits<std::uint64_t>::max(), "1229782938247303424.0"},
    };
    for (const auto& [count, want] : cases) {
        resetState(rig);
        rig.hashCount.store(count);
        publish(rig, 1, 0);
        auto lines = runReports(rig, "pplns", 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "hashrate: " + want + " H/s | block 1 (epoch 0) | shares 0 \u00b7 blocks 0") << count;
    }
}

// A node that records the heartbeats it receives.
struct heartbeatNode {
    httplib::Server Server;
    std::thread Thread;
    int Port = 0;
    std::mutex Mu;
    std::vector<std::string> Bodies;
    const std::function<void()> OnBeat;  // runs for each heartbeat before it is answered

    explicit heartbeatNode(std::function<void()> beat = {}) : OnBeat(std::move(beat)) {
        Server.Post("/heartbeat", [this](const httplib::Request& req, httplib::Response& res) {
            if (OnBeat) OnBeat();
            std::lock_guard lock(Mu);
            Bodies.push_back(req.body);
            res.set_content("{}", "application/json");
        });
        Port = Server.bind_to_any_port("127.0.0.1");
        Thread = std::thread([this] { Server.listen_after_bind(); });
    }
    ~heartbeatNode() {
        Server.stop();
        Thread.join();
    }
    std::vector<std::string> received() {
        std::lock_guard lock(Mu);
        return Bodies;
    }
};

THREADED_TEST(StatusLoop, SendsHeartbeatsOnlyInSoloModeAndOnlyWithWork) {
    qel::minerState rig;
    heartbeatNode node;
    ASSERT_GT(node.Port, 0);
    rig.nodeURL = "http://127.0.0.1:" + std::to_string(node.Port);
    rig.addr = "qel1" + std::string(40, 'a');
    rig.worker = "rig";

    for (const std::string mode : {"solo", "SOLO", "solo ", " solo", "pplns", ""}) {
        resetState(rig);
        const auto before = node.received().size();
        rig.hashCount.store(30);
        auto lines = runReports(rig, mode, 3, [&](std::size_t i) {
            if (i == 0) publish(rig, 5, 0);
            if (i == 1) rig.hashCount.store(45);
        });
        ASSERT_EQ(lines.size(), 3u);
        const auto got = node.received();
        const std::vector<std::string> sent(got.begin() + static_cast<std::ptrdiff_t>(before), got.end());
        if (mode != "solo") {
            EXPECT_TRUE(sent.empty()) << "mode \"" << mode << "\"";
            continue;
        }
        // None for the report without work; one after each report with work, waited for,
        // carrying that report's rate.
        ASSERT_EQ(sent.size(), 2u);
        const double want[] = {2.0, 1.0};
        for (std::size_t i = 0; i < 2; ++i) {
            auto body = nlohmann::json::parse(sent[i], nullptr, false);
            ASSERT_TRUE(body.is_object()) << sent[i];
            EXPECT_EQ(body.value("hashrate", -1.0), want[i]) << sent[i];
            EXPECT_EQ(body.value("addr", ""), rig.addr);
            EXPECT_EQ(body.value("worker", ""), "rig");
        }
    }
    rig.nodeURL.clear();
    rig.addr.clear();
    rig.worker.clear();
}

THREADED_TEST(StatusLoop, ReportsKeepTheirIntervalWhileTheHeartbeatTakesTime) {
    qel::minerState rig;
    // The heartbeat takes time at the node; the next report comes an interval after the
    // previous one began, so that each rate covers one interval, or at once when the
    // heartbeat took longer than that.
    struct beatCase {
        std::chrono::seconds Heartbeat;
        std::vector<std::chrono::seconds> ReportsBegin;
    };
    const std::vector<beatCase> cases = {
        {0s, {15s, 30s, 45s}},
        {10s, {15s, 30s, 45s}},
        {15s, {15s, 30s, 45s}},
        {20s, {15s, 35s, 55s}},
    };
    for (const auto& c : cases) {
        testClock clock;
        clock.Free = true;
        heartbeatNode node([&] { clock.advance(c.Heartbeat); });
        ASSERT_GT(node.Port, 0);
        rig.nodeURL = "http://127.0.0.1:" + std::to_string(node.Port);
        resetState(rig);
        publish(rig, 5, 0);
        {
            qeltest::logCapture log;
            qel::statusLoop(rig, "solo", qel::statusInterval, 3, clock.clock());
            EXPECT_EQ(log.lines().size(), 3u);
        }
        EXPECT_EQ(node.received().size(), 3u);
        const std::vector<std::chrono::nanoseconds> want(c.ReportsBegin.begin(), c.ReportsBegin.end());
        EXPECT_EQ(clock.ReportsBegan, want) << "heartbeat of " << c.Heartbeat.count() << " s";
    }
    rig.nodeURL.clear();
}

THREADED_TEST(StatusLoop, AReportThatCannotBeMadeIsLostAndTheLoopGoesOn) {
    qel::minerState rig;
    resetState(rig);
    publish(rig, 5, 0);
    rig.hashCount.store(150);
    testClock clock;
    clock.Free = true;
    qeltest::logCapture log;
    // Every allocation of the first report fails, those of the second succeed.
    qeltest::enrolInAllocationFaults();
    qel::statusClock faulty = clock.clock();
    faulty.SleepUntil = [&, sleep = faulty.SleepUntil, n = 0](steadyTime t) mutable {
        qeltest::setAllocationFaults(qeltest::allocFaults::none);
        sleep(t);
        if (n++ == 0) qeltest::setAllocationFaults(qeltest::allocFaults::all);
        if (n == 2) rig.hashCount.store(300);
    };
    qel::statusLoop(rig, "pplns", qel::statusInterval, 2, faulty);
    qeltest::setAllocationFaults(qeltest::allocFaults::none);
    qeltest::enrolInAllocationFaults(false);
    // The lost report still counts as the start of the next interval.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"status report failed: out of memory",
                                        "hashrate: 10.0 H/s | block 5 (epoch 0) | shares 0 \u00b7 blocks 0"}));
}

}  // namespace
