// What keeps the node's memory, log and server threads bounded whatever clients send: the
// worker table (name length, idle expiry, room for new names when it is full), the summary
// and the log of requests for unknown paths, driven through the library with a made-up
// clock; and request bodies that never arrive, sent to the built node.
#include "devnode/process.h"
#include "devnode/raw_client.h"
#include "tools/qel-devnode/devnode.h"
#include "tools/qel-devnode/server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace qel::devnode;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string addr = "qel1" + std::string(40, 'a');

struct harness {
    std::vector<std::string> Logs;
    clock::time_point T0 = clock::time_point{} + 1000s;
    std::unique_ptr<nodeState> Node;

    explicit harness(nodeConfig cfg = {}) {
        cfg.Difficulty = 1;  // the fake digest below is always a share
        Node = makeNode(
            cfg,
            [](const std::vector<std::uint8_t>&, std::span<const std::uint8_t>, std::uint64_t) {
                twfast::Digest d{};
                d[0] = 0x10;
                return std::optional(d);
            },
            [this](std::string_view line) { Logs.emplace_back(line); }, T0, 7);
    }
    reply work(const std::string& worker, clock::time_point at) { return getWork(*Node, worker, addr, at); }
    // Fetches work for the worker and hands in one share for it.
    void share(const std::string& worker, clock::time_point at, std::uint64_t ctr) {
        json w = work(worker, at).Body;
        const std::uint64_t nonce = (w["extranonce"].get<std::uint64_t>() << 48) | ctr;
        ASSERT_EQ(submitWork(*Node, json{{"id", w["id"]}, {"nonce", std::to_string(nonce)}}.dump(), at).Body["result"],
                  "share");
    }
    bool knows(const std::string& worker) {
        std::lock_guard lock(Node->Mu);
        return Node->Workers.contains(worker);
    }
    std::vector<std::string> summary(clock::time_point at) {
        Logs.clear();
        logSummary(*Node, at);
        return Logs;
    }
};

TEST(WorkerTable, LongNamesAndAddressesAreRefused) {
    harness h;
    const std::string longest(maxNameBytes, 'n'), tooLong(maxNameBytes + 1, 'n');
    struct Case {
        const char* What;
        std::string worker;
        std::string addr;
        int Status;
    };
    const Case cases[] = {
        {"name at the limit", longest, addr, 200},
        {"name one byte over", tooLong, addr, 400},
        {"64 KiB name", std::string(64 * 1024, 'n'), addr, 400},
        {"address one byte over", "rig", tooLong, 400},
    };
    for (const auto& k : cases) {
        reply g = getWork(*h.Node, k.worker, k.addr, h.T0);
        EXPECT_EQ(g.Status, k.Status) << k.What;
        reply b = heartbeat(*h.Node, json{{"addr", k.addr}, {"hashrate", 1.0}, {"worker", k.worker}}.dump(), h.T0);
        EXPECT_EQ(b.Status, k.Status) << k.What;
        if (k.Status != 200) {
            EXPECT_TRUE(g.Body["error"].is_string() && b.Body["error"].is_string()) << k.What;
            EXPECT_FALSE(h.knows(k.worker)) << k.What;
        }
    }
    for (const auto& line : h.Logs) EXPECT_LT(line.size(), 400u) << line.substr(0, 100);
}

TEST(WorkerTable, IdleWorkersAreForgottenButTheirSharesStayCounted) {
    nodeConfig cfg;
    cfg.WorkerExpiry = 600s;
    harness h(cfg);
    h.share("gone", h.T0, 1);
    h.share("stays", h.T0, 1);
    const std::uint64_t goneExtranonce = h.work("gone", h.T0).Body["extranonce"];
    heartbeat(*h.Node, json{{"addr", addr}, {"hashrate", 5.0}, {"worker", "stays"}}.dump(), h.T0 + 300s);

    h.summary(h.T0 + 600s);  // exactly the expiry: still known
    EXPECT_TRUE(h.knows("gone"));

    std::vector<std::string> lines = h.summary(h.T0 + 601s);
    EXPECT_FALSE(h.knows("gone"));
    EXPECT_TRUE(h.knows("stays"));
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], HasSubstr("workers 1 | accepted 2 (blocks 0)"))
        << "totals keep the forgotten worker's shares";
    EXPECT_THAT(lines.back(), HasSubstr("workers forgotten after being idle: 1"));

    lines = h.summary(h.T0 + 700s);
    EXPECT_THAT(lines[0], HasSubstr("accepted 2"));
    EXPECT_THAT(lines.back(), Not(HasSubstr("forgotten")));

    // A forgotten name that comes back is a new worker with a nonce space of its own.
    const std::uint64_t again = h.work("gone", h.T0 + 701s).Body["extranonce"];
    EXPECT_NE(again, goneExtranonce);
    EXPECT_THAT(h.Logs.back(), HasSubstr("new worker \"gone\""));
}

TEST(WorkerTable, WhenFullTheLeastRecentlySeenIdleWorkerMakesRoom) {
    harness h;
    for (std::size_t i = 0; i < maxWorkers; ++i) ASSERT_EQ(h.work(std::to_string(i), h.T0).Status, 200) << i;
    auto newWorkerLines = [&h] {
        return std::count_if(h.Logs.begin(), h.Logs.end(), [](const auto& l) { return l.starts_with("new worker "); });
    };
    EXPECT_EQ(newWorkerLines(), static_cast<std::ptrdiff_t>(cappedLines)) << "a flood of names floods no log";
    ASSERT_EQ(h.work("0", h.T0 + 30s).Status, 200);  // seen again: now the most recent

    EXPECT_EQ(h.work("late", h.T0 + 59s).Status, 503) << "every worker was seen within the minute";
    EXPECT_FALSE(h.knows("late"));

    reply r = h.work("late", h.T0 + 60s);
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body["extranonce"], 2u) << "the extranonce of worker \"1\", the least recently seen";
    ASSERT_GE(h.Logs.size(), 2u);
    EXPECT_EQ(h.Logs[h.Logs.size() - 2], fmt::format("{} more new workers were not logged", maxWorkers - cappedLines));
    EXPECT_THAT(h.Logs.back(), HasSubstr("new worker \"late\""));
    EXPECT_FALSE(h.knows("1"));
    EXPECT_TRUE(h.knows("0"));
    EXPECT_TRUE(h.knows("2"));
    std::lock_guard lock(h.Node->Mu);
    EXPECT_EQ(h.Node->ByExtranonce.at(2), "late");
    EXPECT_EQ(h.Node->Workers.size(), maxWorkers);
}

TEST(Summary, ListsTheBusiestWorkersAndCountsTheRest) {
    harness h;
    const std::size_t workers = summaryWorkers + 15;
    for (std::size_t i = 0; i < workers; ++i) h.work(fmt::format("idle{:02}", i), h.T0);
    for (int i = 0; i < 3; ++i) h.share("busy", h.T0, 1 + i);
    h.share("alsobusy", h.T0, 1);

    std::vector<std::string> lines = h.summary(h.T0 + 15s);
    ASSERT_EQ(lines.size(), 1 + summaryWorkers + 1);
    EXPECT_THAT(lines[0], HasSubstr(fmt::format("workers {} | accepted 4", workers + 2)));
    EXPECT_THAT(lines.back(), HasSubstr(fmt::format("{} more workers not listed", workers + 2 - summaryWorkers)));
    std::vector<std::string> listed(lines.begin() + 1, lines.end() - 1);
    EXPECT_THAT(listed[0], HasSubstr("worker \"alsobusy\": accepted 1"));  // by name among those listed
    EXPECT_THAT(listed[1], HasSubstr("worker \"busy\": accepted 3"));
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
}

TEST(UnknownRequests, AreLoggedEscapedCutShortAndCapped) {
    harness h;
    h.Logs.clear();
    logUnknownRequest(*h.Node, "GET", "/x\n2026/12/15 10:00:00 share accepted", h.T0);
    logUnknownRequest(*h.Node, "POST", std::string(5000, 'p'), h.T0);
    ASSERT_EQ(h.Logs.size(), 2u);
    EXPECT_EQ(h.Logs[0], "request for an unknown path: \"GET\" \"/x\\n2026/12/15 10:00:00 share accepted\"");
    EXPECT_EQ(h.Logs[1],
              "request for an unknown path: \"POST\" \"" + std::string(shownPathBytes, 'p') + "\"... (5000 bytes)");

    for (int i = 0; i < 100; ++i) logUnknownRequest(*h.Node, "GET", "/flood", h.T0 + 1s);
    EXPECT_EQ(h.Logs.size(), cappedLines);

    // The next window starts with the count of those left out.
    logUnknownRequest(*h.Node, "GET", "/later", h.T0 + capWindow);
    ASSERT_EQ(h.Logs.size(), cappedLines + 2);
    EXPECT_EQ(h.Logs[cappedLines],
              fmt::format("{} more requests for unknown paths were not logged", 100 - (cappedLines - 2)));
    EXPECT_THAT(h.Logs.back(), HasSubstr("\"/later\""));

    // A flood that ends is still told, by the summary once its window is over.
    for (int i = 0; i < 50; ++i) logUnknownRequest(*h.Node, "GET", "/flood", h.T0 + capWindow + 1s);
    std::vector<std::string> lines = h.summary(h.T0 + capWindow + 2s);
    EXPECT_THAT(lines, Not(::testing::Contains(HasSubstr("were not logged"))));
    lines = h.summary(h.T0 + 2 * capWindow);
    EXPECT_THAT(lines, ::testing::Contains(fmt::format("  {} more requests for unknown paths were not logged",
                                                       50 - (cappedLines - 1))));
}

TEST(ClientText, IsQuotedWithEveryCharacterThatDisguisesALineEscaped) {
    struct row {
        std::string Text, Shown;
    };
    const std::vector<row> rows = {
        {"rig", "\"rig\""},
        {"a\nshare accepted", "\"a\\nshare accepted\""},
        {"\x1b[2J\r", "\"\\u001b[2J\\r\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"del\x7f", "\"del\\u007f\""},
        {"nel\xc2\x85", "\"nel\\u0085\""},
        {"\xe2\x80\xaegir", "\"\\u202egir\""},
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "\"a\\u2028b\\u2029\""},
        {"\xe2\x81\xa6x\xe2\x81\xa9", "\"\\u2066x\\u2069\""},
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\"\\u200e\\u200f\\u061c\""},
        {"bad\xff", "\"bad\xef\xbf\xbd\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const row& r : rows) {
        EXPECT_EQ(quoteText(r.Text), r.Shown);
        // Still a JSON string that reads back as the text (what is not UTF-8 aside).
        if (r.Text != "bad\xff") {
            EXPECT_EQ(json::parse(quoteText(r.Text)).get<std::string>(), r.Text) << r.Shown;
        }
    }
    // In the lines that show a worker's name.
    harness h;
    h.work("\xe2\x80\xaerig\nshare accepted", h.T0);
    ASSERT_FALSE(h.Logs.empty());
    EXPECT_THAT(h.Logs.back(), HasSubstr("new worker \"\\u202erig\\nshare accepted\" (address"));
}

// Clients that send a whole request head and then stall in its body, more of them than the
// node has server threads for each way of sending a body: a miner is still served at once,
// and every stalled request is turned away with a 400 once its request time is up.
TEST(StalledBodies, HoldNoServerThread) {
    using namespace devnodetest;
    const std::string head = "POST /submitwork HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    const std::string beat = R"({"addr":"qel1abc","hashrate":1.5,"worker":"first"})";
    struct Case {
        const char* What;
        std::string Sent;
        std::vector<int> Replies;  // the statuses it gets, the last once its time is up
    };
    const Case cases[] = {
        {"declared length, one byte of it sent", head + "Content-Length: 1000\r\n\r\n{", {400}},
        {"chunked, the second chunk started", head + "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n3e8\r\n ", {400}},
        {"waits for 100 Continue, then sends nothing",
         head + "Content-Length: 1000\r\nExpect: 100-continue\r\n\r\n",
         {100, 400}},
        {"no length: the body runs to the end of the connection", head + "\r\n{", {400}},
        {"after a whole request in the same send",
         fmt::format("POST /heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}", beat.size(), beat) +
             head + "Content-Length: 1000\r\n\r\n{",
         {200, 400}},
    };
    constexpr std::size_t perCase = serverThreads + 44;

    // Every stalled connection is a descriptor here as well as in the node: make room.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const rlimit saved = files;
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < std::size(cases) * perCase + 100) GTEST_SKIP() << "too few file descriptors allowed";

    child node;
    // The stalled requests are not cut off before the miner's limit below is out.
    const std::string url = startNode(node, {"--port", "0", "--request-timeout", "20"});
    ASSERT_NE(url, "") << node.OutText << node.ErrText;
    const int port = std::stoi(url.substr(url.rfind(':') + 1));

    struct stalledClient {
        const Case* Kind;
        rawSocket Socket;
    };
    std::vector<stalledClient> stalled;
    for (const Case& k : cases) {
        for (std::size_t i = 0; i < perCase; ++i) {
            rawSocket s = connectTo(port);
            ASSERT_GE(s.Fd, 0) << k.What << " " << i;
            ASSERT_TRUE(sendAll(s.Fd, k.Sent)) << k.What << " " << i;
            stalled.push_back({&k, std::move(s)});
        }
    }

    // A miner on a connection of its own fetches work and reports its hash rate.
    httplib::Client miner(url);
    miner.set_connection_timeout(10);
    miner.set_read_timeout(10);
    auto res = miner.Get("/getwork?addr=qel1abc&worker=rig");
    ASSERT_TRUE(res) << "getwork behind the stalled bodies: " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    res = miner.Post("/heartbeat", R"({"addr":"qel1abc","hashrate":12.5,"worker":"rig"})", "application/json");
    ASSERT_TRUE(res) << "heartbeat behind the stalled bodies: " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);

    // Each stalled request is answered and its connection closed once its time is up,
    // however slowly the machine runs.
    const auto until = std::chrono::steady_clock::now() + 180s;
    for (const stalledClient& s : stalled) {
        std::string got;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        ASSERT_TRUE(peerClosed(s.Socket.Fd, std::max(left, 0ms), &got)) << s.Kind->What << ": still open";
        EXPECT_EQ(replyStatuses(got), s.Kind->Replies) << s.Kind->What << ": " << got;
        EXPECT_THAT(got, ::testing::EndsWith(R"({"error":"bad request"})")) << s.Kind->What;
    }
    stalled.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_TRUE(stop(node, SIGTERM, 60s));
    EXPECT_EQ(node.Status, 0);
}

}  // namespace
