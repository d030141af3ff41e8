// The node over HTTP on 127.0.0.1 with an ephemeral port.
#include "devnode/raw_client.h"
#include "threads.h"
#include "tools/qel-devnode/devnode.h"
#include "tools/qel-devnode/server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/resource.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace qel::devnode;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;

nodeConfig testConfig(std::chrono::milliseconds requestTimeout = 10s) {
    nodeConfig cfg;
    cfg.Difficulty = 2;
    cfg.RequestTimeout = requestTimeout;
    return cfg;
}

struct liveNode {
    std::unique_ptr<nodeState> Node;
    nodeServer Server;
    int Port = -1;
    std::thread Listener;
    std::mutex LogMu;
    std::vector<std::string> Logs;

    explicit liveNode(const nodeConfig& cfg = testConfig()) {
        // The fake digest is 0x40 followed by zeros: a share at difficulty 2, no block.
        Node = makeNode(
            cfg,
            [](const std::vector<std::uint8_t>&, std::span<const std::uint8_t>, std::uint64_t) {
                twfast::Digest d{};
                d[0] = 0x40;
                return std::optional(d);
            },
            [this](std::string_view line) {
                std::lock_guard lock(LogMu);
                Logs.emplace_back(line);
            },
            clock::now());
        setupServer(Server, *Node);
        Port = bindServer(Server, "127.0.0.1", 0);
        if (Port <= 0) return;
        Listener = std::thread([this] { Server.listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!Server.is_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~liveNode() {
        if (!Listener.joinable()) return;
        Server.stop();
        Listener.join();
    }
    std::string logText() {
        std::lock_guard lock(LogMu);
        std::string all;
        for (const auto& line : Logs) all += line + "\n";
        return all;
    }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", Port);
        c.set_connection_timeout(60);
        c.set_read_timeout(60);
        c.set_url_encode(false);  // send the query exactly as the miner escapes it
        return c;
    }
};

THREADED_TEST(Http, GetworkThenSubmitwork) {
    liveNode n;
    ASSERT_GT(n.Port, 0);
    auto c = n.client();
    auto res = c.Get("/getwork?addr=qel1abc&worker=rig+1%2Fa");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    json w = json::parse(res->body);
    for (const char* key : {"id", "header", "target", "seed"}) EXPECT_TRUE(w[key].is_string()) << key;
    for (const char* key : {"epoch", "height", "extranonce"}) EXPECT_TRUE(w[key].is_number_unsigned()) << key;
    {
        std::lock_guard lock(n.Node->Mu);
        EXPECT_TRUE(n.Node->Workers.contains("rig 1/a"));  // the query parameter arrives unescaped
    }

    const std::uint64_t nonce = w["extranonce"].get<std::uint64_t>() << 48;
    const std::string body = json{{"id", w["id"]}, {"nonce", std::to_string(nonce)}}.dump();
    res = c.Post("/submitwork", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body), (json{{"result", "share"}, {"block", false}}));

    res = c.Post("/heartbeat", R"({"addr":"qel1abc","hashrate":82.26666666666667,"worker":"rig 1/a"})",
                 "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

THREADED_TEST(Http, BadRequestsGetAJsonErrorAndTheNodeCarriesOn) {
    liveNode n;
    auto c = n.client();
    struct Case {
        const char* What;
        std::string Path;
        std::string Body;
        int Status;
    };
    const Case cases[] = {
        {"malformed submission", "/submitwork", "{\"id\":", 400},
        {"malformed heartbeat", "/heartbeat", "[]", 400},
        {"body just over 64 KiB", "/submitwork", std::string(maxBodyBytes + 1, 'x'), 413},
        {"unknown path", "/nothing", "{}", 404},
    };
    for (const auto& k : cases) {
        auto res = c.Post(k.Path, k.Body, "application/json");
        ASSERT_TRUE(res) << k.What;
        EXPECT_EQ(res->status, k.Status) << k.What;
        json body = json::parse(res->body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string())
            << k.What << ": " << res->body;
        // The node still answers.
        auto again = n.client().Get("/getwork?addr=qel1abc");
        ASSERT_TRUE(again) << k.What;
        EXPECT_EQ(again->status, 200) << k.What;
    }
}

std::string submission(const std::string& id) { return json{{"id", id}, {"nonce", "1"}}.dump(); }

THREADED_TEST(Http, BodiesAreCountedAsTheyArriveAndCompressedOnesRefused) {
    liveNode n;
    const std::string valid = submission("no-such-job");  // a well-formed submission: 200, unknown job
    std::string padded = valid;
    padded.insert(1, maxBodyBytes - valid.size(), ' ');  // exactly the limit
    struct Case {
        const char* What;
        std::string Body;
        bool Chunked;
        bool Compress;         // gzip it on the way
        const char* Encoding;  // a Content-Encoding header, or nullptr
        int Status;
    };
    const Case cases[] = {
        {"chunked, at the limit", padded, true, false, nullptr, 200},
        {"chunked, one byte over", padded + " ", true, false, nullptr, 413},
        {"gzip-compressed", valid, false, true, nullptr, 415},
        {"gzip-compressed and chunked", valid, true, true, nullptr, 415},
        {"marked deflate", valid, false, false, "deflate", 415},
        {"marked br", valid, false, false, "br", 415},
        {"marked identity", valid, false, false, "identity", 200},
    };
    for (const auto& k : cases) {
        auto c = n.client();
        c.set_compress(k.Compress);
        httplib::Headers headers;
        if (k.Encoding != nullptr) headers.emplace("Content-Encoding", k.Encoding);
        auto post = [&]() {
            if (!k.Chunked) return c.Post("/submitwork", headers, k.Body, "application/json");
            return c.Post(
                "/submitwork", headers,
                [&k](std::size_t offset, httplib::DataSink& sink) {
                    if (offset < k.Body.size()) {
                        sink.write(k.Body.data() + offset, std::min<std::size_t>(1000, k.Body.size() - offset));
                    } else {
                        sink.done();
                    }
                    return true;
                },
                "application/json");
        };
        httplib::Result res = post();
        ASSERT_TRUE(res) << k.What << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, k.Status) << k.What << ": " << res->body;
        json body = json::parse(res->body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body["error"].is_string()) << k.What << ": " << res->body;
        auto again = n.client().Get("/getwork?addr=qel1abc");
        ASSERT_TRUE(again) << k.What;
        EXPECT_EQ(again->status, 200) << k.What;
    }
    EXPECT_THAT(n.logText(), HasSubstr("bad request: POST \"/submitwork\": body larger than 65536 bytes"));
}

// A client that keeps sending once its body has been refused is cut off: the node neither
// reads the rest nor keeps it.
THREADED_TEST(Http, AnEndlessChunkedBodyIsCutOff) {
    liveNode n;
    devnodetest::rawSocket s = devnodetest::connectTo(n.Port);
    ASSERT_GE(s.Fd, 0);
    ASSERT_TRUE(devnodetest::sendAll(s.Fd, "POST /heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    const std::size_t chunks = 1024;  // 64 MiB, far more than the socket buffers hold
    std::size_t sent = 0;
    while (sent < chunks && devnodetest::sendAll(s.Fd, chunk)) ++sent;
    EXPECT_LT(sent, chunks) << "the node went on reading the body";
    auto again = n.client().Get("/getwork?addr=qel1abc");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

THREADED_TEST(Http, RequestsThatDoNotArriveInTimeAreCutOff) {
    liveNode n(testConfig(1s));  // a second for the whole request
    struct Case {
        const char* What;
        std::string Head;   // sent at once
        std::string Piece;  // then sent every 200 ms
    };
    const Case cases[] = {
        {"connects and says nothing", "", ""},
        {"one header line at a time", "GET /getwork?addr=qel1abc HTTP/1.1\r\n", "X-Slow: 1\r\n"},
        {"one body byte at a time",
         "POST /submitwork HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n", " "},
        {"one chunk at a time",
         "POST /submitwork HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
         "1\r\n \r\n"},
    };
    for (const auto& k : cases) {
        devnodetest::rawSocket s = devnodetest::connectTo(n.Port);
        ASSERT_GE(s.Fd, 0) << k.What;
        ASSERT_TRUE(devnodetest::sendAll(s.Fd, k.Head)) << k.What;
        // The connection must be closed long before the minute is out, however slowly the
        // machine runs; without a limit it stays open as long as the client keeps sending.
        bool closed = false;
        for (auto end = std::chrono::steady_clock::now() + 60s; !closed && std::chrono::steady_clock::now() < end;) {
            closed = devnodetest::peerClosed(s.Fd, 200ms) || !devnodetest::sendAll(s.Fd, k.Piece);
        }
        EXPECT_TRUE(closed) << k.What;
    }
    auto again = n.client().Get("/getwork?addr=qel1abc");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

THREADED_TEST(Http, AFloodOfHeaderLinesIsCutOff) {
    liveNode n;
    devnodetest::rawSocket s = devnodetest::connectTo(n.Port);
    ASSERT_GE(s.Fd, 0);
    std::string request = "GET /getwork?addr=qel1abc HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; request.size() < 2 * maxRequestBytes; ++i)
        request += fmt::format("X-Pad-{}: {}\r\n", i, std::string(60, 'p'));
    request += "\r\n";
    devnodetest::sendAll(s.Fd, request);  // may fail once the node has had enough
    std::string reply;
    EXPECT_TRUE(devnodetest::peerClosed(s.Fd, 60s, &reply));
    EXPECT_THAT(reply, ::testing::Not(HasSubstr("200 OK")));
}

THREADED_TEST(Http, SlowClientsNeitherStarveOthersNorHoldUpTheStop) {
    liveNode n(testConfig(600s));  // the request limit plays no part here
    devnodetest::trickle slow(n.Port, 40, 1s);
    ASSERT_EQ(slow.Sockets.size(), 40u);

    auto res = n.client().Get("/getwork?addr=qel1abc&worker=rig");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(slow.Open, 40) << "the node answered only by dropping slow clients";

    // The stop ends their connections instead of waiting for them.
    auto stopped = std::async(std::launch::async, [&n] {
        n.Server.stop();
        n.Listener.join();
    });
    const bool prompt = stopped.wait_for(60s) == std::future_status::ready;
    slow.Sender.request_stop();
    slow.Sender.join();
    slow.Sockets.clear();  // lets a server that waits for them end, so that the test ends
    stopped.wait();
    EXPECT_TRUE(prompt) << "the server did not stop while slow clients kept sending";
}

THREADED_TEST(Http, IdleAndSlowConnectionsDoNotStarveAMiner) {
    // Both ends of every connection live in this process: make room for them.
    constexpr int idleCount = 300, slowCount = 300;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const rlimit saved = files;
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * (idleCount + slowCount) + 100) GTEST_SKIP() << "too few file descriptors allowed";

    liveNode n(testConfig(60s));  // connections that say too little are not cut off during the test
    std::vector<devnodetest::rawSocket> idle;
    for (int i = 0; i < idleCount; ++i) idle.push_back(devnodetest::connectTo(n.Port));
    devnodetest::trickle slow(n.Port, slowCount, 1s);
    EXPECT_EQ(std::count_if(idle.begin(), idle.end(), [](const auto& s) { return s.Fd >= 0; }), idleCount);
    EXPECT_EQ(slow.Sockets.size(), static_cast<std::size_t>(slowCount));

    // A miner fetches work and hands in a share, again and again, while they stay open.
    for (int round = 0; round < 5; ++round) {
        httplib::Client c("127.0.0.1", n.Port);
        c.set_connection_timeout(15);
        c.set_read_timeout(15);
        const auto t0 = std::chrono::steady_clock::now();
        auto res = c.Get("/getwork?addr=qel1abc&worker=rig");
        ASSERT_TRUE(res) << "round " << round << ": " << httplib::to_string(res.error());
        ASSERT_EQ(res->status, 200) << "round " << round;
        const json w = json::parse(res->body);
        const std::uint64_t nonce = w["extranonce"].get<std::uint64_t>() << 48 | static_cast<std::uint64_t>(round);
        res = c.Post("/submitwork", json{{"id", w["id"]}, {"nonce", std::to_string(nonce)}}.dump(), "application/json");
        ASSERT_TRUE(res) << "round " << round << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200) << "round " << round;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "round " << round;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(slow.Open, slowCount) << "the node answered only by dropping slow clients";

    slow.Sender.request_stop();
    slow.Sender.join();
    slow.Sockets.clear();
    idle.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// However the pieces of a request arrive, it gets the replies it always got, each once:
// a body that comes after its head, a client that waits for 100 Continue before it sends
// its body, and a request that comes with the one before it.
THREADED_TEST(Http, RequestsInPiecesGetTheirRepliesOnce) {
    liveNode n;
    const std::string beat = R"({"addr":"qel1abc","hashrate":1.5,"worker":"rig"})";
    const std::string head = "POST /heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    const std::string whole = head + fmt::format("Content-Length: {}\r\n\r\n", beat.size()) + beat;
    const std::string expect = head + fmt::format("Content-Length: {}\r\nExpect: 100-continue\r\n\r\n", beat.size());
    std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < beat.size(); at += 20)
        chunked += fmt::format("{:x}\r\n{}\r\n", beat.substr(at, 20).size(), beat.substr(at, 20));
    chunked += "0\r\n\r\n";

    struct step {
        std::string Sent;
        std::size_t Replies;  // then waits until this many replies have come in all
    };
    // The text in pieces cut at the offsets, a moment apart; the last waits for a reply.
    auto pieces = [](const std::string& text, std::vector<std::size_t> cuts) {
        std::vector<step> steps;
        std::size_t from = 0;
        cuts.push_back(text.size());
        for (std::size_t to : cuts) {
            steps.push_back({text.substr(from, to - from), 0});
            from = to;
        }
        steps.back().Replies = 1;
        return steps;
    };
    struct Case {
        const char* What;
        std::vector<step> Steps;
        std::vector<int> Statuses;
    };
    const std::size_t bodyAt = whole.size() - beat.size(), chunksAt = chunked.find("\r\n\r\n") + 4;
    const Case cases[] = {
        {"the body after its head", pieces(whole, {bodyAt}), {200}},
        {"the body in pieces", pieces(whole, {bodyAt - 1, bodyAt + 1, bodyAt + 20}), {200}},
        {"chunks cut in their size lines and data",
         pieces(chunked, {chunksAt + 1, chunksAt + 10, chunked.size() - 3}),
         {200}},
        {"waits for 100 Continue", {{expect, 1}, {beat, 2}}, {100, 200}},
        {"two at once, the second body still to come",
         {{whole + whole.substr(0, bodyAt + 5), 1}, {beat.substr(5), 2}},
         {200, 200}},
        {"the second of two waits for 100 Continue", {{whole + expect, 2}, {beat, 3}}, {200, 100, 200}},
    };
    for (const auto& k : cases) {
        devnodetest::rawSocket s = devnodetest::connectTo(n.Port);
        ASSERT_GE(s.Fd, 0) << k.What;
        std::string got;
        for (const step& st : k.Steps) {
            ASSERT_TRUE(devnodetest::sendAll(s.Fd, st.Sent)) << k.What;
            if (st.Replies == 0) std::this_thread::sleep_for(100ms);  // lets the piece arrive on its own
            devnodetest::readReplies(s.Fd, st.Replies, 60s, got);
        }
        EXPECT_EQ(devnodetest::replyStatuses(got), k.Statuses) << k.What << ": " << got;
    }
}

THREADED_TEST(Http, UnknownPathsAreLoggedEscaped) {
    liveNode n;
    auto res = n.client().Get("/nothing%0A2026/01/01%2000:00:00%20share%20accepted");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    res = n.client().Post("/getwork", "{}", "application/json");  // a known path, the wrong method
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    const std::string log = n.logText();
    EXPECT_THAT(log,
                HasSubstr("request for an unknown path: \"GET\" \"/nothing\\n2026/01/01 00:00:00 share accepted\""));
    EXPECT_THAT(log, HasSubstr("request for an unknown path: \"POST\" \"/getwork\""));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("\nshare accepted")));
}

THREADED_TEST(Http, WorkerNamesAndPathsAreLoggedWithoutCharactersThatDisguiseALine) {
    liveNode n;
    auto res = n.client().Get("/getwork?addr=qel1abc&worker=%E2%80%AEgir%E2%80%A8rig");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    res = n.client().Get("/x%C2%85%E2%81%A6y");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    const std::string log = n.logText();
    EXPECT_THAT(log, HasSubstr("new worker \"\\u202egir\\u2028rig\" (address \"qel1abc\") gets extranonce"));
    EXPECT_THAT(log, HasSubstr("request for an unknown path: \"GET\" \"/x\\u0085\\u2066y\""));
    for (const char* raw : {"\xe2\x80\xae", "\xe2\x80\xa8", "\xc2\x85", "\xe2\x81\xa6"})
        EXPECT_THAT(log, ::testing::Not(HasSubstr(raw)));
}

}  // namespace
