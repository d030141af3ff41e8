// The command line and start-up, through the built program.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "miner/worker.h"
#include "threads.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const std::string binary = TOV_BINARY_DIR "/miner/tov-qel-engine";

const std::string goodAddr = "qel1" + std::string("0123456789abcdef0123456789ABCDEF01234567");

const std::string usageListing = R"(Usage of PROGRAM:
  -addr string
    	your QEL address (required)
  -mode string
    	pool mode label for the startup log line only (pplns|solo) - doesn't change behavior, the -node URL already picks the real endpoint (default "pplns")
  -node string
    	pool getwork/submitwork base URL (required)
  -threads int
    	mining threads (default 1)
  -worker string
    	worker/rig name (optional)
)";

std::string listingFor(const std::string& program) {
    std::string out = usageListing;
    out.replace(out.find("PROGRAM"), 7, program);
    return out;
}

const std::string banner =
    "╔══════════════════════════════════════════════╗\n"
    "║   TOV QEL Engine  v1.1                       ║\n"
    "╚══════════════════════════════════════════════╝\n";

const std::string usageLine = "usage: tov-qel-engine -node <url> -addr <qel1...> [-worker name] [-threads N]";

const std::regex logPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// The program, started with its standard output and standard error on pipes. Killed
// when it goes out of scope if it still runs.
struct program {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::string stdoutText;
    std::string stderrText;
    std::optional<int> exitStatus;

    explicit program(std::vector<std::string> args, const std::string& argv0 = binary) {
        int outPipe[2], errPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(argv0.c_str()));
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        out = outPipe[0];
        err = errPipe[0];
        if (rc != 0) {
            ADD_FAILURE() << "posix_spawn " << binary << ": " << std::strerror(rc);
            pid = -1;
        }
    }

    ~program() {
        if (pid > 0 && !exitStatus) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
        if (err >= 0) ::close(err);
    }

    // Reads both outputs until `done` holds for standard output, both are closed, or the
    // deadline passes. Returns whether `done` held (or, without `done`, whether both closed).
    template <typename Done>
    bool readUntil(Done done, std::chrono::milliseconds limit = 30s) {
        const auto deadline = clock_type::now() + limit;
        bool outOpen = out >= 0, errOpen = err >= 0;
        while (outOpen || errOpen) {
            if (done(stdoutText)) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            if (left <= 0ms) return false;
            pollfd fds[2] = {{outOpen ? out : -1, POLLIN, 0}, {errOpen ? err : -1, POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
            char buf[4096];
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? stdoutText : stderrText).append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    (i == 0 ? outOpen : errOpen) = false;
                }
            }
        }
        return done(stdoutText);
    }

    // Waits for the program to end by itself; returns false if it is still running at the deadline.
    bool finish(std::chrono::milliseconds limit = 30s) {
        readUntil([](const std::string&) { return false; }, limit);
        const auto deadline = clock_type::now() + limit;
        while (clock_type::now() < deadline) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Waits until standard output holds `text`.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = 30s) {
        return readUntil([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
    }
};

struct runResult {
    std::string out, err;
    int status = -1;
};

runResult runToEnd(const std::vector<std::string>& args, const std::string& argv0 = binary) {
    program p(args, argv0);
    EXPECT_TRUE(p.finish()) << "the program did not end";
    return {p.stdoutText, p.stderrText, p.exitStatus.value_or(-1)};
}

// Splits standard output after the banner into log messages, checking each line's
// date and time prefix.
std::vector<std::string> logMessages(const std::string& out) {
    std::vector<std::string> messages;
    EXPECT_EQ(out.substr(0, banner.size()), banner);
    std::size_t pos = banner.size();
    for (std::size_t nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        std::string line = out.substr(pos, nl - pos);
        std::smatch m;
        if (!std::regex_search(line, m, logPrefix)) {
            ADD_FAILURE() << "line without the date and time: " << line;
            messages.push_back(line);
        } else {
            messages.push_back(m.suffix().str());
        }
    }
    return messages;
}

// A node for start-up runs: answers getwork with `reply` and `status` and records each
// request's target and authorization header.
struct testNode {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex mu;
    std::vector<std::string> targets;
    std::vector<std::string> authorizations;

    testNode(std::string reply, int status) {
        server.Get("/getwork", [this, reply, status](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mu);
                targets.push_back(req.target);
                authorizations.push_back(req.get_header_value("Authorization"));
            }
            res.status = status;
            res.set_content(reply, "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~testNode() {
        server.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::size_t requests() {
        std::lock_guard lock(mu);
        return targets.size();
    }
};

TEST(CommandLine, HelpRequestPrintsTheListingAndExitsWithZero) {
    const std::vector<std::vector<std::string>> cases = {
        {"-h"},
        {"--help"},
        {"-help=1"},
        {"--h=x"},
        {"-node", "http://127.0.0.1:1", "-addr", goodAddr, "-threads", "2", "-help", "-bogus"},
    };
    for (const auto& args : cases) {
        auto r = runToEnd(args);
        EXPECT_EQ(r.status, 0) << args.back();
        EXPECT_EQ(r.out, "") << args.back();  // no banner
        EXPECT_EQ(r.err, listingFor(binary)) << args.back();
    }
    // The listing names the program as it was invoked.
    auto r = runToEnd({"-h"}, "some/where/miner");
    EXPECT_EQ(r.err, listingFor("some/where/miner"));
}

TEST(CommandLine, BadOptionsPrintTheMessageAndListingAndExitWithTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--bogus=1"}, "flag provided but not defined: -bogus"},
        {{"-addr", goodAddr, "-x", "-h"}, "flag provided but not defined: -x"},
        {{"-node"}, "flag needs an argument: -node"},
        {{"-node", "http://n", "-threads"}, "flag needs an argument: -threads"},
        {{"-threads", "abc"}, R"(invalid value "abc" for flag -threads: parse error)"},
        {{"-threads", "9223372036854775808"}, R"(invalid value "9223372036854775808" for flag -threads: value out of range)"},
        {{"--threads=-0x8000000000000001"}, R"(invalid value "-0x8000000000000001" for flag -threads: value out of range)"},
        {{"-threads", "1\n2\xff"}, R"(invalid value "1\n2\xff" for flag -threads: parse error)"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--=x"}, "bad flag syntax: --=x"},
    };
    for (const auto& c : cases) {
        auto r = runToEnd(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_EQ(r.err, c.message + "\n" + listingFor(binary));
    }
}

TEST(CommandLine, FailedUsageCheckPrintsBannerAndUsageLineAndExitsWithOne) {
    const std::string digits = goodAddr.substr(4);
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-addr", goodAddr},                         // no node
        {"-node", "", "-addr", goodAddr},            // an empty node
        {"-node", "http://n"},                       // no address
        {"-node", "http://n", "-addr", "QEL1" + digits},
        {"-node", "http://n", "-addr", goodAddr.substr(0, 43)},
        {"-node", "http://n", "-addr", goodAddr + "0"},
        {"-node", "http://n", "-addr", goodAddr.substr(0, 43) + "g"},
        {"-node", "http://n", "-addr", " " + goodAddr},
        // Parsing stops at a word that is no option, at "-" and after "--": the address is never read.
        {"-node", "http://n", "word", "-addr", goodAddr},
        {"-node", "http://n", "-", "-addr", goodAddr},
        {"-node", "http://n", "--", "-addr", goodAddr},
        {"--", "-bogus"},
    };
    for (const auto& args : cases) {
        auto r = runToEnd(args);
        const std::string what = args.empty() ? "(none)" : args.back();
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.err, "") << what;
        ASSERT_EQ(r.out.substr(0, banner.size()), banner) << what;
        EXPECT_EQ(logMessages(r.out), std::vector<std::string>{usageLine}) << what;
    }
}

// Starts the program against `node`, waits for the outcome of the first fetch and
// returns the log messages up to then.
std::vector<std::string> startUp(const std::vector<std::string>& args, const std::string& outcome) {
    program p(args);
    EXPECT_TRUE(p.waitFor(outcome)) << "no \"" << outcome << "\" in:\n" << p.stdoutText << p.stderrText;
    EXPECT_FALSE(p.exitStatus);
    EXPECT_EQ(p.stderrText, "");
    return logMessages(p.stdoutText);
}

THREADED_TEST(StartUp, LogsTheSettingsInForce) {
    testNode node("", 503);
    const std::string unreachable =
        "node not reachable yet (node/proxy returned a non-JSON response (temporary outage? HTTP 503) - retrying) - "
        "will keep retrying, just leave it running";
    const std::string url = node.url();
    const std::string mixedCase = "qel1" + std::string("aBcDeF0123456789AbCdEf0123456789abcdefAB");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> want;
    };
    // What a capped worker holds depends on this machine's memory: 2 MiB, and with several
    // hashes in flight at dataset heights as many lanes as a quarter of the memory allows.
    const std::size_t lanes = qel::widthLimit(1024);
    const std::string capMemory = "each worker holds about 2 MiB of its own" +
                                  (lanes > 1 ? ", and up to " + std::to_string(2 * lanes) + " MiB at dataset heights"
                                             : std::string());
    const Case cases[] = {
        {{"-node", url, "-addr", goodAddr, "-threads", "0"},
         {"mode: pplns | node: " + url + " | address: " + goodAddr + " | worker:  | threads: 1", unreachable}},
        {{"--node=" + url, "--addr", mixedCase, "-threads", "-5", "-worker", "rig 1", "-mode", "Solo pool"},
         {"mode: Solo pool | node: " + url + " | address: " + mixedCase + " | worker: rig 1 | threads: 1",
          unreachable}},
        {{"-node", url, "-addr", goodAddr, "-threads=0x10", "-mode="},
         {"mode:  | node: " + url + " | address: " + goodAddr + " | worker:  | threads: 16", unreachable}},
        {{"-node", url, "-addr", goodAddr, "-threads", "5000"},
         {"threads: 5000 is more than 1024 - using 1024 (" + capMemory + ")",
          "mode: pplns | node: " + url + " | address: " + goodAddr + " | worker:  | threads: 1024", unreachable}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(startUp(c.args, "just leave it running\n"), c.want);
    }
}

THREADED_TEST(StartUp, ShowsThePasswordMaskedButSendsItUnchanged) {
    testNode node("", 503);
    const std::string url = "http://miner:s3cret@127.0.0.1:" + std::to_string(node.port);
    auto messages = startUp({"-node", url, "-addr", goodAddr}, "just leave it running\n");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "mode: pplns | node: http://miner:xxxxx@127.0.0.1:" + std::to_string(node.port) +
                               " | address: " + goodAddr + " | worker:  | threads: 1");
    std::lock_guard lock(node.mu);
    ASSERT_FALSE(node.authorizations.empty());
    EXPECT_EQ(node.authorizations[0], "Basic bWluZXI6czNjcmV0");  // miner:s3cret
}

THREADED_TEST(StartUp, ConnectsThenStartsThePoller) {
    testNode node(R"({"id":"j1","header":")" + std::string(248, '0') +
                      R"(","target":"00","seed":"00","epoch":0,"height":1,"extranonce":0})",
                  200);
    program p({"-node", node.url(), "-addr", goodAddr, "-worker", "rig"});
    ASSERT_TRUE(p.waitFor("connected - mining\n")) << p.stdoutText;
    EXPECT_EQ(logMessages(p.stdoutText),
              (std::vector<std::string>{
                  "mode: pplns | node: " + node.url() + " | address: " + goodAddr + " | worker: rig | threads: 1",
                  "connected - mining",
              }));
    // The poller asks again 3 seconds after it starts.
    const auto deadline = clock_type::now() + 30s;
    while (node.requests() < 2 && clock_type::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_GE(node.requests(), 2u);
}

THREADED_TEST(StartUp, UnreachableNodeIsNotFatal) {
    // A port that was free a moment ago: nothing listens there.
    int port = 0;
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
        port = ntohs(sa.sin_port);
        ::close(fd);
    }
    program p({"-node", "http://127.0.0.1:" + std::to_string(port), "-addr", goodAddr});
    ASSERT_TRUE(p.waitFor("just leave it running\n")) << p.stdoutText;
    auto messages = logMessages(p.stdoutText);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[1].starts_with("node not reachable yet (")) << messages[1];
    EXPECT_TRUE(messages[1].ends_with(") - will keep retrying, just leave it running")) << messages[1];
    // Still running afterwards.
    EXPECT_FALSE(p.finish(300ms));
}

}  // namespace
