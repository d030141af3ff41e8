// Share submission against a real HTTP server on 127.0.0.1: the request, the verdict
// rows with their log lines and counts, concurrent shares, redirects, and a connection
// that dies under the submission.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "miner/http.h"
#include "miner/http_testing.h"
#include "miner/node.h"
#include "miner/state.h"
#include "miner/submit.h"
#include "test_server.h"
#include "threads.h"

namespace {

using qeltest::logCapture;
using qeltest::testServer;

// Starts `server` as the node, answering every submission with the status and body of
// cases[at], the case the test is at.
template <typename Case>
void answerInTurn(qel::minerState& rig, testServer& server, const std::vector<Case>& cases,
                  const std::atomic<std::size_t>& at) {
    // The handler reads cases[at] when each request arrives, not when it is registered, so the
    // answer follows the caller's index as it advances; cases and at are held by reference and
    // must outlive the server.
    server.Http.Post("/submitwork", [&](const httplib::Request&, httplib::Response& res) {
        res.status = cases[at].Status;
        res.set_content(cases[at].Body, "application/json");
    });
    server.start();
    // Set only after start, so the URL names the server that is now listening.
    rig.nodeURL = server.url();
}

// Every test drives qel::submit or qel::fetchWork against Rig; SetUp and TearDown zero its share
// and block counters, so each test's share numbers start from a known count.
class SubmitTest : public ::testing::Test {
protected:
    // The state a miner process would hand to what the tests run.
    qel::minerState Rig;
    // The HTTP layer is set up once for the whole suite, before any test sends a request.
    static void SetUpTestSuite() { qel::initHttp(); }

    void SetUp() override {
        Rig.shares = 0;
        Rig.blocks = 0;
        // "qel1" followed by 40 'a', 44 characters in all.
        Rig.addr = "qel1" + std::string(40, 'a');
        // Cleared so that no worker name from an earlier test reaches the request.
        Rig.worker.clear();
    }

    void TearDown() override {
        // Back to 0, so a timeout set in one test does not carry into the next.
        qel::setHttpTimeoutForTests(0);
        Rig.nodeURL.clear();
        // No job pointer outlives the test.
        Rig.current.store(nullptr);
        Rig.shares = 0;
        Rig.blocks = 0;
    }
};

// Each row pins what reaches the server: the target built from the node URL and its suffix, and
// the JSON body with the id escaped and the nonce written as a decimal string.
THREADED_TEST_F(SubmitTest, RequestOnTheWire) {
    struct wireCase {
        std::string Suffix, Id;
        std::uint64_t Nonce;
        std::string WantTarget, WantBody;
    };
    const std::vector<wireCase> cases = {
        {"", "job<1>&", 0, "/submitwork", R"({"id":"job\u003c1\u003e\u0026","nonce":"0"})"},
        {"/pool/", "j\"2\n", 18446744073709551615ULL, "/pool//submitwork",
         R"({"id":"j\"2\n","nonce":"18446744073709551615"})"},
    };
    testServer server;
    std::mutex mu;
    // Per request: the target, the body, the Content-Type value, "Expect" if that header was sent
    // (else empty), and how many Content-Type headers came.
    std::vector<std::tuple<std::string, std::string, std::string, std::string, std::size_t>> seen;
    // The pattern ".*" matches every path, so a wrong target is still recorded instead of going
    // unanswered.
    server.Http.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu);
        seen.emplace_back(req.target, req.body, req.get_header_value("Content-Type"),
                          req.has_header("Expect") ? "Expect" : "", req.get_header_value_count("Content-Type"));
        // A stale verdict logs nothing and counts nothing, so only the request itself is under
        // test.
        res.set_content(R"({"result":"stale"})", "application/json");
    });
    server.start();
    for (const auto& c : cases) {
        Rig.nodeURL = server.url() + c.Suffix;
        qel::submit(Rig, c.Id, c.Nonce, 1);
    }
    // The handler runs on server threads; the lock orders its writes before these reads.
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Every request must carry exactly one Content-Type, application/json, and no Expect
        // header.
        EXPECT_EQ(seen[i], std::make_tuple(cases[i].WantTarget, cases[i].WantBody, std::string("application/json"),
                                           std::string(), std::size_t{1}));
    }
}

THREADED_TEST_F(SubmitTest, Verdicts) {
    // Counters start at 41 shares and 9 blocks; share numbers are the new count.
    struct verdictCase {
        int Status;
        std::string Body;
        std::vector<std::string> WantLog;
        std::uint64_t WantShares, WantBlocks;
    };
    // The hash follows the trailing space; with no hash the line ends in that space, as the "{}"
    // row shows.
    const std::string blockLine = "*** BLOCK 77 FOUND AND ACCEPTED *** ";
    // Read together, the rows show the following. An error wins over result and block (row one).
    // Control characters in node text are logged escaped, ESC as \x1b and newline as \n. Stale and
    // duplicate are silent. A share with block true counts both a share and a block. A share with
    // block false, missing or not a boolean counts a share only. Any other result, even "Share" or
    // "", is a found block.
    const std::vector<verdictCase> cases = {
        {200,
         R"({"result":"share","block":true,"error":"bad nonce"})",
         {"submit for block 77 rejected: bad nonce"},
         41,
         9},
        {200, R"({"error":"x\u001b[2Jy\nz"})", {"submit for block 77 rejected: x\\x1b[2Jy\\nz"}, 41, 9},
        {200, R"({"result":"stale","hash":"h"})", {}, 41, 9},
        {200, R"({"result":"duplicate"})", {}, 41, 9},
        {200,
         R"({"result":"share","block":true})",
         {"*** your share solved BLOCK 77 for the pool! *** (share #42) - reward is shared"},
         42,
         10},
        {200,
         R"({"result":"share","block":false,"hash":"h"})",
         {"share accepted (#42) - paid out automatically by the pool"},
         42,
         9},
        {200, R"({"result":"share"})", {"share accepted (#42) - paid out automatically by the pool"}, 42, 9},
        {200, R"({"result":"Share","hash":"00ab"})", {blockLine + "00ab"}, 41, 10},
        {200, R"({"result":"block","hash":"00\u0007ab"})", {blockLine + "00\\x07ab"}, 41, 10},
        {200, R"({"result":"","hash":"h"})", {blockLine + "h"}, 41, 10},
        // A reply that is not a JSON object carries no verdict: a failed submission,
        // counted nowhere (never a found block).
        {200, "", {"submit failed: node/proxy returned a non-JSON response (HTTP 200)"}, 41, 9},
        {200, "null", {"submit failed: node/proxy returned a non-JSON response (HTTP 200)"}, 41, 9},
        {502, "<html>Bad Gateway</html>", {"submit failed: node/proxy returned a non-JSON response (HTTP 502)"}, 41, 9},
        {200,
         R"({"result":"share","block":true)",
         {"submit failed: node/proxy returned a non-JSON response (HTTP 200)"},
         41,
         9},
        {200, R"(["share"])", {"submit failed: node/proxy returned a non-JSON response (HTTP 200)"}, 41, 9},
        // Within an object, the fields are judged as filled.
        {200, "{}", {blockLine}, 41, 10},
        {200,
         R"({"result":"share","block":"yes"})",
         {"share accepted (#42) - paid out automatically by the pool"},
         42,
         9},
        {500, R"({"result":"duplicate"})", {}, 41, 9},
    };

    testServer server;
    std::atomic<std::size_t> at{0};
    // The server answers with cases[at]; the loop below moves at on only after each submission has
    // returned.
    answerInTurn(Rig, server, cases, at);

    // at is atomic because server threads read it while this thread increments it.
    for (; at < cases.size(); ++at) {
        const auto& c = cases[at];
        // Reset on every row, so every accepted share is #42 and a found block takes blocks from 9
        // to 10.
        Rig.shares = 41;
        Rig.blocks = 9;
        logCapture log;
        qel::submit(Rig, "j1", 12345, 77);
        // The reply body is streamed into the failure message to name the row.
        EXPECT_EQ(log.lines(), c.WantLog) << c.Body;
        EXPECT_EQ(Rig.shares.load(), c.WantShares) << c.Body;
        EXPECT_EQ(Rig.blocks.load(), c.WantBlocks) << c.Body;
    }
}

THREADED_TEST_F(SubmitTest, ErrorStatusWithoutVerdictIsAFailedSubmission) {
    // A reply with a status outside 2xx that names neither an error nor a verdict (an
    // error page in JSON from a server or a proxy) is a failed submission, never a found
    // block; with an error or a verdict word it is read as in any other status, and a 2xx
    // reply is judged on its fields as always.
    struct statusCase {
        int Status;
        std::string Body;
        std::string WantLine;  // empty: nothing logged
        // Rejected counts error verdicts and SubmitFailed counts failed submissions; the rows
        // check both beside the share and block counters.
        std::uint64_t WantShares, WantBlocks, WantRejected, WantFailed;
    };
    const std::string blockLine = "*** BLOCK 77 FOUND AND ACCEPTED *** ";
    // longBody is 12 + 300 + 2 = 314 bytes, so the logged copy is its first 200 bytes followed by
    // "[... 114 more bytes]".
    const std::string longMessage(300, 'm');
    const std::string longBody = R"({"message":")" + longMessage + R"("})";
    // Here, "without a verdict word" means no error and no non-empty result. An empty result
    // (404), a bare block flag (429) and status 300, outside 2xx, each fail just as a JSON error
    // page does.
    const std::vector<statusCase> cases = {
        {500, R"({"message":"Internal server error"})",
         R"(submit failed: node returned HTTP 500 without a verdict: {"message":"Internal server error"})", 41, 9, 0,
         1},
        {503, "{}", "submit failed: node returned HTTP 503 without a verdict: {}", 41, 9, 0, 1},
        {404, R"({"result":"","hash":"h"})",
         R"(submit failed: node returned HTTP 404 without a verdict: {"result":"","hash":"h"})", 41, 9, 0, 1},
        {429, R"({"block":true})", R"(submit failed: node returned HTTP 429 without a verdict: {"block":true})", 41, 9,
         0, 1},
        {300, R"({"x":1})", R"(submit failed: node returned HTTP 300 without a verdict: {"x":1})", 41, 9, 0, 1},
        {500, longBody,
         "submit failed: node returned HTTP 500 without a verdict: " + longBody.substr(0, 200) + " [... " +
             std::to_string(longBody.size() - 200) + " more bytes]",
         41, 9, 0, 1},
        // An error or a verdict word is read whatever the status.
        {500, R"({"error":"overloaded"})", "submit for block 77 rejected: overloaded", 41, 9, 1, 0},
        {500, R"({"result":"share"})", "share accepted (#42) - paid out automatically by the pool", 42, 9, 0, 0},
        {502, R"({"result":"stale"})", "", 41, 9, 0, 0},
        {403, R"({"result":"block","hash":"h"})", blockLine + "h", 41, 10, 0, 0},
        {500, R"({"result":"Share"})", blockLine, 41, 10, 0, 0},
        // A 2xx reply without a verdict word still counts as a block.
        {200, R"({"message":"ok"})", blockLine, 41, 10, 0, 0},
        {201, R"({"hash":"h"})", blockLine + "h", 41, 10, 0, 0},
        {299, "{}", blockLine, 41, 10, 0, 0},
    };

    testServer server;
    std::atomic<std::size_t> at{0};
    answerInTurn(Rig, server, cases, at);

    for (; at < cases.size(); ++at) {
        const auto& c = cases[at];
        Rig.shares = 41;
        Rig.blocks = 9;
        // SetUp does not reset these two counters, so each row zeroes them to read its own effect.
        Rig.Rejected = 0;
        Rig.SubmitFailed = 0;
        logCapture log;
        qel::submit(Rig, "j1", 12345, 77);
        // An empty WantLine stands for no log line at all.
        const std::vector<std::string> want = c.WantLine.empty() ? std::vector<std::string>{}
                                                                 : std::vector<std::string>{c.WantLine};
        EXPECT_EQ(log.lines(), want) << c.Status << " " << c.Body;
        EXPECT_EQ(Rig.shares.load(), c.WantShares) << c.Status << " " << c.Body;
        EXPECT_EQ(Rig.blocks.load(), c.WantBlocks) << c.Status << " " << c.Body;
        EXPECT_EQ(Rig.Rejected.load(), c.WantRejected) << c.Status << " " << c.Body;
        EXPECT_EQ(Rig.SubmitFailed.load(), c.WantFailed) << c.Status << " " << c.Body;
    }
}

TEST_F(SubmitTest, FailedExchangeIsLoggedAndNotCounted) {
    // The node URL points at qeltest::closedPort(), so the exchange fails before any reply can
    // carry a verdict.
    Rig.nodeURL = "http://127.0.0.1:" + std::to_string(qeltest::closedPort());
    logCapture log;
    qel::submit(Rig, "j1", 1, 77);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the prefix is fixed. It quotes the method and the full target URL; the transport's
    // error text after it is not checked.
    EXPECT_TRUE(lines[0].starts_with("submit failed: Post \"" + Rig.nodeURL + "/submitwork\": ")) << lines[0];
    // A failed exchange counts neither a share nor a block, so both stay at 0.
    EXPECT_EQ(Rig.shares.load(), 0u);
    EXPECT_EQ(Rig.blocks.load(), 0u);
}

// Two threads submit at once, to check that the share counter hands out 1 and 2, one to each,
// rather than the same number twice.
THREADED_TEST_F(SubmitTest, ConcurrentSharesGetDifferentNumbers) {
    testServer server;
    std::atomic<int> arrived{0};
    server.Http.Post("/submitwork", [&](const httplib::Request&, httplib::Response& res) {
        ++arrived;
        // Answer only when both submissions are in, so that the two verdicts meet.
        for (int i = 0; i < 1000 && arrived < 2 && server.pause(5); ++i) {
        }
        res.set_content(R"({"result":"share"})", "application/json");
    });
    server.start();
    Rig.nodeURL = server.url();

    logCapture log;
    std::thread a([&] { qel::submit(Rig, "j1", 1, 77); });
    std::thread b([&] { qel::submit(Rig, "j1", 2, 77); });
    a.join();
    b.join();
    auto lines = log.lines();
    // Sorted because which thread logs first is not fixed.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"share accepted (#1) - paid out automatically by the pool",
                                               "share accepted (#2) - paid out automatically by the pool"}));
    // Two accepted shares and no block.
    EXPECT_EQ(Rig.shares.load(), 2u);
    EXPECT_EQ(Rig.blocks.load(), 0u);
}

THREADED_TEST_F(SubmitTest, RedirectedSubmission) {
    // 307 and 308 keep the POST and its body: followed. 301, 302 and 303 would turn it
    // into a GET without the solution: the submission fails there, and nothing is counted.
    struct hopCase {
        int Code;
        bool Followed;
    };
    // The codes are tried in order; at picks the code the /submitwork handler redirects with.
    const std::vector<hopCase> cases = {{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
    testServer server;
    std::atomic<std::size_t> at{0};
    std::atomic<int> submissions{0};
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> landed;  // method and body
    server.Http.Post("/submitwork", [&](const httplib::Request&, httplib::Response& res) {
        ++submissions;
        // Every redirect points at the relative path /landing, resolved against this server's URL.
        res.set_redirect("/landing", cases[at].Code);
    });
    auto landing = [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu);
        landed.emplace_back(req.method, req.body);
        res.set_content(R"({"result":"share"})", "application/json");
    };
    // /landing answers GET as well as POST, so a followed 301, 302 or 303 would show up in landed.
    server.Http.Get("/landing", landing);
    server.Http.Post("/landing", landing);
    server.start();
    Rig.nodeURL = server.url();

    for (; at < cases.size(); ++at) {
        const auto& c = cases[at];
        submissions = 0;
        Rig.shares = 0;
        Rig.blocks = 0;
        {
            std::lock_guard lock(mu);
            landed.clear();
        }
        logCapture log;
        qel::submit(Rig, "j1", 7, 77);
        // Exactly one POST reaches /submitwork per case: the client neither retries nor comes
        // back.
        EXPECT_EQ(submissions.load(), 1) << c.Code;
        // Held through the checks, since landed is written under the same lock.
        std::lock_guard lock(mu);
        if (c.Followed) {
            EXPECT_EQ(log.lines(),
                      std::vector<std::string>{"share accepted (#1) - paid out automatically by the pool"});
            EXPECT_EQ(Rig.shares.load(), 1u) << c.Code;
            EXPECT_EQ(landed,
                      (std::vector<std::pair<std::string, std::string>>{{"POST", R"({"id":"j1","nonce":"7"})"}}))
                << c.Code;
        } else {
            // The message names the status, the resolved absolute target and why it was not
            // followed.
            EXPECT_EQ(log.lines(), std::vector<std::string>{"submit failed: Post \"" + server.url() +
                                                            "/submitwork\": redirect (HTTP " + std::to_string(c.Code) +
                                                            ") to \"" + server.url() +
                                                            "/landing\" not followed: it would resend the request as a "
                                                            "GET without its body"});
            EXPECT_EQ(Rig.shares.load(), 0u) << c.Code;
            // The message with landed.front() is built only when the check fails, which is only
            // when landed is not empty.
            EXPECT_TRUE(landed.empty()) << c.Code << " reached " << landed.front().first;
        }
        // No row counts a block, followed or not.
        EXPECT_EQ(Rig.blocks.load(), 0u) << c.Code;
    }
}

THREADED_TEST_F(SubmitTest, ASolutionReachesEachURLAtMostOnce) {
    // A chain of 307s through new URLs is followed to its end; a redirect back to a URL
    // already tried ends the submission there, each URL having had the solution once.
    testServer server;
    std::mutex mu;
    std::vector<std::string> visits;
    std::atomic<bool> loop{false};
    // One handler serves all four paths and records each path with the body it arrived with, so
    // every hop must carry the same solution.
    server.Http.Post(R"(/(submitwork|a|b|c))", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mu);
            visits.push_back(req.path + " " + req.body);
        }
        // The hops use a relative path, then an absolute URL, then from /b a bare "c", which
        // resolves against /b's directory to /c.
        if (req.path == "/submitwork") res.set_redirect("/a", 307);
        if (req.path == "/a") res.set_redirect(server.url() + "/b", 308);         // absolute this time
        if (req.path == "/b") res.set_redirect(loop ? "/submitwork" : "c", 307);  // "c" is relative to /b
        if (req.path == "/c") res.set_content(R"({"result":"share"})", "application/json");
    });
    server.start();
    // The body every visit must carry: id j1 and nonce 9, from the submit call below.
    const std::string body = R"({"id":"j1","nonce":"9"})";
    // The same URL spelled otherwise is the same URL.
    const std::string shouted = "HTTP://127.0.0.1:" + std::to_string(server.Port);

    struct chainCase {
        std::string Base;
        bool Loop;
        std::vector<std::string> WantVisits;
        std::string WantLine;
        std::uint64_t WantShares;
    };
    // The loop line is quoted after the Post URL. Its "back to" URL is the redirect resolved
    // against the absolute /b URL, so it reads server.url() even for the shouted base.
    const std::string loopLine = "/submitwork\": redirect (HTTP 307) back to \"" + server.url() +
                                 "/submitwork\", which was already tried";
    // Row one follows the chain to /c and counts one accepted share. Rows two and three turn /b's
    // redirect back to /submitwork, so /c is never visited and nothing is counted.
    const std::vector<chainCase> cases = {
        {server.url(),
         false,
         {"/submitwork", "/a", "/b", "/c"},
         "share accepted (#1) - paid out automatically by the pool",
         1},
        {server.url(), true, {"/submitwork", "/a", "/b"}, "submit failed: Post \"" + server.url() + loopLine, 0},
        {shouted, true, {"/submitwork", "/a", "/b"}, "submit failed: Post \"" + shouted + loopLine, 0},
    };
    for (const auto& c : cases) {
        Rig.nodeURL = c.Base;
        // loop is atomic because the handler reads it on a server thread.
        loop = c.Loop;
        Rig.shares = 0;
        {
            std::lock_guard lock(mu);
            visits.clear();
        }
        logCapture log;
        qel::submit(Rig, "j1", 9, 77);
        // The Post prefix quotes the base as given, so the shouted row keeps its capitals.
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.WantLine});
        EXPECT_EQ(Rig.shares.load(), c.WantShares);
        EXPECT_EQ(Rig.blocks.load(), 0u);
        std::vector<std::string> want;
        for (const auto& v : c.WantVisits) want.push_back(v + " " + body);
        std::lock_guard lock(mu);
        EXPECT_EQ(visits, want);
    }
}

THREADED_TEST_F(SubmitTest, ARedirectLoopInDisguiseIsStillALoop) {
    // Percent-encoding of letters, digits and - . _ ~ and the case of the scheme, the host
    // and the hex digits do not make another resource: a 307 from /submitwork to any such
    // spelling of it goes back to where the solution already went.
    testServer server;
    std::mutex mu;
    std::vector<std::string> arrivals;  // the path as sent, then the body
    std::atomic<int> hops{0};
    // chain selects which list of redirect targets the handler uses; server threads read it while
    // this thread advances it.
    std::atomic<std::size_t> chain{0};
    // Each list spells /submitwork with a different set of percent-encoded letters and hex-digit
    // cases. Only the first entry of each list is ever used, since it already points back to
    // /submitwork.
    const std::vector<std::vector<std::string>> chains = {
        {"/%73ubmitwork", "/%73%75bmitwork", "/%73%75%62mitwork", "/%73%75%62%6Ditwork"},
        {"/%73%75%62%6d%69%74%77%6f%72%6b"},
        {"/submit%77ork"},
    };
    server.Http.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mu);
            // req.target is the path as sent, before any decoding.
            arrivals.push_back(req.target + " " + req.body);
        }
        const auto& hopsOf = chains[chain];
        // hops counts the requests in the current chain. Request n is redirected to the nth
        // target, and a request past the end of the list gets a share.
        const int n = hops++;
        if (n < static_cast<int>(hopsOf.size())) {
            res.set_redirect(hopsOf[static_cast<std::size_t>(n)], 307);
        } else {
            res.set_content(R"({"result":"share"})", "application/json");
        }
    });
    server.start();
    const std::string body = R"({"id":"j1","nonce":"9"})";
    for (; chain < chains.size(); ++chain) {
        hops = 0;
        Rig.shares = 0;
        {
            std::lock_guard lock(mu);
            arrivals.clear();
        }
        Rig.nodeURL = server.url();
        logCapture log;
        qel::submit(Rig, "j1", 9, 77);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        // The logged target keeps the spelling from the redirect, undecoded, yet it is judged to
        // be the URL already tried.
        const std::string want = "submit failed: Post \"" + server.url() +
                                 "/submitwork\": redirect (HTTP 307) back to \"" + server.url() + chains[chain][0] +
                                 "\", which was already tried";
        EXPECT_EQ(lines[0], want);
        EXPECT_EQ(Rig.shares.load(), 0u);
        std::lock_guard lock(mu);
        // Only the first POST arrives: the redirect to the disguised /submitwork is refused before
        // anything is sent.
        EXPECT_EQ(arrivals, std::vector<std::string>{"/submitwork " + body}) << chain;
    }
}

THREADED_TEST_F(SubmitTest, OneResourceIsOneURL) {
    // The same path through the host's other spellings is the same URL too; a new path
    // is a new URL, however it is encoded.
    testServer server;
    std::mutex mu;
    std::vector<std::string> arrivals;
    std::atomic<int> hops{0};
    // next is where the first request is redirected; it is set before each submission and read by
    // the handler.
    std::string next;
    server.Http.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mu);
            arrivals.push_back(req.target);
        }
        const int n = hops++;
        // Request 0 redirects to next, request 1 redirects back to /submitwork, and any later
        // request answers with a share.
        if (n == 0) {
            res.set_redirect(next, 307);
        } else if (n == 1) {
            res.set_redirect("/submitwork", 307);
        } else {
            res.set_content(R"({"result":"share"})", "application/json");
        }
    });
    server.start();
    Rig.nodeURL = server.url();
    const std::string port = std::to_string(server.Port);
    struct hostCase {
        std::string First;  // where /submitwork sends the solution
        std::vector<std::string> WantArrivals;
    };
    // %2D is '-', so /a%2Db is the new path /a-b and arrives spelled as sent. In rows one and two,
    // the second hop back to /submitwork is refused, so the share is never reached. Row three is
    // /submitwork behind a mixed-case scheme and one encoded letter, so only the first request
    // arrives.
    const std::vector<hostCase> cases = {
        // /%2fsubmitwork is not /submitwork: "/" is no unreserved character.
        {"/%2fsubmitwork", {"/submitwork", "/%2fsubmitwork"}},
        {"/a%2Db", {"/submitwork", "/a%2Db"}},
        {"HtTp://127.0.0.1:" + port + "/%73ubmitwork", {"/submitwork"}},
    };
    for (const auto& c : cases) {
        hops = 0;
        next = c.First;
        {
            std::lock_guard lock(mu);
            arrivals.clear();
        }
        logCapture log;
        qel::submit(Rig, "j1", 9, 77);
        std::lock_guard lock(mu);
        // The log text goes into the failure message, since the rows do not check it.
        EXPECT_EQ(arrivals, c.WantArrivals) << c.First << "\n" << log.text();
    }
}

THREADED_TEST_F(SubmitTest, NodeTextInTheLogIsCutShort) {
    // A reason of nearly a megabyte is logged as its first 200 characters and how much
    // was left out; so is the hash of a block.
    const std::string huge(1000000, 'r');
    testServer server;
    std::atomic<int> n{0};
    server.Http.Post("/submitwork", [&](const httplib::Request&, httplib::Response& res) {
        // The first request is rejected with the huge reason. The second finds a block whose
        // 300-byte hash is cut to 200, with 100 left out.
        if (n++ == 0) {
            res.set_content(R"({"error":")" + huge + R"("})", "application/json");
        } else {
            res.set_content(R"({"result":"block","hash":")" + std::string(300, 'h') + R"("})", "application/json");
        }
    });
    server.start();
    Rig.nodeURL = server.url();
    logCapture log;
    qel::submit(Rig, "j1", 1, 5);
    qel::submit(Rig, "j1", 2, 5);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "submit for block 5 rejected: " + std::string(200, 'r') + " [... 999800 more bytes]",
                               "*** BLOCK 5 FOUND AND ACCEPTED *** " + std::string(200, 'h') + " [... 100 more bytes]",
                           }));
}

// Answers every request with a job on a connection it keeps open, except a submission:
// on that it hangs up without a word.
struct hangUpServer {
    // The listening socket on loopback; Port is the one the kernel picked for it.
    int ListenFd = -1;
    int Port = 0;
    // Setting Stop ends every poll wait within about 20 milliseconds, and with it the accept and
    // serve loops.
    std::atomic<bool> Stop{false};
    std::atomic<int> Connections{0};
    // Connections counts accepted connections; Submissions counts POST /submitwork requests read
    // in full.
    std::atomic<int> Submissions{0};
    std::thread Acceptor;
    std::mutex Mu;
    // One thread per accepted connection, added under Mu and joined by the destructor.
    std::vector<std::thread> Served;

    hangUpServer() {
        ListenFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ::bind(ListenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(ListenFd, 16);
        ::getsockname(ListenFd, reinterpret_cast<sockaddr*>(&sa), &len);
        // sin_port is 0 in the value-initialised sa, so bind takes any free port, and getsockname
        // reads back which one.
        Port = ntohs(sa.sin_port);
        // The acceptor starts last, once the socket is listening and the port is known.
        Acceptor = std::thread([this] { acceptLoop(); });
    }
    hangUpServer(const hangUpServer&) = delete;
    hangUpServer& operator=(const hangUpServer&) = delete;

    ~hangUpServer() {
        // Stop is set first so the acceptor and the serving threads leave their polls. The
        // acceptor is joined before Served is walked, so no thread is added during the walk.
        Stop = true;
        Acceptor.join();
        for (auto& t : Served) t.join();
        ::close(ListenFd);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(Port); }

    // Waits until fd has an event or Stop is set. Any event counts, so a peer's hang-up also
    // returns true, and the recv that follows returns 0.
    bool readable(int fd) {
        while (!Stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }

    void acceptLoop() {
        while (readable(ListenFd)) {
            const int fd = ::accept(ListenFd, nullptr, nullptr);
            // A failed accept is skipped and the loop polls again.
            if (fd < 0) continue;
            ++Connections;
            // Served is only ever added to here, under Mu.
            std::lock_guard lock(Mu);
            Served.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        // buf may hold bytes past the current request; they stay for the next round of the loop.
        std::string buf;
        char chunk[4096];
        for (;;) {
            // One request: headers, then as many body bytes as Content-Length says.
            std::size_t headEnd;
            // Reads until the blank line that ends the headers. No timeout ends this wait; only
            // Stop, a closed peer or a receive error does.
            while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
                if (!readable(fd)) return (void)::close(fd);
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return (void)::close(fd);
                buf.append(chunk, static_cast<std::size_t>(n));
            }
            std::string head = buf.substr(0, headEnd);
            std::string lower = head;
            // Header names are matched regardless of case; head keeps its case for the
            // request-line check.
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            std::size_t bodyLen = 0;
            // 15 is the length of "content-length:", and stoul skips the spaces after the colon.
            // With no such header, the body is taken as empty.
            if (auto p = lower.find("content-length:"); p != std::string::npos)
                bodyLen = std::stoul(lower.substr(p + 15));
            // The whole body must be in buf: the header end, plus the 4 bytes of CRLFCRLF, plus
            // bodyLen.
            while (buf.size() < headEnd + 4 + bodyLen) {
                if (!readable(fd)) return (void)::close(fd);
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return (void)::close(fd);
                buf.append(chunk, static_cast<std::size_t>(n));
            }
            // Only this request is dropped from buf, so a pipelined next request stays.
            buf.erase(0, headEnd + 4 + bodyLen);
            // A submission is read to its end, and then the connection is closed with no reply, so
            // it dies under the submission.
            if (head.starts_with("POST /submitwork")) {
                ++Submissions;
                ::close(fd);
                return;
            }
            // Every other request gets this job with a Content-Length, and the connection stays
            // open for the next request.
            const std::string job = R"({"id":"j1","header":"ab"})";
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(job.size()) + "\r\n\r\n" + job;
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
};

// A fetch leaves one kept connection, and the submission is expected to reach the server exactly
// once, even though that connection is closed under it.
THREADED_TEST_F(SubmitTest, SubmissionIsNeverSentTwice) {
    hangUpServer server;
    Rig.nodeURL = server.url();
    // A fetch first leaves a live connection to the node in this thread's client.
    ASSERT_EQ(qel::fetchWork(Rig), std::nullopt);
    // One connection so far: the one the submission will find kept open.
    ASSERT_EQ(server.Connections.load(), 1);

    logCapture log;
    qel::submit(Rig, "j1", 5, 77);
    // Submissions is 1: after the hang-up, the client did not send the solution again on a fresh
    // connection.
    EXPECT_EQ(server.Submissions.load(), 1);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The line starts with the Post prefix; the transport's error text after it is not checked.
    EXPECT_TRUE(lines[0].starts_with("submit failed: Post \"" + server.url() + "/submitwork\": ")) << lines[0];
    EXPECT_EQ(Rig.shares.load(), 0u);
    EXPECT_EQ(Rig.blocks.load(), 0u);

    // The kept connection still serves the next fetch.
    EXPECT_EQ(qel::fetchWork(Rig), std::nullopt);
}

}  // namespace
