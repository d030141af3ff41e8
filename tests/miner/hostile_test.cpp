// Hostile nodes: replies made to crash, hang or bloat the miner, or to smuggle control
// sequences into its log. Whatever the node sends, the miner must stay up, keep mining
// the last good job, log exactly one failure line per poll and keep its memory bounded.
//
// Replies that are still HTTP come from cpp-httplib. What no HTTP server would send
// (bytes that are not a reply at all, a connection reset in the middle of a reply, a
// header block without end) comes from a bare socket server written for these tests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "devnode/process.h"
#include "miner/http.h"
#include "miner/http_testing.h"
#include "miner/node.h"
#include "miner/state.h"
#include "miner/worker.h"
#include "sanitizers.h"
#include "test_server.h"
#include "threads.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

const std::string testAddr = "qel1" + std::string(40, 'a');
const std::string headerHex(248, '0');

#if TOV_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// How far resident memory may rise above its level before the hostile replies began.
// The sanitizers keep freed memory in quarantine and add shadow memory, hence their
// looser bound; a reader that kept what a node sends would pass either bound within
// a second.
constexpr long memorySlackKiB = sanitized ? 256 * 1024 : 32 * 1024;

// The good job: a target of zero (no hash qualifies, so nothing is submitted) and a
// height below the dataset's, so that a worker needs no more than its own VM.
std::string goodJob(const std::string& target = "") {
    return R"({"id":"j1","header":")" + headerHex + R"(","target":")" + target +
           R"(","seed":"c0ffee","epoch":3,"height":7,"extranonce":5})";
}

// A content type the test server does not compress, so that each write goes out at once.
const char* streamType = "application/octet-stream";

enum class hostile {
    good,             // the good job (or, for a submission, an accepted share)
    trickle,          // an incomplete value, one byte a second
    hugeLengthStall,  // Content-Length: 4 GiB, a few bytes, then silence
    hugeLengthClose,  // Content-Length: 4 GiB, a few bytes, then the connection closes
    garbageBody,      // 256 KiB of random bytes as a 200 reply
    invalidUTF8,      // bytes that are not UTF-8 between the members of the job
    deepNesting,      // a member nested a million deep
    thousandDigits,   // a height of a thousand digits
    endlessBody,      // a body that never ends
    redirectLoop,     // /getwork -> /loop/a -> /loop/b -> /loop/a -> ...
    escapeRedirect,   // a redirect to a "URL" full of terminal control sequences
    fileRedirect,     // a redirect to file:///etc/passwd
    schemeRedirect,   // a redirect to another scheme (gopher)
    // From the bare socket server:
    garbageReply,    // random bytes instead of a status line
    resetInHeaders,  // the connection is reset in the middle of the headers
    resetInBody,     // ... in the middle of the body
    endlessHeaders,  // header lines without end
};

bool fromRawServer(hostile k) { return k >= hostile::garbageReply; }

std::string randomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// ---- The bare socket server ---------------------------------------------------------

struct rawNode {
    int ListenFd = -1;
    int Port = 0;
    std::atomic<bool> Stopping{false};
    std::atomic<hostile> Kind{hostile::garbageReply};
    std::thread Acceptor;
    std::mutex Mu;
    std::vector<std::thread> Handlers;

    rawNode() {
        ListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (ListenFd < 0 || ::bind(ListenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(ListenFd, 64) != 0 || ::getsockname(ListenFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            return;
        }
        Port = ntohs(sa.sin_port);
        Acceptor = std::thread([this] { acceptLoop(); });
    }
    rawNode(const rawNode&) = delete;
    rawNode& operator=(const rawNode&) = delete;

    ~rawNode() {
        Stopping = true;
        if (Acceptor.joinable()) Acceptor.join();
        for (auto& t : Handlers) t.join();
        if (ListenFd >= 0) ::close(ListenFd);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(Port); }

    void acceptLoop() {
        while (!Stopping) {
            pollfd p{ListenFd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(Mu);
            Handlers.emplace_back([this, fd, k = Kind.load()] { serve(fd, k); });
        }
    }

    bool sendAll(int fd, std::string_view data) {
        while (!data.empty()) {
            if (Stopping) return false;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads the request up to the end of its headers (a submission's short body may or
    // may not come with them; it is not needed).
    void readRequest(int fd) {
        std::string got;
        const auto until = steady::now() + 2s;
        while (got.find("\r\n\r\n") == std::string::npos && got.size() < 65536 && steady::now() < until && !Stopping) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Closes with a reset (RST) instead of an orderly end, after the client has had
    // time to read what was sent.
    void reset(int fd) {
        std::this_thread::sleep_for(200ms);
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
    }

    void serve(int fd, hostile k) {
        readRequest(fd);
        switch (k) {
            case hostile::resetInHeaders:
                sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Le");
                reset(fd);
                return;
            case hostile::resetInBody:
                sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
                            R"({"id":"j2","header":")");
                reset(fd);
                return;
            case hostile::endlessHeaders: {
                const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
                if (sendAll(fd, "HTTP/1.1 200 OK\r\n")) {
                    while (sendAll(fd, line)) {
                    }
                }
                break;
            }
            default: sendAll(fd, randomBytes(4096, 7)); break;
        }
        ::close(fd);
    }
};

// ---- The HTTP server ------------------------------------------------------------------

// Answers getwork (and submitwork) with the good job first and then with hostile replies:
// either always the same kind, or each request the next kind of a cycle. The kinds of
// the bare socket server are reached through a redirect to it.
struct hostileNode {
    rawNode Raw;
    std::mutex Mu;
    hostile FixedKind = hostile::good;
    std::vector<hostile> Cycle;  // when not empty, used in turn instead of fixedKind
    std::size_t NextInCycle = 0;
    std::vector<hostile> SubmitCycle{hostile::good};
    std::size_t NextSubmit = 0;
    int GoodGetworks = 0;  // the first so many getworks get the good job
    std::string Good = goodJob();
    std::atomic<int> Getworks{0};
    std::atomic<int> Submissions{0};
    std::atomic<int> SubmissionsOfJ1{0};
    // Last, so that it stops (and its handlers are done) before anything they use goes.
    qeltest::testServer Server;

    hostileNode() {
        Server.Http.Get("/getwork", [this](const httplib::Request& req, httplib::Response& res) {
            const int n = ++Getworks;
            hostile k;
            {
                std::lock_guard lock(Mu);
                if (n <= GoodGetworks) {
                    k = hostile::good;
                } else if (!Cycle.empty()) {
                    k = Cycle[NextInCycle++ % Cycle.size()];
                } else {
                    k = FixedKind;
                }
            }
            reply(k, req, res);
        });
        Server.Http.Post("/submitwork", [this](const httplib::Request& req, httplib::Response& res) {
            ++Submissions;
            if (req.body.find(R"("id":"j1")") != std::string::npos) ++SubmissionsOfJ1;
            hostile k;
            {
                std::lock_guard lock(Mu);
                k = SubmitCycle[NextSubmit++ % SubmitCycle.size()];
            }
            reply(k, req, res);
        });
        auto loop = [](const char* to) {
            return [to](const httplib::Request&, httplib::Response& res) { res.set_redirect(to, 302); };
        };
        Server.Http.Get("/loop/a", loop("/loop/b"));
        Server.Http.Get("/loop/b", loop("/loop/a"));
        Server.start();
    }

    std::string url() const { return Server.url(); }

    void set(hostile k) {
        std::lock_guard lock(Mu);
        FixedKind = k;
    }

    void reply(hostile k, const httplib::Request& req, httplib::Response& res) {
        if (fromRawServer(k)) {
            Raw.Kind = k;
            res.set_redirect(Raw.url() + req.path, 307);
            return;
        }
        const std::string job = R"({"id":"j2","header":")" + headerHex + R"(")";
        switch (k) {
            case hostile::good:
                if (req.method == "POST") {
                    res.set_content(R"({"result":"share","block":false})", "application/json");
                } else {
                    res.set_content(Good, "application/json");
                }
                return;
            case hostile::trickle:
                res.set_chunked_content_provider(streamType, [this, job](std::size_t offset, httplib::DataSink& sink) {
                    // One byte a second of a value that would be a new job, were it ever complete.
                    return offset < job.size() && (offset == 0 || Server.pause(1000)) && sink.write(&job[offset], 1);
                });
                return;
            case hostile::hugeLengthStall:
            case hostile::hugeLengthClose:
                res.set_content_provider(std::size_t{4} << 30, streamType,
                                         [this, k, job](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             if (offset == 0) return sink.write(job.data(), job.size());
                                             if (k == hostile::hugeLengthStall) Server.pause(60000);
                                             return false;
                                         });
                return;
            case hostile::garbageBody: res.set_content("{" + randomBytes(256 * 1024, 11), "application/json"); return;
            case hostile::invalidUTF8:
                res.set_content("{\"id\":\"j2\",\xc0\xaf\"header\":\"" + headerHex + "\"}", "application/json");
                return;
            case hostile::deepNesting:
                res.set_content(job + ",\"x\":" + std::string(1000000, '[') + std::string(1000000, ']') + "}",
                                "application/json");
                return;
            case hostile::thousandDigits:
                res.set_content(job + ",\"height\":" + std::string(1000, '9') + "}", "application/json");
                return;
            case hostile::endlessBody:
                res.set_chunked_content_provider(streamType, [this](std::size_t offset, httplib::DataSink& sink) {
                    static const std::string chunk(64 * 1024, 'a');
                    if (offset == 0 && !sink.write(R"({"id":")", 7)) return false;
                    return !Server.Stopping && sink.write(chunk.data(), chunk.size());
                });
                return;
            case hostile::redirectLoop: res.set_redirect("/loop/a", 302); return;
            case hostile::fileRedirect: res.set_redirect("file:///etc/passwd", 302); return;
            case hostile::schemeRedirect:
                res.set_redirect("gopher://127.0.0.1:" + std::to_string(Server.Port) + "/1", 302);
                return;
            case hostile::escapeRedirect:
                res.set_redirect("\x1b]0;owned\x07\x1b[2J\xc2\x9b"
                                 "31m://x\x7f/",
                                 302);
                return;
            default: return;
        }
    }
};

// ---- Checks ---------------------------------------------------------------------------

// A log message that a terminal shows as plain text: valid UTF-8 without C0 or C1
// control characters or DEL.
bool safeText(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) return false;
            ++i;
            continue;
        }
        const std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        if (len == 0 || i + len > s.size()) return false;
        char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        if (cp < 0xA0 || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM), or -1.
long statusKiB(const std::string& pid, const std::string& field) {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Starts a new peak for VmHWM of this process.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto until = steady::now() + limit;
    while (!cond()) {
        if (steady::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

const std::string nonJSON200 = "node/proxy returned a non-JSON response (temporary outage? HTTP 200) - retrying";

class Hostile : public ::testing::Test {
protected:
    // The state a miner process would hand to what the tests run.
    qel::minerState Rig;
    static void SetUpTestSuite() { qel::initHttp(); }
    void SetUp() override { reset(); }
    void TearDown() override {
        qel::setHttpTimeoutForTests(0);
        reset();
    }
    void reset() {
        Rig.current.store(nullptr);
        Rig.hashCount.store(0);
        Rig.shares.store(0);
        Rig.blocks.store(0);
        Rig.nodeURL.clear();
        Rig.addr = testAddr;
        Rig.worker = "rig";
    }
};

// One mining worker on a thread of its own for the life of the object.
struct miningWorker {
    qel::minerState& Rig;
    std::atomic<bool> Stop{false};
    std::thread Thread{[this] { qel::mineUntil(Rig, 0, Stop); }};
    ~miningWorker() {
        Stop = true;
        // A fresh record sends the worker back to read `current`, where it sees the flag.
        auto w = std::make_shared<qel::work>();
        w->Header = "stop";
        Rig.current.store(std::move(w));
        Thread.join();
    }
};

// ---- In-process: the poller and a worker against every hostile reply --------------------

THREADED_TEST_F(Hostile, EachHostileReplyFailsItsPollWithOneLineAndMiningGoesOn) {
    struct hostileCase {
        hostile Kind;
        const char* Name;
        std::optional<std::string> WantPrefix;  // after "getwork failed: "; none: any failure
    };
    const std::string get = "Get \"";
    const std::vector<hostileCase> cases = {
        {hostile::trickle, "a value trickling one byte a second", nonJSON200},
        {hostile::hugeLengthStall, "4 GiB announced, then silence", nonJSON200},
        {hostile::hugeLengthClose, "4 GiB announced, then a hang-up", nonJSON200},
        {hostile::garbageBody, "random bytes as the body", nonJSON200},
        {hostile::invalidUTF8, "invalid UTF-8 between members", nonJSON200},
        {hostile::deepNesting, "nested a million deep", nonJSON200},
        {hostile::thousandDigits, "a thousand-digit height", nonJSON200},
        {hostile::redirectLoop, "a redirect loop", get},
        {hostile::escapeRedirect, "a redirect full of control sequences", std::nullopt},
        {hostile::garbageReply, "random bytes instead of a reply", get},
        {hostile::resetInHeaders, "reset in the headers", get},
        {hostile::resetInBody, "reset in the body", nonJSON200},
        {hostile::endlessHeaders, "headers without end", get},
    };

    hostileNode node;
    Rig.nodeURL = node.url();
    ASSERT_EQ(qel::fetchWork(Rig), std::nullopt);
    const auto job = Rig.current.load();
    ASSERT_NE(job, nullptr);

    miningWorker worker{Rig};
    ASSERT_TRUE(waitFor([&] { return Rig.hashCount.load() > 0; }, 60s));

    // The replies that stall (a trickle, a silence) hold out far longer than this limit,
    // which every other reply on the loopback beats even on a busy machine.
    constexpr auto limit = 8s;
    qel::setHttpTimeoutForTests(std::chrono::milliseconds(limit).count());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        node.set(c.Kind);
        node.Raw.Kind = c.Kind;
        Rig.nodeURL = fromRawServer(c.Kind) ? node.Raw.url() : node.url();

        const std::uint64_t hashesBefore = Rig.hashCount.load();
        const long before = statusKiB("self", "VmRSS");
        resetPeak();
        qeltest::logCapture log;
        const auto started = steady::now();
        qel::workLoopFor(Rig, 1ms, 1);
        const auto took = steady::now() - started;
        const long peak = statusKiB("self", "VmHWM");

        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        const std::string& line = lines[0];
        EXPECT_TRUE(line.starts_with("getwork failed: " + c.WantPrefix.value_or(""))) << line;
        EXPECT_TRUE(line.ends_with(" (retrying)")) << line;
        EXPECT_TRUE(safeText(line)) << line;
        EXPECT_EQ(Rig.current.load(), job) << "the last good job was replaced";
        EXPECT_LT(took, limit + 30s) << "the HTTP time limit did not hold";
        EXPECT_LE(peak - before, memorySlackKiB)
            << "resident memory rose from " << before << " KiB to " << peak << " KiB";
        // The worker went on hashing the last good job meanwhile.
        EXPECT_TRUE(waitFor([&] { return Rig.hashCount.load() > hashesBefore; }, 30s));
    }
}

// ---- The built program against a hostile node -----------------------------------------

const std::string minerBinary = TOV_BINARY_DIR "/miner/tov-qel-engine";

// The log messages of the program's standard output, without banner and date prefix.
std::vector<std::string> messages(const std::string& out) {
    std::vector<std::string> found;
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    for (const auto& line : devnodetest::lines(out)) {
        std::smatch m;
        if (std::regex_search(line, m, prefix)) found.push_back(m.suffix());
    }
    return found;
}

// Samples the program's resident memory until `done` holds or the deadline passes, reading
// its output meanwhile. Returns the largest sample.
long watch(devnodetest::child& miner, steady::time_point deadline, const std::function<bool()>& done) {
    long most = 0;
    const std::string pid = std::to_string(miner.Pid);
    while (steady::now() < deadline && !done()) {
        devnodetest::pump({&miner}, std::min(deadline, steady::now() + 100ms), [] { return false; });
        most = std::max(most, statusKiB(pid, "VmRSS"));
    }
    return most;
}

bool alive(devnodetest::child& c) {
    int st = 0;
    return ::waitpid(c.Pid, &st, WNOHANG) == 0;
}

// The kinds that fail quickly, so that a poll takes 3 seconds and little more. The poller
// of a short run sees the first five; the fetches after submissions see them all.
const std::vector<hostile> quickKinds = {
    hostile::endlessBody,     hostile::deepNesting,    hostile::garbageReply,   hostile::resetInBody,
    hostile::fileRedirect,    hostile::thousandDigits, hostile::redirectLoop,   hostile::garbageBody,
    hostile::hugeLengthClose, hostile::invalidUTF8,    hostile::resetInHeaders, hostile::schemeRedirect,
    hostile::escapeRedirect,
};

// Starts the built miner on one thread against `url` and waits until it has made first
// contact and built its first VM; `baseline` is then the resident memory that it must
// stay near.
void startMiner(devnodetest::child& miner, const std::string& url, long& baseline) {
    ASSERT_TRUE(devnodetest::start(miner, {minerBinary, "-node", url, "-addr", testAddr, "-threads", "1"}));
    devnodetest::pump({&miner}, steady::now() + 30s,
                      [&] { return miner.OutText.find("connected - mining\n") != std::string::npos; });
    ASSERT_NE(miner.OutText.find("connected - mining\n"), std::string::npos) << miner.OutText;
    devnodetest::pump({&miner}, steady::now() + 1s, [] { return false; });
    baseline = statusKiB(std::to_string(miner.Pid), "VmRSS");
    ASSERT_GT(baseline, 0);
}

THREADED_TEST(HostileNode, MinerLogsOneLinePerFailedPollAndKeepsMiningTheLastJob) {
    hostileNode node;
    {
        std::lock_guard lock(node.Mu);
        node.GoodGetworks = 1;  // the start-up fetch; every poll after it is hostile
        node.Cycle = quickKinds;
    }
    devnodetest::child miner;
    long baseline = 0;
    ASSERT_NO_FATAL_FAILURE(startMiner(miner, node.url(), baseline));
    const std::string pid = std::to_string(miner.Pid);

    // The first status line comes 15 seconds after start-up; meanwhile about five polls fail.
    watch(miner, steady::now() + 60s, [&] { return miner.OutText.find("hashrate: ") != std::string::npos; });
    // Then the lines of the polls that have ended are read, up to a moment between two
    // polls: the one before each new request has been logged.
    auto failedPolls = [&] {
        int n = 0;
        for (const auto& m : messages(miner.OutText)) n += m.starts_with("getwork failed: ") ? 1 : 0;
        return n;
    };
    watch(miner, steady::now() + 30s, [&] { return failedPolls() == node.Getworks.load() - 1; });
    ASSERT_TRUE(alive(miner)) << miner.OutText << miner.ErrText;
    const long peak = statusKiB(pid, "VmHWM");
    const int requests = node.Getworks.load();
    const auto msgs = messages(miner.OutText);

    int failures = 0;
    std::optional<std::string> status;
    for (const auto& m : msgs) {
        EXPECT_TRUE(safeText(m)) << m;
        if (m.starts_with("getwork failed: ")) {
            ++failures;
            EXPECT_TRUE(m.ends_with(" (retrying)")) << m;
        } else if (m.starts_with("hashrate: ")) {
            status = m;
        } else {
            EXPECT_TRUE(m.starts_with("mode: ") || m == "connected - mining") << m;
        }
    }
    // One line for each poll that has ended: every getwork but the first, less the one
    // that may still be under way.
    EXPECT_GE(failures, 3);
    EXPECT_TRUE(failures == requests - 1 || failures == requests - 2)
        << failures << " lines, " << requests << " getworks";

    // Still on the last good job, and hashing.
    ASSERT_TRUE(status.has_value()) << miner.OutText;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        *status, m, std::regex(R"(hashrate: (\d+\.\d) H/s \| block 7 \(epoch 3\) \| shares 0 · blocks 0)")))
        << *status;
    EXPECT_GT(std::stod(m[1]), 0.0) << *status;

    EXPECT_LE(peak - baseline, memorySlackKiB)
        << "resident memory rose from " << baseline << " KiB to " << peak << " KiB";
    EXPECT_TRUE(miner.ErrText.empty()) << miner.ErrText;
}

THREADED_TEST(HostileNode, HostileSubmissionRepliesDoNotStopTheMining) {
    // Every hash qualifies, so the worker submits without pause; each submission gets the
    // next hostile reply, and the fetch that follows it a hostile getwork.
    hostileNode node;
    {
        std::lock_guard lock(node.Mu);
        node.Good = goodJob(std::string(64, 'f'));
        node.GoodGetworks = 1;
        node.Cycle = quickKinds;
        node.SubmitCycle = {
            hostile::resetInBody, hostile::garbageReply, hostile::endlessBody,     hostile::good,
            hostile::deepNesting, hostile::redirectLoop, hostile::hugeLengthClose, hostile::resetInHeaders,
            hostile::garbageBody, hostile::fileRedirect, hostile::escapeRedirect};
    }
    devnodetest::child miner;
    long baseline = 0;
    ASSERT_NO_FATAL_FAILURE(startMiner(miner, node.url(), baseline));
    const std::string pid = std::to_string(miner.Pid);

    // Every hostile reply in turn, and then more submissions after them.
    const int cycle = static_cast<int>(node.SubmitCycle.size());
    watch(miner, steady::now() + 60s, [&] { return node.SubmissionsOfJ1.load() >= cycle; });
    const int midway = node.SubmissionsOfJ1.load();
    watch(miner, steady::now() + 60s, [&] { return node.SubmissionsOfJ1.load() > midway; });
    ASSERT_TRUE(alive(miner)) << miner.OutText << miner.ErrText;
    const long peak = statusKiB(pid, "VmHWM");

    // Submissions of the last good job went on arriving to the end.
    EXPECT_GE(midway, cycle);
    EXPECT_GT(node.SubmissionsOfJ1.load(), midway);

    const std::vector<std::string> known = {
        "mode: ",          "connected - mining", "getwork failed: ",
        "submit failed: ", "share accepted (#",  "*** BLOCK 7 FOUND AND ACCEPTED *** "};
    for (const auto& m : messages(miner.OutText)) {
        EXPECT_TRUE(safeText(m)) << m;
        EXPECT_TRUE(std::any_of(known.begin(), known.end(), [&](const std::string& k) { return m.starts_with(k); }))
            << m;
    }
    EXPECT_LE(peak - baseline, memorySlackKiB)
        << "resident memory rose from " << baseline << " KiB to " << peak << " KiB";
    EXPECT_TRUE(miner.ErrText.empty()) << miner.ErrText;
}

}  // namespace
