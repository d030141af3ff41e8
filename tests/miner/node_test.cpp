// The node protocol client against a real HTTP server on 127.0.0.1: getwork URLs and
// requests, the outcomes of fetchWork, the publish rules, redirects, replies that are
// cut short, slow or endless, the heartbeat and the work poller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alloc_fault.h"
#include "miner/http.h"
#include "miner/http_testing.h"
#include "miner/node.h"
#include "miner/state.h"
#include "miner/submit.h"
#include "test_server.h"
#include "threads.h"

namespace {

using namespace std::chrono_literals;
using qeltest::logCapture;
using qeltest::testServer;

const std::string testAddr = "qel1" + std::string(40, 'a');

// The text of fetchWork's failure, or nothing when it succeeded.
std::optional<std::string> fetchError(qel::minerState& rig) {
    const std::optional<qel::failure> err = qel::fetchWork(rig);
    return err ? std::optional(err->Message) : std::nullopt;
}

// What the server saw of one request.
struct seenRequest {
    std::string Method;
    std::string Target;
    std::string Body;
    std::multimap<std::string, std::string, httplib::detail::ci> Headers;
};

// Header names a request carried, without the ones the server itself adds.
std::set<std::string> headerNames(const seenRequest& r) {
    std::set<std::string> names;
    for (const auto& [k, v] : r.Headers) {
        if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") names.insert(k);
    }
    return names;
}

bool subsetOf(const std::set<std::string>& names, const std::set<std::string>& allowed) {
    for (const auto& n : names) {
        if (!allowed.contains(n)) return false;
    }
    return true;
}

class NodeTest : public ::testing::Test {
protected:
    // The state a miner process would hand to what the tests run.
    qel::minerState Rig;
    static void SetUpTestSuite() { qel::initHttp(); }

    void SetUp() override {
        Rig.addr = testAddr;
        Rig.worker.clear();
        Rig.current.store(nullptr);
    }

    void TearDown() override {
        qel::setHttpTimeoutForTests(0);
        Rig.current.store(nullptr);
        Rig.nodeURL.clear();
        Rig.worker.clear();
    }

    // Serves every GET and POST with `reply` and records the requests.
    void serveAll(testServer& server, std::function<void(const httplib::Request&, httplib::Response&)> reply) {
        auto handler = [this, reply](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(Mu);
                Seen.push_back({req.method, req.target, req.body, {req.headers.begin(), req.headers.end()}});
            }
            reply(req, res);
        };
        server.Http.Get(".*", handler);
        server.Http.Post(".*", handler);
    }

    std::vector<seenRequest> requests() {
        std::lock_guard lock(Mu);
        return Seen;
    }

    std::mutex Mu;
    std::vector<seenRequest> Seen;
};

// A content type the test server does not compress, so that what a handler writes goes
// out at once (a compressor would hold it back until the body ends).
const char* streamType = "application/octet-stream";

const char* jobJSON = R"({"id":"j1","header":"ab","target":"ff","seed":"00","epoch":1,"height":7,"extranonce":3})";

// A time limit for the exchanges that must run into it: long enough that a reply on the
// loopback beats it on a busy machine; a node that stalls holds out for far longer.
constexpr long stallLimitMs = 8000;
constexpr int stallMs = 60000;

// ---- URLs and requests -------------------------------------------------------------

TEST_F(NodeTest, GetworkURL) {
    struct urlCase {
        std::string Base, Address, WorkerName, Want;
    };
    const std::vector<urlCase> cases = {
        {"http://n:1", "qel1ab", "", "http://n:1/getwork?addr=qel1ab"},
        {"http://n:1", "qel1ab", "rig 1/a", "http://n:1/getwork?addr=qel1ab&worker=rig+1%2Fa"},
        {"http://n:1/", "qel1ab", "", "http://n:1//getwork?addr=qel1ab"},
        {"https://n/pool", "qel1ab", "-._~azAZ09", "https://n/pool/getwork?addr=qel1ab&worker=-._~azAZ09"},
        {"http://n", "a b", "$&+,/:;=?@", "http://n/getwork?addr=a+b&worker=%24%26%2B%2C%2F%3A%3B%3D%3F%40"},
        {"http://n", "", "\xc3\xa9%\"#\x01\x7f", "http://n/getwork?addr=&worker=%C3%A9%25%22%23%01%7F"},
    };
    for (const auto& c : cases) {
        Rig.nodeURL = c.Base;
        Rig.addr = c.Address;
        Rig.worker = c.WorkerName;
        EXPECT_EQ(qel::getworkURL(Rig), c.Want);
    }
}

THREADED_TEST_F(NodeTest, GetworkRequestOnTheWire) {
    testServer server;
    serveAll(server,
             [](const httplib::Request&, httplib::Response& res) { res.set_content(jobJSON, "application/json"); });
    server.start();

    struct wireCase {
        std::string Suffix, WorkerName, WantTarget;
    };
    const std::vector<wireCase> cases = {
        {"", "rig 1/a", "/getwork?addr=" + testAddr + "&worker=rig+1%2Fa"},
        {"/", "", "//getwork?addr=" + testAddr},
        {"/pool/../x", "\xc3\xa9", "/pool/../x/getwork?addr=" + testAddr + "&worker=%C3%A9"},
    };
    for (const auto& c : cases) {
        Rig.nodeURL = server.url() + c.Suffix;
        Rig.worker = c.WorkerName;
        EXPECT_EQ(fetchError(Rig), std::nullopt);
    }
    const auto seen = requests();
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(seen[i].Method, "GET");
        EXPECT_EQ(seen[i].Target, cases[i].WantTarget);
        EXPECT_EQ(seen[i].Body, "");
        // No content type and nothing else of ours: only what the client sends by default.
        EXPECT_TRUE(subsetOf(headerNames(seen[i]), {"Host", "Accept", "Accept-Encoding"}))
            << ::testing::PrintToString(headerNames(seen[i]));
    }
}

THREADED_TEST_F(NodeTest, HeartbeatRequestOnTheWire) {
    testServer server;
    serveAll(server, [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    server.start();
    Rig.nodeURL = server.url();

    struct beatCase {
        std::string Address, WorkerName;
        double Hashrate;
        std::string WantBody;
    };
    const std::vector<beatCase> cases = {
        {"qel1ab", "", 0, R"({"addr":"qel1ab","hashrate":0,"worker":""})"},
        {"qel1ab", "rig", 1000, R"({"addr":"qel1ab","hashrate":1000,"worker":"rig"})"},
        {"<a>", "r&g", 1234.0 / 15.0, R"({"addr":"\u003ca\u003e","hashrate":82.26666666666667,"worker":"r\u0026g"})"},
    };
    logCapture log;
    for (const auto& c : cases) {
        Rig.addr = c.Address;
        Rig.worker = c.WorkerName;
        qel::sendSoloHeartbeat(Rig, c.Hashrate);
    }
    const auto seen = requests();
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(seen[i].Method, "POST");
        EXPECT_EQ(seen[i].Target, "/heartbeat");
        EXPECT_EQ(seen[i].Body, cases[i].WantBody);
        EXPECT_EQ(seen[i].Headers.count("Content-Type"), 1u);
        EXPECT_EQ(seen[i].Headers.find("Content-Type")->second, "application/json");
        EXPECT_TRUE(
            subsetOf(headerNames(seen[i]), {"Host", "Accept", "Accept-Encoding", "Content-Length", "Content-Type"}))
            << ::testing::PrintToString(headerNames(seen[i]));
    }
    EXPECT_TRUE(log.lines().empty());  // the 500 replies are not judged, nor logged
}

THREADED_TEST_F(NodeTest, HeartbeatFailureIsSilentAndItsReplyIsNotAwaited) {
    logCapture log;
    Rig.nodeURL = "http://127.0.0.1:" + std::to_string(qeltest::closedPort());
    qel::sendSoloHeartbeat(Rig, 5);

    // A reply whose body never ends: the heartbeat is over with the headers. The server's
    // handler still runs after the test is done with it, so what it writes must outlive
    // the server: it is declared first.
    std::atomic<bool> bodyEnded{false};
    std::atomic<int> beats{0};
    testServer server;
    server.Http.Post("/heartbeat", [&](const httplib::Request&, httplib::Response& res) {
        ++beats;
        res.set_chunked_content_provider(streamType, [&](std::size_t, httplib::DataSink& sink) {
            sink.write("{", 1);
            server.pause(stallMs);
            bodyEnded = true;
            return false;
        });
    });
    server.start();
    qel::setHttpTimeoutForTests(stallLimitMs);
    Rig.nodeURL = server.url();
    qel::sendSoloHeartbeat(Rig, 5);
    EXPECT_EQ(beats.load(), 1);
    EXPECT_FALSE(bodyEnded.load());
    EXPECT_TRUE(log.lines().empty());
}

// ---- Outcomes of fetchWork ---------------------------------------------------------

THREADED_TEST_F(NodeTest, FetchOutcomes) {
    struct outcomeCase {
        int Status;
        std::string Body;
        std::optional<std::string> WantError;  // nothing: success, and the job is published
    };
    auto nonJSON = [](int status) {
        return "node/proxy returned a non-JSON response (temporary outage? HTTP " + std::to_string(status) +
               ") - retrying";
    };
    const std::vector<outcomeCase> cases = {
        {503, "", nonJSON(503)},
        {200, "", nonJSON(200)},
        {200, "<html>oops</html>", nonJSON(200)},
        {200, R"({"header":"ab","height":"7"})", nonJSON(200)},
        {200, R"({"header":"ab","height":-7})", nonJSON(200)},
        {200, R"({"header":"ab","height":7.5})", nonJSON(200)},
        {404, R"({"header":"ab","height":7)", nonJSON(404)},
        {200, "null", "node returned no work"},
        {200, R"({"id":"j1","target":"ff"})", "node returned no work"},
        {200, R"({"id":"j1","header":""})", "node returned no work"},
        {200, R"({"id":"j1","header":null})", "node returned no work"},
        {500, jobJSON, std::nullopt},
        {200, R"({"ID":"j1","HEADER":"ab","Height":7,"extra":[1,2]})", std::nullopt},
    };

    testServer server;
    std::atomic<std::size_t> at{0};
    serveAll(server, [&](const httplib::Request&, httplib::Response& res) {
        res.status = cases[at].Status;
        res.set_content(cases[at].Body, "application/json");
    });
    server.start();
    Rig.nodeURL = server.url();

    for (; at < cases.size(); ++at) {
        const auto& c = cases[at];
        Rig.current.store(nullptr);
        EXPECT_EQ(fetchError(Rig), c.WantError) << c.Status << " " << c.Body;
        const auto cur = Rig.current.load();
        if (c.WantError) {
            EXPECT_EQ(cur, nullptr) << c.Body;
        } else {
            ASSERT_NE(cur, nullptr) << c.Body;
            EXPECT_EQ(cur->ID, "j1");
            EXPECT_EQ(cur->Header, "ab");
            EXPECT_EQ(cur->Height, 7u);
        }
    }
}

TEST_F(NodeTest, ExchangeFailures) {
    const int port = qeltest::closedPort();
    struct failCase {
        std::string nodeURL;
        std::string WantPrefix;
    };
    const std::vector<failCase> cases = {
        {"http://127.0.0.1:" + std::to_string(port),
         "Get \"http://127.0.0.1:" + std::to_string(port) + "/getwork?addr=" + testAddr + "\": "},
        {"ftp://127.0.0.1:" + std::to_string(port), "Get \"ftp://"},
        {"file:///etc", "Get \"file:///etc/getwork"},
        {"127.0.0.1:" + std::to_string(port), "Get \"127.0.0.1:"},
        // A control character in the URL reaches the log escaped.
        {"http://127.0.0.1:" + std::to_string(port) + "/\x1b[2J",
         "Get \"http://127.0.0.1:" + std::to_string(port) + "/\\x1b[2J"},
        // A password in the URL never reaches the log.
        {"http://miner:s3cret@127.0.0.1:" + std::to_string(port), "Get \"http://miner:xxxxx@127.0.0.1:"},
    };
    for (const auto& c : cases) {
        Rig.nodeURL = c.nodeURL;
        const auto err = fetchError(Rig);
        ASSERT_TRUE(err.has_value()) << c.nodeURL;
        EXPECT_TRUE(err->starts_with(c.WantPrefix)) << *err;
        EXPECT_GT(err->size(), c.WantPrefix.size()) << "no reason given: " << *err;
        EXPECT_EQ(err->find('\x1b'), std::string::npos) << *err;
        EXPECT_EQ(err->find("s3cret"), std::string::npos) << *err;
        EXPECT_EQ(Rig.current.load(), nullptr);
    }
    Rig.nodeURL = "ftp://x";
    EXPECT_NE(fetchError(Rig)->find("unsupported protocol scheme \"ftp\""), std::string::npos);
}

THREADED_TEST_F(NodeTest, PublishRules) {
    testServer server;
    std::mutex bodyMu;
    std::string reply;
    auto setReply = [&](std::string b) {
        std::lock_guard lock(bodyMu);
        reply = std::move(b);
    };
    serveAll(server, [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(bodyMu);
        res.set_content(reply, "application/json");
    });
    server.start();
    Rig.nodeURL = server.url();

    setReply(R"({"id":"1","header":"aa","target":"t1","height":5})");
    ASSERT_EQ(fetchError(Rig), std::nullopt);
    const auto first = Rig.current.load();
    ASSERT_NE(first, nullptr);

    // Same ID and Header: the old record stays, old target included.
    setReply(R"({"id":"1","header":"aa","target":"t2","seed":"ff","height":6,"epoch":1,"extranonce":9})");
    EXPECT_EQ(fetchError(Rig), std::nullopt);
    EXPECT_EQ(Rig.current.load(), first);
    EXPECT_EQ(Rig.current.load()->Target, "t1");

    // A failed fetch leaves the record as well.
    setReply("");
    EXPECT_TRUE(fetchError(Rig).has_value());
    EXPECT_EQ(Rig.current.load(), first);

    // A new ID with the same Header, then a new Header with the same ID, each replace it.
    setReply(R"({"id":"2","header":"aa","target":"t3"})");
    EXPECT_EQ(fetchError(Rig), std::nullopt);
    const auto second = Rig.current.load();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->ID, "2");
    EXPECT_EQ(second->Target, "t3");

    setReply(R"({"id":"2","header":"AA","target":"t3"})");  // compared byte for byte
    EXPECT_EQ(fetchError(Rig), std::nullopt);
    EXPECT_NE(Rig.current.load(), second);
    EXPECT_EQ(Rig.current.load()->Header, "AA");
}

// ---- Redirects ---------------------------------------------------------------------

THREADED_TEST_F(NodeTest, RedirectsStopAfterTenRequests) {
    testServer server;
    std::atomic<int> hopsWanted{0};
    std::atomic<int> requests{0};
    server.Http.Get("/getwork", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_redirect("/hop/1", 307);
    });
    server.Http.Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        ++requests;
        const int hop = std::stoi(req.matches[1]);
        if (hop < hopsWanted) {
            res.set_redirect("/hop/" + std::to_string(hop + 1), hop % 2 == 0 ? 302 : 301);
        } else {
            res.set_content(jobJSON, "application/json");
        }
    });
    server.start();
    Rig.nodeURL = server.url();

    // 9 redirects: 10 requests and the job. 10 redirects: refused at the 10th request.
    struct hopCase {
        int Redirects;
        bool Ok;
    };
    for (const auto c : {hopCase{9, true}, hopCase{10, false}, hopCase{1, true}}) {
        hopsWanted = c.Redirects;
        requests = 0;
        Rig.current.store(nullptr);
        const auto err = fetchError(Rig);
        EXPECT_EQ(!err.has_value(), c.Ok) << c.Redirects << ": " << err.value_or("");
        EXPECT_EQ(requests.load(), std::min(c.Redirects + 1, 10)) << c.Redirects;
        if (err) {
            EXPECT_TRUE(err->starts_with("Get \"")) << *err;
        }
    }
}

THREADED_TEST_F(NodeTest, RedirectsOnlyToHttpAndHttps) {
    testServer server;
    std::mutex targetMu;
    std::string target;
    server.Http.Get("/getwork", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(targetMu);
        res.set_redirect(target, 302);
    });
    server.start();
    Rig.nodeURL = server.url();
    const std::vector<std::string> targets = {"file:///etc/passwd",
                                              "ftp://127.0.0.1:" + std::to_string(server.Port) + "/x",
                                              "gopher://127.0.0.1/", "dict://127.0.0.1/"};
    for (const auto& t : targets) {
        {
            std::lock_guard lock(targetMu);
            target = t;
        }
        const auto err = fetchError(Rig);
        ASSERT_TRUE(err.has_value()) << t;
        EXPECT_TRUE(err->starts_with("Get \"" + server.url() + "/getwork?")) << *err;
        EXPECT_EQ(Rig.current.load(), nullptr);
    }
}

// ---- Replies cut short, slow or endless ---------------------------------------------

THREADED_TEST_F(NodeTest, ReplyCutShort) {
    // Headers in time but the body not: a decoding failure that names the status. No
    // reply at all in time: a failed exchange.
    enum class shape { stallInBody, dropInBody, stallBeforeHeaders };
    struct cutCase {
        shape How;
        std::string WantPrefix;
    };
    const std::vector<cutCase> cases = {
        {shape::stallInBody, "node/proxy returned a non-JSON response (temporary outage? HTTP 200) - retrying"},
        {shape::dropInBody, "node/proxy returned a non-JSON response (temporary outage? HTTP 200) - retrying"},
        {shape::stallBeforeHeaders, "Get \""},
    };
    testServer server;
    std::atomic<shape> how{shape::stallInBody};
    server.Http.Get("/getwork", [&](const httplib::Request&, httplib::Response& res) {
        if (how == shape::stallBeforeHeaders) {
            server.pause(stallMs);
            res.set_content(jobJSON, "application/json");
            return;
        }
        res.set_chunked_content_provider(streamType, [&](std::size_t, httplib::DataSink& sink) {
            const std::string part = R"({"id":"j1","header":"ab")";
            sink.write(part.data(), part.size());
            if (how == shape::stallInBody) server.pause(stallMs);
            return false;  // the connection is dropped
        });
    });
    server.start();
    Rig.nodeURL = server.url();
    qel::setHttpTimeoutForTests(stallLimitMs);
    for (const auto& c : cases) {
        how = c.How;
        const auto err = fetchError(Rig);
        ASSERT_TRUE(err.has_value());
        EXPECT_TRUE(err->starts_with(c.WantPrefix)) << *err;
        EXPECT_EQ(Rig.current.load(), nullptr);
    }
}

THREADED_TEST_F(NodeTest, EndlessBodyIsBounded) {
    // Plain, and compressed by the server (the limit counts the decoded bytes). The
    // handler may still run while the server stops, so its counters outlive the server.
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> compressed{false};
    testServer server;
    server.Http.Get("/getwork", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(compressed ? "application/json" : streamType,
                                         [&](std::size_t offset, httplib::DataSink& sink) {
                                             static const std::string chunk(64 * 1024, 'a');
                                             if (offset == 0 && !sink.write(R"({"id":")", 7)) return false;
                                             if (server.Stopping || !sink.write(chunk.data(), chunk.size()))
                                                 return false;
                                             sent += chunk.size();
                                             return true;
                                         });
    });
    server.start();
    Rig.nodeURL = server.url();
    qel::setHttpTimeoutForTests(30000);  // the size limit ends each exchange long before

    for (bool z : {false, true}) {
        compressed = z;
        sent = 0;
        const auto reply = qel::httpGet(server.url() + "/getwork");
        EXPECT_FALSE(reply.Error.has_value()) << z;
        EXPECT_EQ(reply.Status, 200);
        EXPECT_FALSE(reply.BodyComplete);
        EXPECT_LE(reply.Body.size(), qel::maxReplyBytes);

        EXPECT_EQ(fetchError(Rig), "node/proxy returned a non-JSON response (temporary outage? HTTP 200) - retrying");
        // The reader gave up at the limit, long before the time limit would have let
        // gigabytes through.
        EXPECT_LT(sent.load(), 64u << 20) << z;
    }
}

THREADED_TEST_F(NodeTest, ValueIsDecodedWithoutWaitingForTheRest) {
    // The value is complete, then the body trickles on (or goes silent) for longer than
    // the time limit: had the client waited for the end, this would be a decoding failure.
    testServer server;
    std::atomic<bool> trickle{true};
    server.Http.Get("/getwork", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(streamType, [&](std::size_t offset, httplib::DataSink& sink) {
            if (offset == 0) return sink.write(jobJSON, std::strlen(jobJSON));
            if (!trickle) {
                server.pause(stallMs);
                return false;
            }
            // A blank every 50 ms for a minute, unless the client hangs up first.
            return offset < std::strlen(jobJSON) + stallMs / 50 && server.pause(50) && sink.write(" ", 1);
        });
    });
    server.start();
    Rig.nodeURL = server.url();
    qel::setHttpTimeoutForTests(stallLimitMs);
    for (bool t : {true, false}) {
        trickle = t;
        Rig.current.store(nullptr);
        EXPECT_EQ(fetchError(Rig), std::nullopt) << (t ? "trickle" : "silence");
        ASSERT_NE(Rig.current.load(), nullptr);
        EXPECT_EQ(Rig.current.load()->ID, "j1");
    }
}

// ---- The work poller ---------------------------------------------------------------

THREADED_TEST_F(NodeTest, WorkLoopLogsEachFailedPoll) {
    testServer server;
    std::atomic<int> polls{0};
    server.Http.Get("/getwork", [&](const httplib::Request&, httplib::Response& res) {
        if (++polls == 2) {
            res.set_content(jobJSON, "application/json");
        } else {
            res.status = 503;
        }
    });
    server.start();
    Rig.nodeURL = server.url();

    logCapture log;
    qel::workLoopFor(Rig, 10ms, 3);
    EXPECT_EQ(polls.load(), 3);
    const std::string failed =
        "getwork failed: node/proxy returned a non-JSON response (temporary outage? HTTP 503) - retrying (retrying)";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{failed, failed}));
    ASSERT_NE(Rig.current.load(), nullptr);  // the failure after the success keeps the job
    EXPECT_EQ(Rig.current.load()->ID, "j1");

    Rig.nodeURL = "http://127.0.0.1:" + std::to_string(qeltest::closedPort());
    logCapture log2;
    qel::workLoopFor(Rig, 1ms, 2);
    const auto lines = log2.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_TRUE(line.starts_with("getwork failed: Get \"" + Rig.nodeURL + "/getwork?addr=")) << line;
        EXPECT_TRUE(line.ends_with(" (retrying)")) << line;
    }
}

THREADED_TEST_F(NodeTest, WorkLoopGoesOnAfterAnAllocationFails) {
    testServer server;
    std::atomic<int> polls{0};
    server.Http.Get("/getwork", [&](const httplib::Request&, httplib::Response& res) {
        ++polls;
        res.set_content(jobJSON, "application/json");
    });
    server.start();
    Rig.nodeURL = server.url();

    logCapture log;
    {
        // The first allocation of the first poll fails; everything after it succeeds.
        const qeltest::scopedAllocationFaults faults(qeltest::allocFaults::all, 1);
        qel::workLoopFor(Rig, 1ms, 2);
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{"getwork failed: std::bad_alloc (retrying)"});
    EXPECT_EQ(polls.load(), 1);  // the failed poll sent nothing; the next one did
    ASSERT_NE(Rig.current.load(), nullptr);
    EXPECT_EQ(Rig.current.load()->ID, "j1");
}

// ---- Backup nodes --------------------------------------------------------------------

// A node for the fail-over tests: serves its own job (ID "<name>-job") while it is up
// and a 503 while it is down, and counts the getwork requests it receives.
// With `upEvery` set, only every upEvery-th request is served; with `hang`, a request
// waits until it is cleared. Its submissions get an error status without a verdict.
struct failoverNode {
    std::string Name;
    std::atomic<bool> Up{true};
    std::atomic<int> UpEvery{0};
    std::atomic<bool> Hang{false};
    std::atomic<int> Asked{0};
    testServer Server;

    explicit failoverNode(std::string n) : Name(std::move(n)) {
        Server.Http.Get("/getwork", [this](const httplib::Request&, httplib::Response& res) {
            const int n = ++Asked;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (Hang.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!Up.load() || (UpEvery.load() != 0 && n % UpEvery.load() != 0)) {
                res.status = 503;
                return;
            }
            res.set_content(R"({"id":")" + Name + R"(-job","header":"ab","target":"ff","seed":"00"})",
                            "application/json");
        });
        Server.Http.Post("/submitwork", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("{}", "application/json");
        });
        Server.start();
    }
};

// Points the client at a main node and backups, and back at no backups afterwards.
struct backupsInUse {
    qel::minerState& Rig;
    backupsInUse(qel::minerState& r, const std::string& main, std::vector<std::string> backups) : Rig(r) {
        Rig.nodeURL = main;
        Rig.BackupURLs = std::move(backups);
        Rig.NodeInUse.store(0);
    }
    ~backupsInUse() {
        Rig.BackupURLs.clear();
        Rig.NodeInUse.store(0);
    }
};

const std::string failed503 =
    "getwork failed: node/proxy returned a non-JSON response (temporary outage? HTTP 503) - retrying (retrying)";

THREADED_TEST_F(NodeTest, WorkLoopMovesToTheBackupAfterFiveFailuresAndBackToTheMainNode) {
    failoverNode main("main"), backup("backup");
    main.Up.store(false);
    // The password is sent as given and shown masked.
    const std::string mainURL = "http://rig:s3cret@127.0.0.1:" + std::to_string(main.Server.Port);
    const std::string mainShown = "http://rig:xxxxx@127.0.0.1:" + std::to_string(main.Server.Port);
    const backupsInUse nodes(Rig, mainURL, {backup.Server.url()});
    {
        // Five failed polls, the move, and a poll of the backup at once.
        logCapture log;
        qel::workLoopFor(Rig, 1ms, 6, 1h);
        std::vector<std::string> want(5, failed503);
        want.push_back("node " + mainShown + " failed 5 times in a row - switching to backup " + backup.Server.url());
        EXPECT_EQ(log.lines(), want);
        EXPECT_EQ(main.Asked.load(), 5);
        EXPECT_EQ(backup.Asked.load(), 1);
        ASSERT_NE(Rig.current.load(), nullptr);
        EXPECT_EQ(Rig.current.load()->ID, "backup-job");
        EXPECT_EQ(Rig.current.load()->Node, backup.Server.url());
        EXPECT_EQ(Rig.NodeInUse.load(), 1u);
        EXPECT_EQ(qel::getworkURL(Rig), backup.Server.url() + "/getwork?addr=" + testAddr);
    }
    {
        // Within the main node's interval only the backup is asked.
        logCapture log;
        qel::workLoopFor(Rig, 1ms, 3, 1h);
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
        EXPECT_EQ(main.Asked.load(), 5);
        EXPECT_EQ(backup.Asked.load(), 4);
    }
    {
        // Each look at the main node that fails is quiet, and the backup is polled as usual.
        logCapture log;
        qel::workLoopFor(Rig, 1ms, 3, 0ns);
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
        EXPECT_EQ(main.Asked.load(), 8);
        EXPECT_EQ(backup.Asked.load(), 7);
        EXPECT_EQ(Rig.NodeInUse.load(), 1u);
    }
    {
        // The main node is back: the first look after the interval returns to it, and every
        // poll after that goes to it alone.
        main.Up.store(true);
        logCapture log;
        const int backupBefore = backup.Asked.load();
        qel::workLoopFor(Rig, 5ms, 40, 100ms);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"back on the main node " + mainShown});
        EXPECT_EQ(Rig.NodeInUse.load(), 0u);
        ASSERT_NE(Rig.current.load(), nullptr);
        EXPECT_EQ(Rig.current.load()->ID, "main-job");
        EXPECT_EQ(Rig.current.load()->Node, mainURL);
        // Polls before the return went to the backup, each one after it to the main node.
        EXPECT_EQ(main.Asked.load() - 8 + backup.Asked.load() - backupBefore, 40);
    }
}

THREADED_TEST_F(NodeTest, WorkLoopGoesRoundTheBackupsAndBackToTheMainNode) {
    failoverNode main("main"), first("first"), second("second");
    const backupsInUse nodes(Rig, main.Server.url(), {first.Server.url(), second.Server.url()});
    for (failoverNode* n : {&main, &first, &second}) n->Up.store(false);
    logCapture log;
    // Five failed polls of each node in turn; after each move the next node is polled at once.
    qel::workLoopFor(Rig, 1ms, 15, 1h);
    std::vector<std::string> want;
    const std::pair<failoverNode*, std::string> moves[] = {
        {&main, "switching to backup " + first.Server.url()},
        {&first, "switching to backup " + second.Server.url()},
        {&second, "switching back to the main node " + main.Server.url()},
    };
    for (const auto& [from, move] : moves) {
        for (int i = 0; i < 5; ++i) want.push_back(failed503);
        want.push_back("node " + from->Server.url() + " failed 5 times in a row - " + move);
    }
    EXPECT_EQ(log.lines(), want);
    EXPECT_EQ(main.Asked.load(), 5);
    EXPECT_EQ(first.Asked.load(), 5);
    EXPECT_EQ(second.Asked.load(), 5);
    EXPECT_EQ(Rig.NodeInUse.load(), 0u);
}

THREADED_TEST_F(NodeTest, ANodeThatFailsMostExchangesButNeverFiveInARowIsLeft) {
    // Two of every three fetches fail: the fifth failure of the last seven moves the
    // poller on, and the backup is polled at once.
    failoverNode main("main"), backup("backup");
    main.UpEvery.store(3);
    const backupsInUse nodes(Rig, main.Server.url(), {backup.Server.url()});
    logCapture log;
    qel::workLoopFor(Rig, 1ms, 8, 1h);
    std::vector<std::string> want{failed503, failed503, failed503, failed503, failed503};
    want.push_back("node " + main.Server.url() + " failed 5 of the last 7 exchanges - switching to backup " +
                   backup.Server.url());
    EXPECT_EQ(log.lines(), want);
    EXPECT_EQ(main.Asked.load(), 7);
    EXPECT_EQ(backup.Asked.load(), 1);
    EXPECT_EQ(Rig.NodeInUse.load(), 1u);
}

THREADED_TEST_F(NodeTest, FailedSubmissionsCountAmongTheNodesExchanges) {
    // Fetches from the main node succeed, but its submissions get no verdict: five of
    // them, then one good poll, and the poller leaves it.
    failoverNode main("main"), backup("backup");
    const backupsInUse nodes(Rig, main.Server.url(), {backup.Server.url()});
    qel::forgetExchanges(Rig);
    logCapture log;
    for (std::uint64_t nonce = 1; nonce <= 5; ++nonce) qel::submit(Rig, "main-job", nonce, 7, main.Server.url());
    // A submission to a node that is not in use counts for nothing.
    qel::submit(Rig, "backup-job", 9, 7, backup.Server.url());
    qel::workLoopFor(Rig, 1ms, 2, 1h);
    std::vector<std::string> want(5, "submit failed: node returned HTTP 500 without a verdict: {}");
    want.push_back("submit failed: node returned HTTP 500 without a verdict: {}");
    want.push_back("node " + main.Server.url() + " failed 5 of the last 6 exchanges - switching to backup " +
                   backup.Server.url());
    EXPECT_EQ(log.lines(), want);
    EXPECT_EQ(main.Asked.load(), 1);
    EXPECT_EQ(backup.Asked.load(), 1);
}

THREADED_TEST_F(NodeTest, AMainNodeThatHangsNeverHoldsUpTheBackupsPolls) {
    // On the backup, every poll is due to look at the main node, which hangs: the look
    // under way waits on its own, and the backup is polled all the same.
    failoverNode main("main"), backup("backup");
    const backupsInUse nodes(Rig, main.Server.url(), {backup.Server.url()});
    Rig.NodeInUse.store(1);
    main.Hang.store(true);
    logCapture log;
    std::thread poller([&] { qel::workLoopFor(Rig, 1ms, 20, 0ns); });
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (backup.Asked.load() < 20 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(backup.Asked.load(), 20);
    EXPECT_EQ(main.Asked.load(), 1) << "one look, under way throughout";
    main.Hang.store(false);
    poller.join();
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    EXPECT_EQ(Rig.NodeInUse.load(), 1u);
}

THREADED_TEST_F(NodeTest, WithoutBackupsTheMainNodeIsPolledWhateverFails) {
    failoverNode main("main");
    main.Up.store(false);
    const backupsInUse nodes(Rig, main.Server.url(), {});
    logCapture log;
    qel::workLoopFor(Rig, 1ms, 7, 0ns);
    EXPECT_EQ(log.lines(), std::vector<std::string>(7, failed503));
    EXPECT_EQ(main.Asked.load(), 7);
    EXPECT_EQ(Rig.NodeInUse.load(), 0u);
}

// ---- Overlapping fetches ------------------------------------------------------------

THREADED_TEST_F(NodeTest, AReplyNeverReplacesAJobFromALaterRequest) {
    // Request 1 is held at the node until request 2, sent after it, has been answered
    // and published; request 1 is then answered with the job that request 2 replaced.
    const std::string job0 = R"({"id":"job-0","header":"aa"})";
    const std::string job1 = R"({"id":"job-1","header":"bb"})";
    testServer server;
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    bool release = false;
    server.Http.Get("/getwork", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mu);
        const int n = ++arrived;
        cv.notify_all();
        if (n == 1) {
            cv.wait_for(lock, 60s, [&] { return release || server.Stopping.load(); });
            res.set_content(job0, "application/json");
        } else {
            res.set_content(job1, "application/json");
        }
    });
    server.start();
    Rig.nodeURL = server.url();

    std::optional<std::string> earlier = "not done";
    std::thread first([&] { earlier = fetchError(Rig); });
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return arrived == 1; }));
    }
    EXPECT_EQ(fetchError(Rig), std::nullopt);
    const auto later = Rig.current.load();
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->ID, "job-1");
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    first.join();
    EXPECT_EQ(earlier, std::nullopt);  // the late reply is still a successful fetch
    EXPECT_EQ(Rig.current.load(), later) << Rig.current.load()->ID;
}

}  // namespace
