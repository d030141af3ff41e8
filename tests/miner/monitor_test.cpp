// The monitoring through the built program: what /metrics and /summary report against
// what a node saw, a server that hostile clients cannot tie up, and the variable that
// switches it all on (and nothing else when it is absent or wrong).
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devnode/process.h"
#include "miner/http.h"
#include "miner/monitor.h"
#include "miner/node.h"
#include "miner/state.h"
#include "test_server.h"
#include "threads.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

const std::string testAddr = "qel1" + std::string(40, 'b');
const std::string headerHex(248, '0');

// Jobs at a height below the dataset's, so that a worker needs nothing but its own VM.
std::string job(const std::string& id, const std::string& target, int height, int epoch) {
    return R"({"id":")" + id + R"(","header":")" + headerHex + R"(","target":")" + target +
           R"(","seed":"c0ffee","epoch":)" + std::to_string(epoch) + R"(,"height":)" + std::to_string(height) +
           R"(,"extranonce":5})";
}

// A node that hands out one job whose target every hash meets (or, with `quiet`, one
// that no hash meets) and counts what it answered.
struct countingNode {
    enum verdict { share, stale, duplicate, rejected, shareBlock, garbage, block, verdicts };
    qeltest::testServer Server;
    std::mutex Mu;
    std::array<std::uint64_t, verdicts> Answered{};
    std::uint64_t Submissions = 0;
    std::uint64_t GetworkGood = 0, GetworkBad = 0;
    std::uint64_t SubmitLimit;  // after this many submissions, a job that no hash meets

    explicit countingNode(std::uint64_t limit) : SubmitLimit(limit) {
        Server.Http.Get("/getwork", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(Mu);
            if (Submissions >= SubmitLimit) {
                ++GetworkGood;
                res.set_content(job("quiet", "", 8, 4), "application/json");
            } else if ((GetworkGood + GetworkBad) % 4 == 3) {
                ++GetworkBad;
                res.status = 503;
                res.set_content("<html>busy</html>", "text/html");
            } else {
                ++GetworkGood;
                res.set_content(job("busy", std::string(64, 'f'), 7, 3), "application/json");
            }
        });
        Server.Http.Post("/submitwork", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(Mu);
            // Each verdict a different number of times in the cycle, so that no two outcomes
            // could be mixed up unnoticed.
            static constexpr verdict cycle[] = {share,   stale,   share, duplicate, stale, share, rejected, shareBlock,
                                                garbage, garbage, block, block,     block, share, stale,    shareBlock};
            const verdict v = cycle[Submissions++ % std::size(cycle)];
            ++Answered[v];
            static const char* replies[verdicts] = {R"({"result":"share"})",
                                                    R"({"result":"stale"})",
                                                    R"({"result":"duplicate"})",
                                                    R"({"error":"low difficulty share"})",
                                                    R"({"result":"share","block":true})",
                                                    "<html>oops</html>",
                                                    R"({"result":"accepted","hash":"00ab"})"};
            res.set_content(replies[v], v == garbage ? "text/html" : "application/json");
        });
        Server.start();
    }

    std::uint64_t submitted() {
        std::lock_guard lock(Mu);
        return Submissions;
    }

    // What the miner should report, under the names of the outcomes it reports.
    std::map<std::string, std::uint64_t> expected() {
        std::lock_guard lock(Mu);
        return {{"accepted", Answered[share] + Answered[shareBlock]},
                {"block", Answered[shareBlock] + Answered[block]},
                {"rejected", Answered[rejected]},
                {"stale", Answered[stale]},
                {"duplicate", Answered[duplicate]},
                {"failed", Answered[garbage]},
                {"getwork success", GetworkGood},
                {"getwork failure", GetworkBad}};
    }
};

// Sample lines of the text format, by name and labels exactly as written.
std::map<std::string, double> parseMetrics(const std::string& text) {
    std::map<std::string, double> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t sp = line.rfind(' ');
        out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
    }
    return out;
}

std::optional<std::string> get(int port, const std::string& path) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(10s);
    cli.set_read_timeout(20s);
    auto res = cli.Get(path);
    if (!res || res->status != 200) return std::nullopt;
    return res->body;
}

// Waits (generously) until the monitoring answers.
std::optional<std::string> getWhenUp(int port, const std::string& path, devnodetest::child& miner) {
    const auto deadline = steady::now() + 60s;
    while (steady::now() < deadline) {
        if (auto body = get(port, path)) return body;
        devnodetest::pump({&miner}, steady::now() + 200ms, [] { return false; });
    }
    return std::nullopt;
}

bool startMiner(devnodetest::child& miner, const std::vector<std::string>& env, const std::string& nodeURL,
                const std::string& threads = "1") {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "TOV_QEL_METRICS"};
    argv.insert(argv.end(), env.begin(), env.end());
    for (const std::string& a :
         {devnodetest::minerBinary, std::string("-node"), nodeURL, std::string("-addr"), testAddr,
          std::string("-worker"), std::string("rig-7"), std::string("-threads"), threads})
        argv.push_back(a);
    return devnodetest::start(miner, argv);
}

THREADED_TEST(Monitoring, ReportsWhatTheNodeAnswered) {
    countingNode node(48);
    const int port = qeltest::closedPort();
    devnodetest::child miner;
    const std::string nodeURL = "http://rig:s3cretpw@127.0.0.1:" + std::to_string(node.Server.Port);
    ASSERT_TRUE(startMiner(miner, {"TOV_QEL_METRICS=127.0.0.1:" + std::to_string(port)}, nodeURL, "2"));
    ASSERT_TRUE(getWhenUp(port, "/metrics", miner)) << miner.OutText;

    // Both sides settle once the quiet job is out (the poller still fetches every 3 s):
    // compare while the node's counts stand still around a scrape.
    std::map<std::string, std::uint64_t> want, fromMetrics, fromSummary;
    std::map<std::string, double> metrics;
    nlohmann::json summary;
    std::string metricsText, summaryText;
    bool settled = false;
    const auto deadline = steady::now() + 90s;
    while (!settled && steady::now() < deadline) {
        devnodetest::pump({&miner}, steady::now() + 200ms, [] { return false; });
        want = node.expected();
        if (node.submitted() < 48) continue;
        auto m = get(port, "/metrics");
        auto s = get(port, "/summary");
        if (!m || !s || node.expected() != want) continue;
        metricsText = *m, summaryText = *s;
        metrics = parseMetrics(metricsText);
        summary = nlohmann::json::parse(summaryText);
        for (const char* o : {"accepted", "block", "rejected", "stale", "duplicate", "failed"}) {
            fromMetrics[o] =
                static_cast<std::uint64_t>(metrics["qel_miner_submissions_total{outcome=\"" + std::string(o) + "\"}"]);
            fromSummary[o] = summary["submissions"][o].get<std::uint64_t>();
        }
        fromMetrics["getwork success"] =
            static_cast<std::uint64_t>(metrics["qel_miner_getwork_total{outcome=\"success\"}"]);
        fromMetrics["getwork failure"] =
            static_cast<std::uint64_t>(metrics["qel_miner_getwork_total{outcome=\"failure\"}"]);
        fromSummary["getwork success"] = summary["getwork"]["successes"].get<std::uint64_t>();
        fromSummary["getwork failure"] = summary["getwork"]["failures"].get<std::uint64_t>();
        // Two workers' fetches may end in either order: the latest to end decides whether
        // the node counts as up, until the poller's next fetch.
        settled = fromMetrics == want && fromSummary == want && metrics["qel_miner_node_up"] == 1;
    }
    EXPECT_EQ(fromMetrics, want) << metricsText;
    EXPECT_EQ(fromSummary, want) << summaryText;
    ASSERT_TRUE(settled);
    for (const char* o : {"accepted", "block", "rejected", "stale", "duplicate", "failed", "getwork failure"})
        EXPECT_GT(want[o], 0u) << o;  // the pattern reached every outcome

    // The current job, the node's state, the settings and the workers.
    EXPECT_EQ(metrics["qel_miner_job_height"], 8);
    EXPECT_EQ(metrics["qel_miner_job_epoch"], 4);
    EXPECT_EQ(metrics["qel_miner_node_up"], 1);
    EXPECT_EQ(metrics["qel_miner_threads"], 2);
    EXPECT_GT(metrics["qel_miner_getwork_last_success_timestamp_seconds"], 1.7e9);
    EXPECT_EQ(summary["job"]["height"], 8);
    EXPECT_EQ(summary["getwork"]["node_up"], true);
    EXPECT_EQ(summary["settings"]["worker"], "rig-7");
    EXPECT_EQ(summary["settings"]["address"], testAddr);
    EXPECT_EQ(summary["settings"]["node"], "http://rig:xxxxx@127.0.0.1:" + std::to_string(node.Server.Port));
    EXPECT_EQ(metricsText.find("s3cretpw"), std::string::npos);
    EXPECT_EQ(summaryText.find("s3cretpw"), std::string::npos);
    EXPECT_NE(metricsText.find("node=\"http://rig:xxxxx@127.0.0.1:"), std::string::npos);
    for (const char* w : {"0", "1"}) {
        const std::string labels = std::string("{worker=\"") + w + "\"";
        EXPECT_GT(metrics["qel_miner_worker_hashes_total" + labels + "}"], 0) << w;
        EXPECT_GT(metrics["qel_miner_worker_hashrate" + labels + ",window=\"15s\"}"], 0) << w;
        EXPECT_EQ(metrics["qel_miner_worker_hashes_in_flight" + labels + "}"], 1) << w;
    }
    EXPECT_GE(metrics["qel_miner_hashes_total"], metrics["qel_miner_worker_hashes_total{worker=\"0\"}"] +
                                                     metrics["qel_miner_worker_hashes_total{worker=\"1\"}"] - 2);
    EXPECT_GT(metrics["qel_miner_hashrate{window=\"1m\"}"], 0);
    EXPECT_FALSE(summary["engine"]["aes"].get<std::string>().empty());
    EXPECT_FALSE(summary["engine"]["executor"].get<std::string>().empty());
}

// Sends `request` on a new connection and returns all that comes back before the server
// closes it.
std::string exchange(int port, const std::string& request) {
    std::string got;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        while (::poll(&p, 1, 60'000) > 0) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got;
}

// The header lines of an answer (after the status line), by name.
std::map<std::string, std::string> headersOf(const std::string& answer) {
    std::map<std::string, std::string> out;
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        const std::size_t next = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        const std::size_t colon = line.find(": ");
        out[line.substr(0, colon)] = line.substr(colon + 2);
        at = next;
    }
    return out;
}

// The soft limit on open files of a process, as /proc/<pid>/limits gives it.
std::string openFilesLimit(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream fields(line.substr(14));
        std::string soft;
        fields >> soft;
        return soft;
    }
    return "";
}

THREADED_TEST(Monitoring, HeadSubmitTimesAndTheProcessInARealScrape) {
    countingNode node(4);
    const int port = qeltest::closedPort();
    devnodetest::child miner;
    ASSERT_TRUE(startMiner(miner, {"TOV_QEL_METRICS=127.0.0.1:" + std::to_string(port)}, node.Server.url()));
    ASSERT_TRUE(getWhenUp(port, "/metrics", miner)) << miner.OutText;

    // Once the node's count of submissions stands still around a scrape, every one of them
    // has been timed.
    std::map<std::string, double> metrics;
    std::string metricsText;
    std::uint64_t submitted = 0;
    const auto deadline = steady::now() + 90s;
    while (steady::now() < deadline) {
        devnodetest::pump({&miner}, steady::now() + 200ms, [] { return false; });
        submitted = node.submitted();
        if (submitted < 4) continue;
        const auto m = get(port, "/metrics");
        if (!m || node.submitted() != submitted) continue;
        metricsText = *m;
        metrics = parseMetrics(metricsText);
        if (metrics["qel_miner_submit_duration_seconds_count"] == static_cast<double>(submitted)) break;
    }
    ASSERT_EQ(metrics["qel_miner_submit_duration_seconds_count"], static_cast<double>(submitted)) << metricsText;
    EXPECT_EQ(metrics["qel_miner_submit_duration_seconds_bucket{le=\"+Inf\"}"], static_cast<double>(submitted));
    EXPECT_GT(metrics["qel_miner_submit_duration_seconds_sum"], 0);
    double previous = 0;
    for (const char* le : {"0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"}) {
        const std::string name = std::string("qel_miner_submit_duration_seconds_bucket{le=\"") + le + "\"}";
        ASSERT_TRUE(metrics.count(name)) << name << "\n" << metricsText;
        EXPECT_GE(metrics[name], previous) << name;
        previous = metrics[name];
    }
    // The first verdicts of the node's cycle are shares: one was the latest accepted.
    EXPECT_GE(metrics["qel_miner_last_share_timestamp_seconds"], metrics["qel_miner_start_time_seconds"]);
    EXPECT_EQ(metrics["qel_miner_node_switches_total"], 0);
    EXPECT_NE(metricsText.find("\n# TYPE qel_miner_submit_duration_seconds histogram\n"), std::string::npos);
    EXPECT_NE(metricsText.find("\n# TYPE qel_miner_node_switches_total counter\n"), std::string::npos);
    EXPECT_NE(metricsText.find("\n# TYPE process_cpu_seconds_total counter\n"), std::string::npos);

    // The process's own figures, against what the kernel says of the child.
    EXPECT_EQ(metrics["process_start_time_seconds"], metrics["qel_miner_start_time_seconds"]);
    EXPECT_GT(metrics["process_cpu_seconds_total"], 0);
    EXPECT_GT(metrics["process_resident_memory_bytes"], 0);
    EXPECT_GE(metrics["process_virtual_memory_bytes"], metrics["process_resident_memory_bytes"]);
    EXPECT_GE(metrics["process_open_fds"], 4);  // the standard three and the listening socket
    const std::string limit = openFilesLimit(miner.Pid);
    ASSERT_FALSE(limit.empty());
    if (limit == "unlimited") {
        EXPECT_TRUE(std::isinf(metrics["process_max_fds"]));
    } else {
        EXPECT_EQ(metrics["process_max_fds"], std::stod(limit));
    }
    EXPECT_LE(metrics["process_open_fds"], metrics["process_max_fds"]);

    const auto summaryText = get(port, "/summary");
    ASSERT_TRUE(summaryText);
    const nlohmann::json summary = nlohmann::json::parse(*summaryText);
    EXPECT_GE(summary["last_share_time"].get<double>(), summary["start_time"].get<double>());
    EXPECT_EQ(summary["node_switches"], 0);

    // HEAD /metrics: the status and the headers of GET, and nothing after them.
    const std::string getAnswer = exchange(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string headAnswer = exchange(port, "HEAD /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(getAnswer.starts_with("HTTP/1.1 200 OK\r\n")) << getAnswer;
    ASSERT_TRUE(headAnswer.starts_with("HTTP/1.1 200 OK\r\n")) << headAnswer;
    EXPECT_EQ(headAnswer.find("\r\n\r\n") + 4, headAnswer.size()) << "a body came with HEAD: " << headAnswer;
    std::map<std::string, std::string> getHeaders = headersOf(getAnswer), headHeaders = headersOf(headAnswer);
    EXPECT_EQ(getHeaders["Content-Length"], std::to_string(getAnswer.size() - getAnswer.find("\r\n\r\n") - 4));
    // The figures move between the two requests (the CPU time, at least): the length of a
    // body of the moment, not necessarily the same.
    ASSERT_TRUE(headHeaders.count("Content-Length")) << headAnswer;
    EXPECT_GT(std::stoull(headHeaders["Content-Length"]), 1000u);
    getHeaders.erase("Content-Length"), headHeaders.erase("Content-Length");
    EXPECT_EQ(headHeaders, getHeaders);
    EXPECT_FALSE(miner.Status.has_value());
}

THREADED_TEST(Monitoring, CountsThePollersMovesToAnotherNode) {
    qel::minerState rig;
    qel::initHttp();
    qeltest::testServer mainNode, backup;
    std::atomic<bool> mainUp{false};
    mainNode.Http.Get("/getwork", [&](const httplib::Request&, httplib::Response& res) {
        if (!mainUp.load()) {
            res.status = 503;
            return;
        }
        res.set_content(job("main", "", 7, 3), "application/json");
    });
    backup.Http.Get("/getwork", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(job("backup", "", 7, 3), "application/json");
    });
    mainNode.start();
    backup.start();
    rig.addr = testAddr;
    rig.nodeURL = mainNode.url();
    rig.BackupURLs = {backup.url()};
    rig.NodeInUse.store(0);
    qel::forgetExchanges(rig);

    const int port = qeltest::closedPort();
    const qel::listeningSocket listener = qel::openMonitorSocket({"127.0.0.1", std::to_string(port)});
    ASSERT_FALSE(listener.Error) << listener.Error->Message;
    std::atomic<bool> stop{false};
    qel::monitorSettings settings;
    settings.Threads = 1;
    std::thread server([&] { qel::serveMonitor(rig, listener.Fd, settings, stop); });
    const auto switches = [&] {
        const auto text = get(port, "/metrics");
        const auto summary = get(port, "/summary");
        EXPECT_TRUE(text && summary);
        const double fromMetrics = text ? parseMetrics(*text)["qel_miner_node_switches_total"] : -1;
        const double fromSummary = summary ? nlohmann::json::parse(*summary)["node_switches"].get<double>() : -2;
        EXPECT_EQ(fromMetrics, fromSummary);
        return fromMetrics;
    };
    const double before = switches();
    {
        qeltest::logCapture log;  // the poller's lines are another test's business
        // Five failed polls of the main node, the move to the backup and a poll there.
        qel::workLoopFor(rig, 1ms, qel::failoverAfter + 1, 1h);
        EXPECT_EQ(rig.NodeInUse.load(), 1u);
        EXPECT_EQ(switches(), before + 1);
        // Polls of the backup alone leave the count as it is.
        qel::workLoopFor(rig, 1ms, 2, 1h);
        EXPECT_EQ(switches(), before + 1);
        // The main node hands out work again: the next look returns to it.
        mainUp.store(true);
        qel::workLoopFor(rig, 1ms, 1, 0ns);
        EXPECT_EQ(rig.NodeInUse.load(), 0u);
        EXPECT_EQ(switches(), before + 2);
    }
    stop = true;
    server.join();
    rig.BackupURLs.clear();
    rig.NodeInUse.store(0);
    rig.nodeURL.clear();
    rig.current.store(nullptr);
}

// ---- Hostile clients -------------------------------------------------------------------

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the server closes the connection (true) or `limit` passes (false); what
// arrived goes to `got`.
bool closedByServer(int fd, std::chrono::milliseconds limit, std::string* got = nullptr) {
    const auto deadline = steady::now() + limit;
    while (steady::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
        if (got) got->append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

double hashesSoFar(int port) {
    const auto text = get(port, "/metrics");
    return text ? parseMetrics(*text)["qel_miner_hashes_total"] : -1;
}

THREADED_TEST(Monitoring, HostileClientsAreDroppedAndMiningGoesOn) {
    qeltest::testServer node;
    node.Http.Get("/getwork", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(job("quiet", "", 7, 3), "application/json");
    });
    node.start();
    const int port = qeltest::closedPort();
    devnodetest::child miner;
    ASSERT_TRUE(startMiner(miner, {"TOV_QEL_METRICS=" + std::to_string(port)}, node.url()));
    ASSERT_TRUE(getWhenUp(port, "/metrics", miner)) << miner.OutText;
    const double before = hashesSoFar(port);

    // Many idle connections, more than the server keeps.
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // A request head far beyond the cap, with no end.
    const int big = connectTo(port);
    ASSERT_GE(big, 0);
    const std::string junk = "GET /metrics HTTP/1.1\r\nX-Fill: " + std::string(64 * 1024, 'a');
    std::size_t sentBig = 0;
    // A client that sends a good request one byte a second.
    const int slow = connectTo(port);
    ASSERT_GE(slow, 0);
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n\r\n";

    // A normal scrape still gets through, with all of them holding on.
    EXPECT_TRUE(get(port, "/summary").has_value());

    std::size_t sentSlow = 0;
    bool slowDropped = false;
    std::string slowGot;
    const auto deadline = steady::now() + 45s;
    while (!slowDropped && steady::now() < deadline) {
        if (sentSlow < request.size() && ::send(slow, request.data() + sentSlow, 1, MSG_NOSIGNAL) == 1) ++sentSlow;
        while (sentBig < junk.size()) {
            const ssize_t n = ::send(big, junk.data() + sentBig, junk.size() - sentBig, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            sentBig += static_cast<std::size_t>(n);
        }
        slowDropped = closedByServer(slow, 1s, &slowGot);
    }
    EXPECT_TRUE(slowDropped) << "the slow client is still connected";
    EXPECT_LT(sentSlow, request.size()) << "the slow client got to send its whole request";
    EXPECT_EQ(slowGot, "");

    std::string bigGot;
    EXPECT_TRUE(closedByServer(big, 30s, &bigGot)) << "the oversized request is still connected";
    EXPECT_EQ(bigGot.find("200 OK"), std::string::npos);
    std::size_t stillOpen = 0;
    for (const int fd : idle) stillOpen += closedByServer(fd, 100ms) ? 0 : 1;
    for (const int fd : idle) ::close(fd);
    ::close(big);
    ::close(slow);
    EXPECT_EQ(stillOpen, 0u) << "idle connections outlived their time";

    // The server answers as before, and the workers never stopped.
    const auto text = get(port, "/metrics");
    ASSERT_TRUE(text.has_value());
    EXPECT_GT(parseMetrics(*text)["qel_miner_hashes_total"], before);
    EXPECT_FALSE(miner.Status.has_value());
}

// ---- The variable ----------------------------------------------------------------------

// Listening TCP sockets held by the process.
std::size_t listeningSockets(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(fdDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            char target[256];
            const ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string t(target, static_cast<std::size_t>(n));
            if (t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
        }
        ::closedir(d);
    }
    std::size_t listening = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string x; fields >> x;) f.push_back(x);
            if (f.size() > 9 && f[3] == "0A" && inodes.count(f[9])) ++listening;
        }
    }
    return listening;
}

bool hasMonitorThread(pid_t pid) {
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    bool found = false;
    if (DIR* d = ::opendir(taskDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::ifstream comm(taskDir + "/" + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            found = found || name == "qel-monitor";
        }
        ::closedir(d);
    }
    return found;
}

THREADED_TEST(Monitoring, VariableSwitchesItOnAndABadOneOnlyGivesOneLine) {
    // A port that is taken.
    const int busyFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(busyFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(busyFd, 1), 0);
    ASSERT_EQ(::getsockname(busyFd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const std::string busy = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    const std::string free = "127.0.0.1:" + std::to_string(qeltest::closedPort());

    struct row {
        std::vector<std::string> Env;
        std::string Line;  // the one extra log line, or empty
        bool Serves;
    };
    const std::vector<row> rows = {
        {{}, "", false},
        {{"TOV_QEL_METRICS="}, "", false},
        {{"TOV_QEL_METRICS=" + free}, "monitoring: listening on http://" + free + " (/metrics, /summary)", true},
        {{"TOV_QEL_METRICS=metrics please"},
         "monitoring off: TOV_QEL_METRICS=\"metrics please\" is not [host:]port",
         false},
        {{"TOV_QEL_METRICS=127.0.0.1:70000"},
         "monitoring off: TOV_QEL_METRICS=\"127.0.0.1:70000\" is not [host:]port",
         false},
        {{"TOV_QEL_METRICS=" + busy},
         "monitoring off: cannot listen on \"" + busy + "\": Address already in use",
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.Env.empty() ? "no variable" : r.Env[0]);
        qeltest::testServer node;
        std::atomic<int> fetches{0};
        node.Http.Get("/getwork", [&](const httplib::Request&, httplib::Response& res) {
            ++fetches;
            res.set_content(job("quiet", "", 7, 3), "application/json");
        });
        node.start();
        devnodetest::child miner;
        ASSERT_TRUE(startMiner(miner, r.Env, node.url()));
        // The poller starts after the monitoring has had its say: its first fetch (the
        // second in all) means that whatever monitoring there is, is up or given up.
        const auto deadline = steady::now() + 60s;
        while (fetches.load() < 2 && steady::now() < deadline)
            devnodetest::pump({&miner}, steady::now() + 100ms, [] { return false; });
        devnodetest::pump({&miner}, steady::now() + 200ms, [] { return false; });
        ASSERT_GE(fetches.load(), 2) << miner.OutText;

        EXPECT_EQ(listeningSockets(miner.Pid), r.Serves ? 1u : 0u);
        EXPECT_EQ(hasMonitorThread(miner.Pid), r.Serves);
        std::vector<std::string> messages;
        for (const std::string& l : devnodetest::lines(miner.OutText))
            messages.push_back(l.size() > 20 ? l.substr(20) : l);
        // Banner (three lines), start-up line, first contact line, then the one line.
        ASSERT_GE(messages.size(), 5u) << miner.OutText;
        EXPECT_EQ(messages[4], "connected - mining");
        if (r.Line.empty()) {
            EXPECT_EQ(messages.size(), 5u) << miner.OutText;
        } else {
            ASSERT_EQ(messages.size(), 6u) << miner.OutText;
            EXPECT_EQ(messages[5], r.Line);
        }
        EXPECT_FALSE(miner.Status.has_value()) << "the miner stopped";
    }
    ::close(busyFd);
}

THREADED_TEST(Monitoring, LeavesTheMinerItsDescriptors) {
    qel::minerState rig;
    // Under a descriptor limit that leaves only a few numbers below the reserve, the
    // server answers no connection that would take one of the reserved descriptors: those
    // stay for the miner's exchanges with the node.
    const int port = qeltest::closedPort();
    const qel::listeningSocket listener = qel::openMonitorSocket({"127.0.0.1", std::to_string(port)});
    ASSERT_FALSE(listener.Error) << listener.Error->Message;
    const int lowestFree = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    constexpr int belowReserve = 4;
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowestFree + qel::monitorDescriptorReserve + belowReserve);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    // Descriptors held elsewhere in the process take every number below the reserve.
    std::vector<int> held;
    for (int i = 0; i < belowReserve; ++i) held.push_back(::fcntl(0, F_DUPFD_CLOEXEC, 0));
    ASSERT_EQ(held.back(), lowestFree + belowReserve - 1);

    std::atomic<bool> stop{false};
    std::thread server([&] { qel::serveMonitor(rig, listener.Fd, qel::monitorSettings{}, stop); });
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < 2 * belowReserve; ++i) {
        const int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        std::string got;
        EXPECT_TRUE(closedByServer(fd, 30s, &got));
        EXPECT_EQ(got, "") << "answered on a reserved descriptor";
        ::close(fd);
    }
    for (const int fd : held) ::close(fd);
    // With the numbers free again, a scrape is answered.
    EXPECT_TRUE(get(port, "/metrics").has_value());

    stop = true;
    server.join();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
