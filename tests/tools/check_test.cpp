// qel-check, run as a separate process against test nodes on 127.0.0.1.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "miner/test_server.h"
#include "run_program.h"
#include "threads.h"

namespace {

namespace fs = std::filesystem;

const std::string tool = TOV_BINARY_DIR "/tools/qel-check/qel-check";
const std::string goodAddr = "qel1" + std::string("0123456789abcdef0123456789ABCDEF01234567");
const std::string header(248, 'a');
const std::string goodJob = R"({"id":"j1","header":")" + header +
                            R"(","target":"00ffff","seed":"c0ffee","epoch":3,"height":250,"extranonce":7})";

using checkRun = qeltest::programRun;

// Runs the tool with `args` and no proxy settings but those in `env` ("name=value").
checkRun runCheck(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> cmd = {"env",         "-u", "http_proxy",  "-u", "HTTP_PROXY", "-u",
                                    "https_proxy", "-u", "HTTPS_PROXY", "-u", "all_proxy",  "-u",
                                    "ALL_PROXY",   "-u", "no_proxy",    "-u", "NO_PROXY"};
    cmd.insert(cmd.end(), env.begin(), env.end());
    cmd.push_back(tool);
    cmd.insert(cmd.end(), args.begin(), args.end());
    return qeltest::runProgram(cmd);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A node that answers every getwork with one status and body, and remembers the query.
struct node {
    qeltest::testServer Server;
    std::mutex Mu;
    std::string addr, worker, Target;
    int Requests = 0;

    node(int status, std::string body) {
        // Any path that ends in /getwork, the absolute form a proxy receives included.
        Server.Http.Get(R"(.*/getwork)", [this, status, body](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(Mu);
            ++Requests;
            addr = req.get_param_value("addr");
            worker = req.get_param_value("worker");
            Target = req.target;
            res.status = status;
            res.set_content(body, "application/json");
        });
        Server.start();
    }
};

THREADED_TEST(Check, UsableJobGivesStatusZeroAndHidesThePassword) {
    // A node that echoes the credentials back in its own text.
    std::string body = goodJob;
    body.insert(1, R"("message":"welcome pooluser:s3cretpw",)");
    node n(200, body);
    const std::string url = "http://pooluser:s3cretpw@127.0.0.1:" + std::to_string(n.Server.Port);
    // The miner's whole command line is accepted as it stands.
    const checkRun r =
        runCheck({"-node", url, "-addr", goodAddr, "-worker", "rig 1/a", "-threads", "4", "-mode", "solo"});
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_TRUE(has(r.Out, "HTTP 200")) << r.Out;
    EXPECT_TRUE(has(r.Out, "id \"j1\", height 250, epoch 3, extranonce 7")) << r.Out;
    EXPECT_TRUE(has(r.Out, "result:   OK")) << r.Out;
    EXPECT_TRUE(has(r.Out, "pooluser:xxxxx@127.0.0.1")) << r.Out;
    EXPECT_TRUE(has(r.Out, "the node says: welcome pooluser:xxxxx\n")) << r.Out;
    EXPECT_FALSE(has(r.Out + r.Err, "s3cretpw")) << r.Out;
    std::lock_guard<std::mutex> lock(n.Mu);
    EXPECT_EQ(n.Requests, 1);
    EXPECT_EQ(n.addr, goodAddr);
    EXPECT_EQ(n.worker, "rig 1/a");
}

// Nodes that answer, but with nothing the miner can mine: each reason is named.
THREADED_TEST(Check, PasswordNeverShowsWhateverTheURL) {
    node n(200, goodJob);
    const std::string port = std::to_string(n.Server.Port);
    const std::string closed = std::to_string(qeltest::closedPort());
    const std::vector<std::string> urls = {
        "alice:Secret9@127.0.0.1:" + port,  // no scheme: refused, but shown
        "alice:Se@cret9@127.0.0.1:" + port,
        "http://alice:Se:cret9@127.0.0.1:" + closed,  // the exchange fails
        "http://alice:Secret9@[::1]:" + closed,
        "http://al:Secret9@127.0.0.1:" + port,  // the exchange succeeds
    };
    for (const auto& url : urls) {
        const checkRun r = runCheck({"-node", url, "-addr", goodAddr});
        EXPECT_TRUE(has(r.Out, ":xxxxx@")) << url << "\n" << r.Out;
        EXPECT_FALSE(has(r.Out + r.Err, "cret9")) << url << "\n" << r.Out << r.Err;
    }
}

THREADED_TEST(Check, RefusingNodesAreExplained) {
    struct Case {
        const char* Name;
        int Status;
        std::string Body;
        std::vector<std::string> Want;
    };
    const std::string shortHeader = R"({"id":"j","header":")" + std::string(246, 'a') +
                                    R"(","target":"ff","seed":"00"})";
    const std::string noTarget = R"({"id":"j","header":")" + header + R"(","target":"","seed":"00"})";
    const Case cases[] = {
        {"refused address",
         403,
         R"({"error":"address not registered"})",
         {"HTTP 403", "refuses this client", "the node says: address not registered", "no work"}},
        {"no header", 200, "{}", {"HTTP 200", "returned no work"}},
        {"error page",
         503,
         "<html><body>Service Unavailable</body></html>",
         {"HTTP 503", "not a JSON job: it begins with \"<", "an HTML or XML page"}},
        {"empty body", 502, "", {"HTTP 502", "not a JSON job: the body is empty"}},
        {"short header", 200, shortHeader, {"the header has 246 hex digits"}},
        {"zero target", 200, noTarget, {"the target is zero or missing"}},
    };
    for (const auto& c : cases) {
        node n(c.Status, c.Body);
        const checkRun r = runCheck({"-node", n.Server.url(), "-addr", goodAddr});
        EXPECT_EQ(r.Status, 1) << c.Name << "\n" << r.Out;
        for (const auto& w : c.Want) EXPECT_TRUE(has(r.Out, w)) << c.Name << ": " << w << "\n" << r.Out;
        EXPECT_TRUE(has(r.Out, "result:   FAILED")) << c.Name << "\n" << r.Out;
    }
}

// The reply line counts the body bytes that arrived, also when reading stopped at the
// first byte that cannot begin a JSON object.
THREADED_TEST(Check, ReplyLineCountsTheBytesReceived) {
    struct Case {
        int Status;
        std::string Body;
        std::string Want;
    };
    const Case cases[] = {
        {503, "<html>down</html>\r\n", "HTTP 503 in "},
        {200, goodJob, "HTTP 200 in "},
        {502, "", "HTTP 502 in "},
        {200, "[1,2,3]", "HTTP 200 in "},
    };
    for (const auto& c : cases) {
        node n(c.Status, c.Body);
        const checkRun r = runCheck({"-node", n.Server.url(), "-addr", goodAddr});
        const std::size_t at = r.Out.find(c.Want);
        ASSERT_NE(at, std::string::npos) << c.Body << "\n" << r.Out;
        const std::string line = r.Out.substr(at, r.Out.find('\n', at) - at);
        EXPECT_TRUE(line.ends_with(" s, " + std::to_string(c.Body.size()) + " bytes")) << c.Body << "\n" << line;
    }
}

// Exchanges that fail before any reply: the likely cause is named.
THREADED_TEST(Check, FailedExchangesAreExplained) {
    node plain(200, goodJob);
    const std::pair<std::string, std::string> cases[] = {
        {"http://127.0.0.1:" + std::to_string(qeltest::closedPort()), "nothing accepts connections"},
        {"https://127.0.0.1:" + std::to_string(plain.Server.Port), "TLS was spoken to a port that answers plain HTTP"},
    };
    for (const auto& [url, want] : cases) {
        const checkRun r = runCheck({"-node", url, "-addr", goodAddr});
        EXPECT_EQ(r.Status, 1) << url << "\n" << r.Out;
        EXPECT_TRUE(has(r.Out, "reply:    none")) << url << "\n" << r.Out;
        EXPECT_TRUE(has(r.Out, want)) << url << "\n" << r.Out;
    }
}

// Each address rule, in the order the miner tests them; the getwork is still made.
THREADED_TEST(Check, NamesTheAddressRuleThatFails) {
    node n(200, goodJob);
    const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
    const std::pair<std::string, std::string> cases[] = {
        {"", "no address given"},
        {"qel", "the address has 3 characters"},
        {"QEL1" + hex40, "must start with \"qel1\" in lower case"},
        {"btc1" + hex40, "does not start with \"qel1\""},
        {"qel1" + hex40.substr(1), "the address has 43 characters"},
        {"qel1" + hex40 + "0", "the address has 45 characters"},
        {"qel1" + hex40.substr(1) + "g", "character 44 of the address, g, is not a hex digit"},
    };
    for (const auto& [address, want] : cases) {
        const checkRun r = runCheck({"-node", n.Server.url(), "-addr", address});
        EXPECT_EQ(r.Status, 1) << address << "\n" << r.Out;
        EXPECT_TRUE(has(r.Out, want)) << address << "\n" << r.Out;
        EXPECT_TRUE(has(r.Out, "HTTP 200")) << address << "\n" << r.Out;
    }
    std::lock_guard<std::mutex> lock(n.Mu);
    EXPECT_EQ(n.Requests, 7);
}

THREADED_TEST(Check, UrlShapes) {
    node n(200, goodJob);
    // A trailing slash reaches the node as "//getwork"; the tool says why.
    const checkRun slash = runCheck({"-node", n.Server.url() + "/", "-addr", goodAddr});
    EXPECT_TRUE(has(slash.Out, "ends in \"/\"")) << slash.Out;
    {
        std::lock_guard<std::mutex> lock(n.Mu);
        EXPECT_EQ(n.Target.substr(0, 10), "//getwork?");
    }
    const checkRun full = runCheck({"-node", n.Server.url() + "/getwork", "-addr", goodAddr});
    EXPECT_TRUE(has(full.Out, "already ends in \"/getwork\"")) << full.Out;
    EXPECT_EQ(full.Status, 0) << full.Out;  // this test node serves any path ending in /getwork

    const std::pair<std::string, std::string> refused[] = {
        {"", "no node URL given"},
        {"ftp://127.0.0.1/", "the scheme \"ftp\" is not used"},
        {"127.0.0.1:4444", "the URL has no scheme"},
        // A port the client would refuse is named, not left to a failed exchange.
        {"http://127.0.0.1:70000", "the port \"70000\" is not a port: it must be a number from 1 to 65535"},
        {"http://127.0.0.1:4444x/pool", "the port \"4444x\" is not a port"},
        {"http://[::1]:99999", "the port \"99999\" is not a port"},
        {"http://127.0.0.1:0", "the port \"0\" is not a port"},
        {"http://u:pw@127.0.0.1:0000065536", "the port \"0000065536\" is not a port"},
    };
    for (const auto& [url, want] : refused) {
        const checkRun r = runCheck({"-node", url, "-addr", goodAddr});
        EXPECT_EQ(r.Status, 1) << url;
        EXPECT_TRUE(has(r.Out, want)) << url << "\n" << r.Out;
        EXPECT_TRUE(has(r.Out, "no request made")) << url << "\n" << r.Out;
    }
}

// The miner's HTTP client takes its proxy from the environment, and no_proxy exempts hosts.
THREADED_TEST(Check, ProxyFromTheEnvironment) {
    node proxy(200, goodJob);
    const checkRun via =
        runCheck({"-node", "http://qel-pool.example:4444", "-addr", goodAddr}, {"http_proxy=" + proxy.Server.url()});
    EXPECT_EQ(via.Status, 0) << via.Out;
    EXPECT_TRUE(has(via.Out, "through the proxy " + proxy.Server.url() + " (from http_proxy)")) << via.Out;
    {
        std::lock_guard<std::mutex> lock(proxy.Mu);
        EXPECT_EQ(proxy.Target.substr(0, 36), "http://qel-pool.example:4444/getwork");
    }

    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(qeltest::closedPort());
    const checkRun exempt = runCheck({"-node", proxy.Server.url(), "-addr", goodAddr},
                                     {"http_proxy=" + deadProxy, "no_proxy=localhost,127.0.0.1"});
    EXPECT_EQ(exempt.Status, 0) << exempt.Out;
    EXPECT_TRUE(has(exempt.Out, "no_proxy names this host")) << exempt.Out;

    // Upper-case HTTP_PROXY is not used for http:// URLs.
    const checkRun upper = runCheck({"-node", proxy.Server.url(), "-addr", goodAddr}, {"HTTP_PROXY=" + deadProxy});
    EXPECT_EQ(upper.Status, 0) << upper.Out;
    EXPECT_TRUE(has(upper.Out, "HTTP_PROXY is set but not used")) << upper.Out;
}

// A self-signed certificate for 127.0.0.1 and its key, written as PEM files into `dir`.
bool writeSelfSigned(const fs::path& dir) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key != nullptr && cert != nullptr;
    if (ok) {
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        ok = X509_sign(cert, key, EVP_sha256()) > 0;
    }
    if (ok) {
        FILE* c = std::fopen((dir / "cert.pem").c_str(), "w");
        FILE* k = std::fopen((dir / "key.pem").c_str(), "w");
        ok = c != nullptr && k != nullptr && PEM_write_X509(c, cert) == 1 &&
             PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (c != nullptr) std::fclose(c);
        if (k != nullptr) std::fclose(k);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// An HTTPS node whose certificate no system store trusts.
THREADED_TEST(Check, UntrustedCertificateIsExplained) {
    const fs::path dir = fs::temp_directory_path() / ("qel-check-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ASSERT_TRUE(writeSelfSigned(dir));
    httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
    ASSERT_TRUE(server.is_valid());
    server.set_keep_alive_timeout(1);
    server.Get("/getwork",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(goodJob, "application/json"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const checkRun r = runCheck({"-node", "https://127.0.0.1:" + std::to_string(port), "-addr", goodAddr});
    server.stop();
    thread.join();
    fs::remove_all(dir);
    EXPECT_EQ(r.Status, 1) << r.Out;
    EXPECT_TRUE(has(r.Out, "TLS:      the node's certificate is checked against ")) << r.Out;
    EXPECT_TRUE(has(r.Out, "SSL certificate problem")) << r.Out;
    EXPECT_TRUE(has(r.Out, "private certificate authority")) << r.Out;
}

TEST(Check, HelpAndBadOption) {
    const checkRun help = runCheck({"-h"});
    EXPECT_EQ(help.Status, 0);
    EXPECT_TRUE(has(help.Out, "Usage: qel-check -node URL -addr ADDRESS")) << help.Out;
    const checkRun bad = runCheck({"-x"});
    EXPECT_EQ(bad.Status, 2);
    EXPECT_EQ(bad.Out, "");
    EXPECT_TRUE(bad.Err.starts_with("flag provided but not defined: -x\nUsage: qel-check")) << bad.Err;
}

}  // namespace
