// The monitoring's parts in-process: the listen address, the sliding-window rates, the
// answers to requests, and the exposition format as promtool reads it; also the example
// Prometheus configuration and alert rules that ship with the miner.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alloc_fault.h"
#include "miner/http.h"
#include "miner/metrics.h"
#include "miner/monitor.h"
#include "miner/rates.h"
#include "miner/state.h"
#include "miner/submit.h"
#include "test_server.h"
#include "threads.h"

namespace {

using namespace std::chrono_literals;

const std::string packagingDir = TOV_TEST_DATA_DIR "/../../packaging/prometheus";

bool havePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

#define REQUIRE_PROMTOOL()                                                        \
    if (!havePromtool())                                                          \
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus); the " \
                    "exposition format and the alert rules are not checked"

struct commandResult {
    int Status = -1;
    std::string Output;
};

// Runs a shell command with `input` (if any) on its standard input.
commandResult run(const std::string& command, const std::optional<std::string>& input = std::nullopt) {
    std::string full = command;
    std::string inputFile;
    if (input) {
        char name[] = "/tmp/qel-metrics-XXXXXX";
        const int fd = ::mkstemp(name);
        inputFile = name;
        ::close(fd);
        std::ofstream(inputFile) << *input;
        full += " < " + inputFile;
    }
    commandResult r;
    if (FILE* p = ::popen((full + " 2>&1").c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.Output.append(buf, n);
        const int st = ::pclose(p);
        r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    if (!inputFile.empty()) ::unlink(inputFile.c_str());
    return r;
}

TEST(ListenAddress, ReadsPortHostAndBracketedIPv6) {
    struct row {
        std::string Text;
        std::optional<std::pair<std::string, std::string>> Want;
    };
    const std::vector<row> rows = {
        {"9464", {{"127.0.0.1", "9464"}}},
        {":9464", {{"127.0.0.1", "9464"}}},
        {"127.0.0.1:9464", {{"127.0.0.1", "9464"}}},
        {"0.0.0.0:1", {{"0.0.0.0", "1"}}},
        {"localhost:65535", {{"localhost", "65535"}}},
        {"[::1]:9464", {{"::1", "9464"}}},
        {"00080", {{"127.0.0.1", "80"}}},
        {"", std::nullopt},
        {"yes", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:0", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:99999999999999999999", std::nullopt},
        {"127.0.0.1:-1", std::nullopt},
        {"127.0.0.1:94a", std::nullopt},
        {"::1:9464", std::nullopt},
        {"[::1]", std::nullopt},
        {"[]:9464", std::nullopt},
        {"[::1]9464", std::nullopt},
        {"my host:9464", std::nullopt},
        {"http://127.0.0.1:9464", std::nullopt},
    };
    for (const row& r : rows) {
        const std::optional<qel::listenAddress> got = qel::parseListenAddress(r.Text);
        ASSERT_EQ(got.has_value(), r.Want.has_value()) << r.Text;
        if (got) {
            EXPECT_EQ(got->Host, r.Want->first) << r.Text;
            EXPECT_EQ(got->Port, r.Want->second) << r.Text;
        }
    }
}

TEST(Rates, GrowthOverEachWindowFromTheSamples) {
    // Two counters: the first grows 10 a second for the whole run, the second 100 a second
    // for the first 20 minutes and then stops.
    qel::rateSampler s;
    const qel::steadyTime t0{};
    const auto counts = [](int sec) {
        return std::vector<std::uint64_t>{10u * static_cast<std::uint64_t>(sec),
                                          100u * static_cast<std::uint64_t>(std::min(sec, 1200))};
    };
    struct row {
        int At;  // seconds since the first sample
        std::chrono::seconds Window;
        double First, Second;
    };
    const std::vector<row> rows = {
        {0, 15s, 0, 0},     // nothing to compare with yet
        {5, 15s, 10, 100},  // less than a window: the time since the first sample
        {30, 15s, 10, 100},   {30, 60s, 10, 100},
        {600, 900s, 10, 100}, {1220, 15s, 10, 0},  // stopped twenty seconds ago
        {1230, 60s, 10, 50},                       // stopped half a minute ago
        {1650, 900s, 10, 50},                      // stopped 450 s ago
        {2400, 900s, 10, 0},
    };
    int sampled = -1;
    for (const row& r : rows) {
        for (int sec = sampled + 1; sec <= r.At; ++sec) qel::addSample(s, t0 + std::chrono::seconds(sec), counts(sec));
        sampled = r.At;
        const std::vector<double> got = qel::ratesOver(s, t0 + std::chrono::seconds(r.At), counts(r.At), r.Window);
        ASSERT_EQ(got.size(), 2u);
        // The rings may hold a sample a step older than the window; allow for that step.
        const double slack = r.Window > 60s ? 0.012 : 0.07;
        EXPECT_NEAR(got[0], r.First, r.First * slack + 1e-9) << "at " << r.At << " over " << r.Window.count();
        EXPECT_NEAR(got[1], r.Second, r.Second * slack + 1e-9) << "at " << r.At << " over " << r.Window.count();
    }
    // Memory stays bounded however long the run.
    EXPECT_LE(s.Fine.Samples.size(), s.Fine.Capacity);
    EXPECT_LE(s.Coarse.Samples.size(), s.Coarse.Capacity);
}

TEST(Rates, CounterWithoutEarlierSampleCountsFromZero) {
    qel::rateSampler s;
    const qel::steadyTime t0{};
    qel::addSample(s, t0, {0});
    const std::vector<double> got = qel::ratesOver(s, t0 + 20s, {300, 40}, 15s);
    EXPECT_DOUBLE_EQ(got[0], 15);
    EXPECT_DOUBLE_EQ(got[1], 2);
}

TEST(Requests, OnlyGetOnTheTwoPaths) {
    qel::minerState rig;
    const qel::monitorSettings settings{
        .Node = "http://u:xxxxx@node", .Addr = "", .Worker = "", .Mode = "pplns", .Threads = 2, .StartTime = 0};
    const qel::rateSampler sampler;
    struct row {
        std::string Head;
        std::string StatusLine;
    };
    const std::vector<row> rows = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /summary HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /metrics?x=1 HTTP/1.1\n\n", "HTTP/1.1 200 OK"},
        {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"HEAD /summary HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /metrics/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /../etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const row& r : rows) {
        const std::string answer =
            qel::monitorResponse(rig, r.Head, settings, sampler, std::chrono::steady_clock::now());
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), r.StatusLine) << r.Head;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << r.Head;
        const std::size_t bodyAt = answer.find("\r\n\r\n") + 4;
        EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(answer.size() - bodyAt) + "\r\n"),
                  std::string::npos)
            << r.Head;
    }
}

// The monitoring server on a thread of its own, on an ephemeral port of 127.0.0.1; every
// allocation of that thread is subject to the faults of alloc_fault.h.
struct monitorThread {
    const qel::minerState& Rig;
    std::atomic<bool> Stop{false};
    int Port = 0;
    std::thread Thread;

    explicit monitorThread(const qel::minerState& r) : Rig(r) {
        const qel::listeningSocket socket = qel::openMonitorSocket({"127.0.0.1", "0"});
        EXPECT_FALSE(socket.Error);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ::getsockname(socket.Fd, reinterpret_cast<sockaddr*>(&sa), &len);
        Port = ntohs(sa.sin_port);
        Thread = std::thread([this, fd = socket.Fd] {
            qeltest::enrolInAllocationFaults();
            qel::monitorSettings settings;
            settings.Threads = 1;
            qel::serveMonitor(Rig, fd, settings, Stop);
        });
    }
    ~monitorThread() {
        qeltest::setAllocationFaults(qeltest::allocFaults::none);
        Stop.store(true);
        Thread.join();
    }

    // Sends `head` on a new connection and returns all that comes back before the server
    // closes it (nothing when the connection is refused or reset).
    std::string ask(const std::string& head) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<std::uint16_t>(Port));
        std::string out;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
            pollfd p{fd, POLLIN, 0};
            char buf[4096];
            // The server's own limit for an exchange is 5 seconds; this waits far longer.
            while (::poll(&p, 1, 60'000) > 0) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                out.append(buf, static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
        return out;
    }
};

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

THREADED_TEST(Serving, AnAllocationThatFailsCostsOneRequestAndServingGoesOn) {
    const qel::minerState rig;
    qeltest::logCapture log;
    monitorThread server(rig);
    EXPECT_EQ(statusLine(server.ask("GET /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");

    // Nothing can be allocated while the next request is read and answered.
    const std::size_t faultsBefore = qeltest::injectedAllocationFaults();
    qeltest::setAllocationFaults(qeltest::allocFaults::all);
    const std::string refused = server.ask("GET /metrics HTTP/1.1\r\n\r\n");
    qeltest::setAllocationFaults(qeltest::allocFaults::none);
    EXPECT_GT(qeltest::injectedAllocationFaults(), faultsBefore);
    EXPECT_EQ(statusLine(refused), "HTTP/1.1 503 Service Unavailable");
    const std::size_t bodyAt = refused.find("\r\n\r\n") + 4;
    EXPECT_NE(refused.find("\r\nContent-Length: " + std::to_string(refused.size() - bodyAt) + "\r\n"),
              std::string::npos)
        << refused;

    // The next requests are answered as ever.
    for (const char* path : {"/summary", "/metrics"}) {
        const std::string answer = server.ask(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << path;
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "monitoring: cannot answer a request: out of memory - answered 503, serving on");
}

THREADED_TEST(Serving, AServerThatCannotStartTriesAgainEverySecondSayingSoOnce) {
    const qel::minerState rig;
    qeltest::logCapture log;
    const std::size_t faultsBefore = qeltest::injectedAllocationFaults();
    // Not even the room for its connections can be had at first.
    qeltest::setAllocationFaults(qeltest::allocFaults::all);
    monitorThread server(rig);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (log.lines().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    qeltest::setAllocationFaults(qeltest::allocFaults::none);
    EXPECT_GT(qeltest::injectedAllocationFaults(), faultsBefore);
    EXPECT_EQ(statusLine(server.ask("GET /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "monitoring stopped: out of memory");
    EXPECT_EQ(lines[1], "monitoring serving again");
}

// A snapshot whose texts hold everything that could break the format.
qel::metricsSnapshot awkwardSnapshot() {
    qel::metricsSnapshot s;
    s.Settings = {.Node = "http://rig:xxxxx@pool.example:8080/a\"b\\c",
                  .Addr = "qel1" + std::string(40, 'f'),
                  .Worker = "rig \"7\"\\\n\t\xff\xfe end \xe2\x82\xac",
                  .Mode = "solo",
                  .Threads = 3,
                  .StartTime = 1797328174.625};
    s.Hashes = 18446744073709551615u;
    s.Rates = {1234.5, 0, 1e-7};
    s.Workers.resize(3);
    s.Workers[1].Hashes = 7;
    s.Workers[2].Rates = {3, 2, 1};
    s.Accepted = 5, s.Blocks = 1, s.Rejected = 2, s.Stale = 3, s.Duplicate = 4, s.Failed = 6;
    s.GetworkOK = 10, s.GetworkFailed = 2;
    s.LastGetworkOK = 1797328180.5;
    s.NodeReachable = true;
    s.NodeInUse = "http://b:xxxxx@backup.example/\"2\"", s.NodeNumber = 2;
    s.Height = 7, s.Epoch = 3;
    s.AesPath = "aesni", s.Executor = "jit";
    s.LastShare = 1797328179.25;
    // Per bucket: 1 at 10 ms, 2 at 50 ms, 3 at 500 ms, 1 at 10 s, 4 beyond.
    s.SubmitTimes = {1, 0, 2, 0, 0, 3, 0, 0, 0, 1, 4};
    s.SubmitSeconds = 61.5;
    s.NodeSwitches = 9;
    s.Process = {.ResidentBytes = 123'456'789'012,
                 .VirtualBytes = 987'654'321'098,
                 .CpuSeconds = 4321.125,
                 .OpenFds = 42,
                 .MaxFds = 1'048'576};
    return s;
}

TEST(Exposition, PromtoolAcceptsItWithAwkwardLabelValues) {
    REQUIRE_PROMTOOL();
    for (const bool withJob : {true, false}) {
        qel::metricsSnapshot s = awkwardSnapshot();
        if (!withJob) s.Height.reset(), s.Epoch.reset(), s.LastGetworkOK.reset();
        const std::string text = qel::renderMetrics(s);
        const commandResult r = run("promtool check metrics", text);
        EXPECT_EQ(r.Status, 0) << r.Output << "\n" << text;
        EXPECT_EQ(r.Output, "") << text;  // no lint complaint either
    }
}

TEST(Exposition, CarriesEveryFigureOnce) {
    const std::string text = qel::renderMetrics(awkwardSnapshot());
    for (const std::string line : {
             "qel_miner_hashes_total 18446744073709551615",
             "qel_miner_hashrate{window=\"15s\"} 1234.5",
             "qel_miner_worker_hashes_total{worker=\"1\"} 7",
             "qel_miner_worker_hashrate{worker=\"2\",window=\"15m\"} 1",
             "qel_miner_worker_hashes_in_flight{worker=\"2\"} 1",
             "qel_miner_submissions_total{outcome=\"accepted\"} 5",
             "qel_miner_submissions_total{outcome=\"block\"} 1",
             "qel_miner_submissions_total{outcome=\"rejected\"} 2",
             "qel_miner_submissions_total{outcome=\"stale\"} 3",
             "qel_miner_submissions_total{outcome=\"duplicate\"} 4",
             "qel_miner_submissions_total{outcome=\"failed\"} 6",
             "qel_miner_getwork_total{outcome=\"success\"} 10",
             "qel_miner_getwork_total{outcome=\"failure\"} 2",
             "qel_miner_getwork_last_success_timestamp_seconds 1797328180.5",
             "qel_miner_node_up 1",
             "qel_miner_node_in_use{node=\"http://b:xxxxx@backup.example/\\\"2\\\"\"} 2",
             "qel_miner_job_height 7",
             "qel_miner_job_epoch 3",
             "qel_miner_threads 3",
             "qel_miner_start_time_seconds 1797328174.625",
             "qel_miner_engine_info{aes=\"aesni\",executor=\"jit\"} 1",
         }) {
        const std::size_t at = text.find("\n" + line + "\n");
        EXPECT_NE(at, std::string::npos) << line << "\n" << text;
        EXPECT_EQ(text.find("\n" + line + "\n", at + 1), std::string::npos) << line;
    }
    // The worker name arrives escaped, with bytes that are not UTF-8 or are control
    // characters replaced, so that no line of the format can be forged.
    EXPECT_NE(text.find(R"(worker="rig \"7\"\\���� end €")"), std::string::npos) << text;
}

TEST(Exposition, LabelsShowNoCharacterThatDisguisesALine) {
    const std::string fffd = "\xef\xbf\xbd";
    struct row {
        std::string worker, Label;  // the name as given, and as the label shows it
    };
    const std::vector<row> rows = {
        {"rig\nqel_miner_node_up 1", "rig" + fffd + "qel_miner_node_up 1"},
        {"rig\r\x1b[2J", "rig" + fffd + fffd + "[2J"},
        {"rig\x7f", "rig" + fffd},
        {"rig\xc2\x85x", "rig" + fffd + "x"},  // C1: next line
        {"\xe2\x80\xaegir", fffd + "gir"},     // right-to-left override
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9"
         "c",
         "a" + fffd + "b" + fffd + "c"},
        {"\xe2\x81\xa6x\xe2\x81\xa9", fffd + "x" + fffd},                 // isolates
        {"\xe2\x80\x8ex\xe2\x80\x8f\xd8\x9c", fffd + "x" + fffd + fffd},  // marks
        {"\"q\" \\", "\\\"q\\\" \\\\"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
    };
    for (const row& r : rows) {
        qel::metricsSnapshot s = awkwardSnapshot();
        s.Settings.Worker = r.worker;
        const std::string text = qel::renderMetrics(s);
        EXPECT_NE(text.find(",worker=\"" + r.Label + "\",mode="), std::string::npos) << r.Label << "\n" << text;
        const nlohmann::json j = nlohmann::json::parse(qel::renderSummary(s));
        EXPECT_EQ(j["settings"]["worker"].get<std::string>().find_first_of("\n\r\x1b\x7f"), std::string::npos);
        EXPECT_EQ(j["settings"]["worker"].get<std::string>().find("\xe2\x80\xae"), std::string::npos);
    }
}

TEST(Summary, HoldsTheSameFiguresAsJSON) {
    const nlohmann::json j = nlohmann::json::parse(qel::renderSummary(awkwardSnapshot()));
    EXPECT_EQ(j["version"], "1.1");
    EXPECT_EQ(j["settings"]["node"], "http://rig:xxxxx@pool.example:8080/a\"b\\c");
    EXPECT_EQ(j["settings"]["threads"], 3);
    EXPECT_EQ(j["hashes"].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(j["hashrate"]["15s"], 1234.5);
    EXPECT_EQ(j["workers"].size(), 3u);
    EXPECT_EQ(j["workers"][2]["hashrate"]["1m"], 2);
    EXPECT_EQ(j["workers"][1]["hashes"], 7);
    EXPECT_EQ(j["workers"][0]["hashes_in_flight"], 1);
    EXPECT_EQ(j["submissions"],
              nlohmann::json(
                  {{"accepted", 5}, {"block", 1}, {"rejected", 2}, {"stale", 3}, {"duplicate", 4}, {"failed", 6}}));
    EXPECT_EQ(j["getwork"]["successes"], 10);
    EXPECT_EQ(j["getwork"]["failures"], 2);
    EXPECT_EQ(j["getwork"]["node_up"], true);
    EXPECT_EQ(j["node_in_use"], nlohmann::json({{"node", "http://b:xxxxx@backup.example/\"2\""}, {"number", 2}}));
    EXPECT_EQ(j["job"]["height"], 7);
    EXPECT_EQ(j["engine"]["aes"], "aesni");

    qel::metricsSnapshot idle = awkwardSnapshot();
    idle.Height.reset(), idle.Epoch.reset(), idle.LastGetworkOK.reset();
    const nlohmann::json k = nlohmann::json::parse(qel::renderSummary(idle));
    EXPECT_TRUE(k["job"].is_null());
    EXPECT_TRUE(k["getwork"]["last_success"].is_null());
}

TEST(NodeUp, TheLatestFetchOnTheSteadyClockDecides) {
    struct row {
        std::int64_t OkSteady, FailedSteady;
        bool Up;
    };
    const std::vector<row> rows = {
        {0, 0, false},                          // no fetch yet
        {0, 5'000'000'000, false},              // only failures
        {5'000'000'000, 0, true},               // only successes
        {7'000'000'000, 5'000'000'000, true},   // a success after a failure
        {5'000'000'000, 7'000'000'000, false},  // a failure after a success
        {5'000'000'000, 5'000'000'000, true},   // in the same nanosecond
    };
    for (const row& r : rows)
        EXPECT_EQ(qel::nodeUp(r.OkSteady, r.FailedSteady), r.Up) << r.OkSteady << " " << r.FailedSteady;
}

TEST(NodeUp, AWallClockSteppedBackAnHourChangesOnlyTheTimestampShown) {
    qel::minerState rig;
    qel::monitorSettings settings;
    settings.Threads = 1;
    const qel::rateSampler sampler;
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t wall = 1'797'328'180'000'000'000, hour = 3'600'000'000'000, second = 1'000'000'000;
    const std::int64_t steady = 100 * hour;
    // A failed fetch, then the clock is stepped back an hour, then fetches bring jobs again.
    qel::noteGetworkAt(rig, false, wall, steady);
    EXPECT_FALSE(qel::takeSnapshot(rig, settings, sampler, now).NodeReachable);
    qel::noteGetworkAt(rig, true, wall - hour + 3 * second, steady + 3 * second);
    qel::metricsSnapshot s = qel::takeSnapshot(rig, settings, sampler, now);
    EXPECT_TRUE(s.NodeReachable);
    EXPECT_EQ(s.LastGetworkOK, 1'797'324'583.0) << "the wall time of the fetch, as it was read";
    EXPECT_NE(qel::renderMetrics(s).find("\nqel_miner_node_up 1\n"), std::string::npos);
    // And the other way round: a failure after the step still counts as the latest.
    qel::noteGetworkAt(rig, false, wall - hour + 6 * second, steady + 6 * second);
    EXPECT_FALSE(qel::takeSnapshot(rig, settings, sampler, now).NodeReachable);
    rig.LastGetworkOK.store(0), rig.LastGetworkOKSteady.store(0), rig.LastGetworkFailedSteady.store(0);
    rig.GetworkOK.store(0), rig.GetworkFailed.store(0);
}

// The families a scrape holds, by name, with their types as the # TYPE lines give them.
std::map<std::string, std::string> familyTypes(const std::string& text) {
    std::map<std::string, std::string> types;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("# TYPE ")) continue;
        const std::size_t sp = line.find(' ', 7);
        types[line.substr(7, sp - 7)] = line.substr(sp + 1);
    }
    return types;
}

TEST(Exposition, SubmitTimesShareTimeSwitchesAndTheProcess) {
    const std::string text = qel::renderMetrics(awkwardSnapshot());
    const std::map<std::string, std::string> types = familyTypes(text);
    struct row {
        std::string Family, Type;
        std::vector<std::string> Lines;  // each exactly once
    };
    const std::vector<row> rows = {
        {"qel_miner_last_share_timestamp_seconds", "gauge", {"qel_miner_last_share_timestamp_seconds 1797328179.25"}},
        {"qel_miner_submit_duration_seconds",
         "histogram",
         {"qel_miner_submit_duration_seconds_bucket{le=\"0.01\"} 1",
          "qel_miner_submit_duration_seconds_bucket{le=\"0.025\"} 1",
          "qel_miner_submit_duration_seconds_bucket{le=\"0.05\"} 3",
          "qel_miner_submit_duration_seconds_bucket{le=\"0.1\"} 3",
          "qel_miner_submit_duration_seconds_bucket{le=\"0.25\"} 3",
          "qel_miner_submit_duration_seconds_bucket{le=\"0.5\"} 6",
          "qel_miner_submit_duration_seconds_bucket{le=\"1\"} 6",
          "qel_miner_submit_duration_seconds_bucket{le=\"2.5\"} 6",
          "qel_miner_submit_duration_seconds_bucket{le=\"5\"} 6",
          "qel_miner_submit_duration_seconds_bucket{le=\"10\"} 7",
          "qel_miner_submit_duration_seconds_bucket{le=\"+Inf\"} 11", "qel_miner_submit_duration_seconds_sum 61.5",
          "qel_miner_submit_duration_seconds_count 11"}},
        {"qel_miner_node_switches_total", "counter", {"qel_miner_node_switches_total 9"}},
        {"process_cpu_seconds_total", "counter", {"process_cpu_seconds_total 4321.125"}},
        {"process_resident_memory_bytes", "gauge", {"process_resident_memory_bytes 123456789012"}},
        {"process_virtual_memory_bytes", "gauge", {"process_virtual_memory_bytes 987654321098"}},
        {"process_open_fds", "gauge", {"process_open_fds 42"}},
        {"process_max_fds", "gauge", {"process_max_fds 1048576"}},
        {"process_start_time_seconds", "gauge", {"process_start_time_seconds 1797328174.625"}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(types.count(r.Family) ? types.at(r.Family) : "(none)", r.Type) << r.Family;
        for (const std::string& line : r.Lines) {
            const std::size_t at = text.find("\n" + line + "\n");
            EXPECT_NE(at, std::string::npos) << line << "\n" << text;
            EXPECT_EQ(text.find("\n" + line + "\n", at + 1), std::string::npos) << line;
        }
    }
    // Every bucket line of the histogram is one of those above: none left over.
    std::size_t buckets = 0;
    for (std::size_t at = 0;
         (at = text.find("\nqel_miner_submit_duration_seconds_bucket{", at + 1)) != std::string::npos;)
        ++buckets;
    EXPECT_EQ(buckets, qel::submitTimeBounds.size() + 1);
}

TEST(Exposition, HistogramBucketsAreCumulativeUpToTheCount) {
    // Whatever the counts per bucket, the bounds rise, the counts never fall, and the last
    // bucket, +Inf, is the count.
    const std::vector<std::array<std::uint64_t, qel::submitTimeBounds.size() + 1>> cases = {
        {},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5},
        {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
        {0, 18446744073709551615u, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& counts : cases) {
        qel::metricsSnapshot s = awkwardSnapshot();
        s.SubmitTimes = counts;
        std::uint64_t total = 0;
        for (const std::uint64_t c : counts) total += c;
        const std::string text = qel::renderMetrics(s);
        std::istringstream in(text);
        std::vector<std::pair<double, std::uint64_t>> seen;  // le, count
        std::optional<std::uint64_t> count;
        const std::string bucket = "qel_miner_submit_duration_seconds_bucket{le=\"";
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(bucket)) {
                const std::size_t close = line.find("\"} ");
                const std::string le = line.substr(bucket.size(), close - bucket.size());
                seen.emplace_back(le == "+Inf" ? HUGE_VAL : std::stod(le), std::stoull(line.substr(close + 3)));
            } else if (line.starts_with("qel_miner_submit_duration_seconds_count ")) {
                count = std::stoull(line.substr(line.find(' ') + 1));
            }
        }
        ASSERT_EQ(seen.size(), qel::submitTimeBounds.size() + 1);
        std::uint64_t running = 0;
        for (std::size_t b = 0; b < seen.size(); ++b) {
            running += counts[b];
            EXPECT_EQ(seen[b].second, running) << "bucket " << b;
            if (b + 1 < seen.size()) {
                EXPECT_DOUBLE_EQ(seen[b].first, static_cast<double>(qel::submitTimeBounds[b]) / 1e9);
                EXPECT_LT(seen[b].first, seen[b + 1].first);
            }
        }
        EXPECT_TRUE(std::isinf(seen.back().first));
        EXPECT_EQ(seen.back().second, total);
        EXPECT_EQ(count, total);
    }
}

TEST(Exposition, PromtoolAcceptsTheNewFamiliesEmptyAndFull) {
    REQUIRE_PROMTOOL();
    qel::metricsSnapshot empty;
    empty.Settings.Threads = 1;
    empty.Process.MaxFds = HUGE_VAL;  // no limit
    for (const qel::metricsSnapshot& s : {empty, awkwardSnapshot()}) {
        const std::string text = qel::renderMetrics(s);
        const commandResult r = run("promtool check metrics", text);
        EXPECT_EQ(r.Status, 0) << r.Output << "\n" << text;
        EXPECT_EQ(r.Output, "") << text;
    }
    EXPECT_NE(qel::renderMetrics(empty).find("\nprocess_max_fds +Inf\n"), std::string::npos);
    EXPECT_NE(qel::renderMetrics(empty).find("\nqel_miner_last_share_timestamp_seconds 0\n"), std::string::npos);
}

TEST(Summary, LastShareTimeAndNodeSwitches) {
    const nlohmann::json j = nlohmann::json::parse(qel::renderSummary(awkwardSnapshot()));
    EXPECT_EQ(j["last_share_time"], 1797328179.25);
    EXPECT_EQ(j["node_switches"], 9);
    const nlohmann::json none = nlohmann::json::parse(qel::renderSummary(qel::metricsSnapshot{}));
    EXPECT_TRUE(none.contains("last_share_time"));
    EXPECT_TRUE(none["last_share_time"].is_null());
    EXPECT_EQ(none["node_switches"], 0);
}

TEST(Requests, HeadOnMetricsIsTheHeadOfTheGetAnswer) {
    const qel::metricsSnapshot snap = awkwardSnapshot();
    int taken = 0;
    const auto figures = [&] {
        ++taken;
        return snap;
    };
    const std::string get = qel::monitorResponse("GET /metrics HTTP/1.1\r\n\r\n", figures);
    const std::size_t bodyAt = get.find("\r\n\r\n") + 4;
    ASSERT_EQ(get.substr(bodyAt), qel::renderMetrics(snap));
    for (const std::string head : {"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HEAD /metrics?x=1 HTTP/1.0\n\n"}) {
        EXPECT_EQ(qel::monitorResponse(head, figures), get.substr(0, bodyAt)) << head;
    }
    EXPECT_EQ(taken, 3);
    // Other methods are told what the path takes; nothing is measured for them.
    struct row {
        std::string Head, Allow;
    };
    const std::vector<row> rows = {
        {"POST /metrics HTTP/1.1\r\n\r\n", "\r\nAllow: GET, HEAD\r\n"},
        {"PUT /metrics HTTP/1.1\r\n\r\n", "\r\nAllow: GET, HEAD\r\n"},
        {"head /metrics HTTP/1.1\r\n\r\n", "\r\nAllow: GET, HEAD\r\n"},
    };
    for (const row& r : rows) {
        const std::string answer = qel::monitorResponse(r.Head, figures);
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 405 Method Not Allowed") << r.Head;
        EXPECT_NE(answer.find(r.Allow), std::string::npos) << answer;
    }
    EXPECT_EQ(taken, 3);
}

TEST(ProcessFigures, AreTheKernelsOwn) {
    const qel::processFigures before = qel::readProcessFigures();
    EXPECT_GT(before.ResidentBytes, 0u);
    EXPECT_GE(before.VirtualBytes, before.ResidentBytes);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(before.MaxFds, limit.rlim_cur == RLIM_INFINITY ? HUGE_VAL : static_cast<double>(limit.rlim_cur));
    EXPECT_GE(before.OpenFds, 3u);  // at least the standard three
    EXPECT_LT(static_cast<double>(before.OpenFds), before.MaxFds);

    // Sixteen descriptors more are counted, and the CPU time spent in between.
    std::vector<int> held;
    for (int i = 0; i < 16; ++i) held.push_back(::fcntl(0, F_DUPFD_CLOEXEC, 0));
    volatile std::uint64_t spin = 0;
    for (std::uint64_t i = 0; i < 50'000'000; ++i) spin = spin + i;
    const qel::processFigures after = qel::readProcessFigures();
    for (const int fd : held) ::close(fd);
    EXPECT_GE(after.OpenFds, before.OpenFds + 16);
    EXPECT_LE(after.OpenFds, before.OpenFds + 16 + 4);  // room for what another thread opened meanwhile
    EXPECT_GT(after.CpuSeconds, before.CpuSeconds);
}

// The counts of the submission histogram, all buckets together.
std::uint64_t submitsTimed(const qel::minerState& rig) {
    std::uint64_t n = 0;
    for (const auto& c : rig.SubmitTimeCounts) n += c.load();
    return n;
}

THREADED_TEST(SubmitTimes, EveryExchangeIsTimedAndOnlyAnAcceptedOneStampsTheShareTime) {
    qel::minerState rig;
    qel::initHttp();
    struct row {
        int Status;
        std::string Body;
        bool Accepted;
    };
    const std::vector<row> rows = {
        {200, R"({"result":"share"})", true},
        {200, R"({"result":"share","block":true})", true},
        {200, R"({"result":"accepted","hash":"00ab"})", true},
        {200, R"({"result":"stale"})", false},
        {200, R"({"result":"duplicate"})", false},
        {200, R"({"error":"low difficulty share"})", false},
        {200, "<html>oops</html>", false},
        {500, "{}", false},
    };
    std::atomic<std::size_t> at{0};
    qeltest::testServer node;
    node.Http.Post("/submitwork", [&](const httplib::Request&, httplib::Response& res) {
        res.status = rows[at].Status;
        res.set_content(rows[at].Body, "application/json");
    });
    node.start();
    const std::uint64_t sharesBefore = rig.shares, blocksBefore = rig.blocks, rejectedBefore = rig.Rejected,
                        staleBefore = rig.Stale, duplicateBefore = rig.Duplicate, failedBefore = rig.SubmitFailed;
    qeltest::logCapture log;
    const auto wallNow = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    for (at = 0; at < rows.size(); ++at) {
        const row& r = rows[at];
        rig.LastShareTime.store(0);
        const std::uint64_t timed = submitsTimed(rig), sum = rig.SubmitTimeSum.load();
        const std::int64_t from = wallNow();
        qel::submit(rig, "j", 1, 7, node.url());
        const std::int64_t to = wallNow();
        EXPECT_EQ(submitsTimed(rig), timed + 1) << r.Body;
        EXPECT_GT(rig.SubmitTimeSum.load(), sum) << r.Body;
        if (r.Accepted) {
            EXPECT_GE(rig.LastShareTime.load(), from) << r.Body;
            EXPECT_LE(rig.LastShareTime.load(), to) << r.Body;
        } else {
            EXPECT_EQ(rig.LastShareTime.load(), 0) << r.Body;
        }
    }
    // A node that cannot be reached: the failed exchange is timed too.
    const std::uint64_t timed = submitsTimed(rig);
    qel::submit(rig, "j", 1, 7, "http://127.0.0.1:" + std::to_string(qeltest::closedPort()));
    EXPECT_EQ(submitsTimed(rig), timed + 1);
    EXPECT_EQ(rig.LastShareTime.load(), 0);

    rig.shares = sharesBefore, rig.blocks = blocksBefore, rig.Rejected = rejectedBefore, rig.Stale = staleBefore;
    rig.Duplicate = duplicateBefore, rig.SubmitFailed = failedBefore;
}

TEST(PrometheusExamples, ConfigurationAndRulesAreValid) {
    REQUIRE_PROMTOOL();
    const commandResult config = run("promtool check config " + packagingDir + "/prometheus.yml");
    EXPECT_EQ(config.Status, 0) << config.Output;
    const commandResult rules = run("promtool check rules " + packagingDir + "/qel-miner-rules.yml");
    EXPECT_EQ(rules.Status, 0) << rules.Output;
}

TEST(PrometheusExamples, AlertsFireForAStalledRigAndForStaleShares) {
    REQUIRE_PROMTOOL();
    const commandResult r = run("cd " + packagingDir + " && promtool test rules qel-miner-rules.test.yml");
    EXPECT_EQ(r.Status, 0) << r.Output;
}

}  // namespace
