// The command line and start-up, through the built program.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "miner/fit.h"
#include "miner/stop.h"
#include "miner/width.h"
#include "sanitizers.h"
#include "test_server.h"
#include "threads.h"
#include "twfast/params.h"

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

const std::string banner = "╔══════════════════════════════════════════════╗\n"
                           "║   TOV QEL Engine  v1.1                       ║\n"
                           "╚══════════════════════════════════════════════╝\n";

const std::string usageLine = "usage: tov-qel-engine -node <url> -addr <qel1...> [-worker name] [-threads N]";

const std::regex logPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// What the program's standard output is: a pipe that the test reads, a pipe whose
// reading end is closed before the program starts, or no descriptor at all.
enum class outputKind { pipe, brokenPipe, closed };

struct launchSettings {
    std::vector<std::string> Wrapper;  // a command that runs the program, such as prlimit
    outputKind Output = outputKind::pipe;
};

// The program, started with its standard output and standard error on pipes. Killed
// when it goes out of scope if it still runs.
struct program {
    pid_t Pid = -1;
    int Out = -1;
    int Err = -1;
    std::string StdoutText;
    std::string StderrText;
    std::optional<int> ExitStatus;
    int WaitStatus = 0;  // as waitpid gave it, once the program ended

    explicit program(std::vector<std::string> args, const std::string& argv0 = binary, launchSettings how = {}) {
        int outPipe[2], errPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        if (how.Output != outputKind::pipe) {
            ::close(outPipe[0]);
            outPipe[0] = -1;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (how.Output == outputKind::closed) {
            posix_spawn_file_actions_addclose(&actions, 1);
        } else {
            posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        }
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        std::vector<char*> argv;
        for (auto& w : how.Wrapper) argv.push_back(w.data());
        std::string path = how.Wrapper.empty() ? binary : how.Wrapper.front();
        std::string programPath = binary;
        argv.push_back(how.Wrapper.empty() ? const_cast<char*>(argv0.c_str()) : programPath.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The program starts with SIGPIPE, SIGINT and SIGTERM at their default action, as
        // from a shell, whatever this test process does with them.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        int rc = posix_spawn(&Pid, path.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        Out = outPipe[0];
        Err = errPipe[0];
        if (rc != 0) {
            ADD_FAILURE() << "posix_spawn " << path << ": " << std::strerror(rc);
            Pid = -1;
        }
    }

    ~program() {
        if (Pid > 0 && !ExitStatus) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, nullptr, 0);
        }
        if (Out >= 0) ::close(Out);
        if (Err >= 0) ::close(Err);
    }

    // Reads both outputs until `done` holds for standard output, both are closed, or the
    // deadline passes. Returns whether `done` held (or, without `done`, whether both closed).
    template <typename Done>
    bool readUntil(Done done, std::chrono::milliseconds limit = 30s) {
        const auto deadline = clock_type::now() + limit;
        bool outOpen = Out >= 0, errOpen = Err >= 0;
        while (outOpen || errOpen) {
            if (done(StdoutText)) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            if (left <= 0ms) return false;
            pollfd fds[2] = {{outOpen ? Out : -1, POLLIN, 0}, {errOpen ? Err : -1, POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
            char buf[4096];
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? StdoutText : StderrText).append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    (i == 0 ? outOpen : errOpen) = false;
                }
            }
        }
        return done(StdoutText);
    }

    // Waits for the program to end by itself; returns false if it is still running at the deadline.
    bool finish(std::chrono::milliseconds limit = 30s) {
        readUntil([](const std::string&) { return false; }, limit);
        const auto deadline = clock_type::now() + limit;
        while (clock_type::now() < deadline) {
            int status = 0;
            pid_t r = ::waitpid(Pid, &status, WNOHANG);
            if (r == Pid) {
                WaitStatus = status;
                ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
    std::string Out, Err;
    int Status = -1;
};

runResult runToEnd(const std::vector<std::string>& args, const std::string& argv0 = binary) {
    program p(args, argv0);
    EXPECT_TRUE(p.finish()) << "the program did not end";
    return {p.StdoutText, p.StderrText, p.ExitStatus.value_or(-1)};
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
    httplib::Server Server;
    std::thread Thread;
    int Port = 0;
    std::mutex Mu;
    std::vector<std::string> Targets;
    std::vector<std::string> Authorizations;

    testNode(std::string reply, int status) {
        Server.Get("/getwork", [this, reply, status](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(Mu);
                Targets.push_back(req.target);
                Authorizations.push_back(req.get_header_value("Authorization"));
            }
            res.status = status;
            res.set_content(reply, "application/json");
        });
        Port = Server.bind_to_any_port("127.0.0.1");
        Thread = std::thread([this] { Server.listen_after_bind(); });
    }
    ~testNode() {
        Server.stop();
        Thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(Port); }
    std::size_t requests() {
        std::lock_guard lock(Mu);
        return Targets.size();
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
        EXPECT_EQ(r.Status, 0) << args.back();
        EXPECT_EQ(r.Out, "") << args.back();  // no banner
        EXPECT_EQ(r.Err, listingFor(binary)) << args.back();
    }
    // The listing names the program as it was invoked.
    auto r = runToEnd({"-h"}, "some/where/miner");
    EXPECT_EQ(r.Err, listingFor("some/where/miner"));
}

TEST(CommandLine, BadOptionsPrintTheMessageAndListingAndExitWithTwo) {
    struct Case {
        std::vector<std::string> Args;
        std::string Message;
    };
    const Case cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--bogus=1"}, "flag provided but not defined: -bogus"},
        {{"-addr", goodAddr, "-x", "-h"}, "flag provided but not defined: -x"},
        {{"-node"}, "flag needs an argument: -node"},
        {{"-node", "http://n", "-threads"}, "flag needs an argument: -threads"},
        {{"-threads", "abc"}, R"(invalid value "abc" for flag -threads: parse error)"},
        {{"-threads", "9223372036854775808"},
         R"(invalid value "9223372036854775808" for flag -threads: value out of range)"},
        {{"--threads=-0x8000000000000001"},
         R"(invalid value "-0x8000000000000001" for flag -threads: value out of range)"},
        {{"-threads", "1\n2\xff"}, R"(invalid value "1\n2\xff" for flag -threads: parse error)"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--=x"}, "bad flag syntax: --=x"},
    };
    for (const auto& c : cases) {
        auto r = runToEnd(c.Args);
        EXPECT_EQ(r.Status, 2) << c.Message;
        EXPECT_EQ(r.Out, "") << c.Message;
        EXPECT_EQ(r.Err, c.Message + "\n" + listingFor(binary));
    }
}

TEST(CommandLine, FailedUsageCheckPrintsBannerAndUsageLineAndExitsWithOne) {
    const std::string digits = goodAddr.substr(4);
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-addr", goodAddr},               // no node
        {"-node", "", "-addr", goodAddr},  // an empty node
        {"-node", "http://n"},             // no address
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
        EXPECT_EQ(r.Status, 1) << what;
        EXPECT_EQ(r.Err, "") << what;
        ASSERT_EQ(r.Out.substr(0, banner.size()), banner) << what;
        EXPECT_EQ(logMessages(r.Out), std::vector<std::string>{usageLine}) << what;
    }
}

// Starts the program against `node`, waits for the outcome of the first fetch and
// returns the log messages up to then.
// The start-up lines: those up to the one that ends with `outcome` (the first contact);
// the launch's advice may follow them.
std::vector<std::string> startUp(const std::vector<std::string>& args, const std::string& outcome) {
    program p(args);
    EXPECT_TRUE(p.waitFor(outcome)) << "no \"" << outcome << "\" in:\n" << p.StdoutText << p.StderrText;
    EXPECT_FALSE(p.ExitStatus);
    EXPECT_EQ(p.StderrText, "");
    const std::string upTo = p.StdoutText.substr(0, p.StdoutText.find(outcome) + outcome.size());
    return logMessages(upTo);
}

THREADED_TEST(StartUp, LogsTheSettingsInForce) {
    testNode node("", 503);
    const std::string unreachable =
        "node not reachable yet (node/proxy returned a non-JSON response (temporary outage? HTTP 503) - retrying) - "
        "will keep retrying, just leave it running";
    const std::string url = node.url();
    const std::string mixedCase = "qel1" + std::string("aBcDeF0123456789AbCdEf0123456789abcdefAB");
    struct Case {
        std::vector<std::string> Args;
        std::vector<std::string> Want;
    };
    // What a capped worker holds depends on this machine's memory: 2 MiB, and with several
    // hashes in flight at dataset heights as many lanes as a quarter of the memory allows.
    const std::size_t lanes = qel::widthLimit(1024);
    const std::string capMemory =
        "each worker holds about 2 MiB of its own" +
        (lanes > 1 ? ", and up to " + std::to_string(2 * lanes) + " MiB at dataset heights" : std::string());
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
        EXPECT_EQ(startUp(c.Args, "just leave it running\n"), c.Want);
    }
}

THREADED_TEST(StartUp, ShowsThePasswordMaskedButSendsItUnchanged) {
    testNode node("", 503);
    const std::string url = "http://miner:s3cret@127.0.0.1:" + std::to_string(node.Port);
    auto messages = startUp({"-node", url, "-addr", goodAddr}, "just leave it running\n");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "mode: pplns | node: http://miner:xxxxx@127.0.0.1:" + std::to_string(node.Port) +
                               " | address: " + goodAddr + " | worker:  | threads: 1");
    std::lock_guard lock(node.Mu);
    ASSERT_FALSE(node.Authorizations.empty());
    EXPECT_EQ(node.Authorizations[0], "Basic bWluZXI6czNjcmV0");  // miner:s3cret
}

THREADED_TEST(StartUp, ConnectsThenStartsThePoller) {
    testNode node(R"({"id":"j1","header":")" + std::string(248, '0') +
                      R"(","target":"00","seed":"00","epoch":0,"height":1,"extranonce":0})",
                  200);
    program p({"-node", node.url(), "-addr", goodAddr, "-worker", "rig"});
    ASSERT_TRUE(p.waitFor("connected - mining\n")) << p.StdoutText;
    EXPECT_EQ(logMessages(p.StdoutText),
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
    ASSERT_TRUE(p.waitFor("just leave it running\n")) << p.StdoutText;
    auto messages = logMessages(p.StdoutText);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[1].starts_with("node not reachable yet (")) << messages[1];
    EXPECT_TRUE(messages[1].ends_with(") - will keep retrying, just leave it running")) << messages[1];
    // Still running afterwards.
    EXPECT_FALSE(p.finish(300ms));
}

THREADED_TEST(StartUp, BackupNodesAreCheckedAndListed) {
    testNode node("", 503);
    const std::string unreachable =
        "node not reachable yet (node/proxy returned a non-JSON response (temporary outage? HTTP 503) - retrying) - "
        "will keep retrying, just leave it running";
    const std::string settings = "mode: pplns | node: " + node.url() + " | address: " + goodAddr +
                                 " | worker:  | threads: 1";
    struct Case {
        std::string Value;
        std::vector<std::string> Want;  // between the settings line and the first fetch's
    };
    const Case cases[] = {
        {"", {}},
        {"http://b1:8080", {"backup nodes: http://b1:8080"}},
        {" https://u:pw@b1/pool ,http://b2\t", {"backup nodes: https://u:xxxxx@b1/pool, http://b2"}},
        {"http://b1,,ftp://u:pw@b2,b3:4444, HTTPS://b4",
         {"TOV_QEL_BACKUP: entry 2 is empty - left out",
          "TOV_QEL_BACKUP: \"ftp://u:xxxxx@b2\" is not an http:// or https:// URL - left out",
          "TOV_QEL_BACKUP: \"b3:4444\" is not an http:// or https:// URL - left out",
          "backup nodes: http://b1, HTTPS://b4"}},
        {",", {"TOV_QEL_BACKUP: entry 1 is empty - left out", "TOV_QEL_BACKUP: entry 2 is empty - left out"}},
    };
    for (const auto& c : cases) {
        ::setenv("TOV_QEL_BACKUP", c.Value.c_str(), 1);
        std::vector<std::string> want = {settings};
        want.insert(want.end(), c.Want.begin(), c.Want.end());
        want.push_back(unreachable);
        EXPECT_EQ(startUp({"-node", node.url(), "-addr", goodAddr}, "just leave it running\n"), want) << c.Value;
    }
    ::unsetenv("TOV_QEL_BACKUP");
}

// A node for the stop tests: hands out a job below the dataset height whose target every
// hash meets (or none, with `target` "00"), and holds its reply to the first submission
// for `holdMs`.
struct holdingNode {
    qeltest::testServer Server;
    std::atomic<int> Submissions{0};
    std::atomic<int> Answered{0};

    holdingNode(const std::string& target, int holdMs) {
        Server.Http.Get("/getwork", [target](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"id":"j1","header":")" + std::string(248, '0') + R"(","target":")" + target +
                                R"(","seed":"00","epoch":0,"height":1,"extranonce":0})",
                            "application/json");
        });
        Server.Http.Post("/submitwork", [this, holdMs](const httplib::Request&, httplib::Response& res) {
            if (++Submissions == 1) Server.pause(holdMs);
            res.set_content(R"({"result":"share","block":false})", "application/json");
            ++Answered;
        });
        Server.start();
    }

    // Waits until the first submission has arrived; false if none came within `limit`.
    bool submitted(std::chrono::milliseconds limit) {
        const auto deadline = clock_type::now() + limit;
        while (Submissions.load() == 0 && clock_type::now() < deadline) std::this_thread::sleep_for(5ms);
        return Submissions.load() > 0;
    }
};

// The last line; its groups: the signal, the uptime, hashes, shares, blocks, rejected,
// stale, duplicate, failed and the submissions left unanswered (empty for none).
const std::regex lastLine(R"(stopped by (SIGTERM|SIGINT|SIGHUP|SIGQUIT) after (\d+h\d\dm\d\ds|\d+m\d\ds|\d+s): )"
                          R"((\d+) hashes, (\d+) shares, (\d+) blocks, (\d+) rejected, (\d+) stale, (\d+) duplicate, )"
                          R"((\d+) failed(?:, ([1-9]\d*) unanswered)?)");

THREADED_TEST(Stop, ASubmissionUnderWayWhenTheSignalComesIsAnsweredAndCounted) {
    holdingNode node(std::string(64, 'f'), 2000);
    program p({"-node", node.Server.url(), "-addr", goodAddr});
    ASSERT_TRUE(node.submitted(60s)) << p.StdoutText;
    ASSERT_EQ(::kill(p.Pid, SIGTERM), 0);
    ASSERT_TRUE(p.finish(60s)) << p.StdoutText;
    EXPECT_TRUE(WIFSIGNALED(p.WaitStatus) && WTERMSIG(p.WaitStatus) == SIGTERM) << p.WaitStatus;
    EXPECT_EQ(node.Submissions.load(), 1);

    const std::vector<std::string> messages = logMessages(p.StdoutText);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "SIGTERM: stopping - waiting up to 5 s for the submissions under way (a second signal ends the "
                        "miner at once)"),
              messages.end())
        << p.StdoutText;
    EXPECT_NE(std::find(messages.begin(), messages.end(), "share accepted (#1) - paid out automatically by the pool"),
              messages.end())
        << p.StdoutText;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(messages.back(), m, lastLine)) << messages.back();
    EXPECT_EQ(m[1], "SIGTERM");
    EXPECT_GE(std::stoull(m[3]), 1u);  // hashes
    EXPECT_EQ(m[4], "1");              // shares
    EXPECT_EQ(m[5], "0");
    EXPECT_EQ(m[6], "0");
}

THREADED_TEST(Stop, ASecondSignalEndsTheWaitAtOnceAfterTheLastLine) {
    // The node holds the submission for two minutes: a second signal (SIGINT after
    // SIGTERM) ends the wait, the last line names the submission left unanswered, and the
    // process ends by the second signal.
    holdingNode node(std::string(64, 'f'), 120000);
    program p({"-node", node.Server.url(), "-addr", goodAddr});
    ASSERT_TRUE(node.submitted(60s)) << p.StdoutText;
    ASSERT_EQ(::kill(p.Pid, SIGTERM), 0);
    ASSERT_TRUE(p.waitFor("SIGTERM: stopping - waiting up to 5 s")) << p.StdoutText;
    ASSERT_EQ(::kill(p.Pid, SIGINT), 0);
    ASSERT_TRUE(p.finish(60s)) << p.StdoutText;
    EXPECT_TRUE(WIFSIGNALED(p.WaitStatus) && WTERMSIG(p.WaitStatus) == SIGINT) << p.WaitStatus;
    EXPECT_EQ(node.Answered.load(), 0);
    const std::vector<std::string> messages = logMessages(p.StdoutText);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(messages.back(), m, lastLine)) << messages.back();
    EXPECT_EQ(m[1], "SIGTERM");
    EXPECT_EQ(m[4], "0");   // shares
    EXPECT_EQ(m[9], "0");   // failed: the verdict is not in, and never will be
    EXPECT_EQ(m[10], "1");  // unanswered
}

THREADED_TEST(Stop, WithNothingUnderWayTheLastLineComesAtOnceAndTheSignalEndsTheProcess) {
    // SIGQUIT's default action dumps core: none here.
    const rlimit noCore{0, 0};
    rlimit savedCore{};
    getrlimit(RLIMIT_CORE, &savedCore);
    setrlimit(RLIMIT_CORE, &noCore);
    const std::map<int, std::string> names = {
        {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};
    for (const auto& [sig, name] : names) {
        holdingNode node("00", 0);  // no hash meets a zero target
        program p({"-node", node.Server.url(), "-addr", goodAddr, "-threads", "2"});
        ASSERT_TRUE(p.waitFor("connected - mining\n")) << p.StdoutText;
        ASSERT_EQ(::kill(p.Pid, sig), 0);
        ASSERT_TRUE(p.finish(60s)) << p.StdoutText;
        EXPECT_TRUE(WIFSIGNALED(p.WaitStatus) && WTERMSIG(p.WaitStatus) == sig) << sig << " " << p.WaitStatus;
        const std::vector<std::string> messages = logMessages(p.StdoutText);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(messages.back(), m, lastLine)) << messages.back();
        EXPECT_EQ(m[1], name);
        EXPECT_EQ(m[4], "0");
        EXPECT_EQ(p.StdoutText.find("stopping - waiting"), std::string::npos) << p.StdoutText;
        EXPECT_EQ(p.StderrText, "");
    }
    setrlimit(RLIMIT_CORE, &savedCore);
}

// The threads of process `pid` whose name starts with `prefix`, by thread id.
std::vector<pid_t> threadsNamed(pid_t pid, const std::string& prefix) {
    std::vector<pid_t> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.starts_with(prefix)) out.push_back(std::stoi(entry.path().filename()));
    }
    return out;
}

THREADED_TEST(StartUp, WorkersAreNamedAndYieldToTheControlThreads) {
    holdingNode node("00", 0);  // no hash meets a zero target
    program p({"-node", node.Server.url(), "-addr", goodAddr, "-threads", "3"});
    ASSERT_TRUE(p.waitFor("connected - mining\n")) << p.StdoutText;
    std::vector<pid_t> workers;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((workers = threadsNamed(p.Pid, "qel-worker-")).size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(workers.size(), 3u);
    for (const pid_t tid : workers) EXPECT_EQ(::sched_getscheduler(tid), SCHED_BATCH) << tid;
    EXPECT_EQ(::sched_getscheduler(p.Pid), SCHED_OTHER) << "the main thread runs the status loop";
    ASSERT_EQ(::kill(p.Pid, SIGTERM), 0);
    ASSERT_TRUE(p.finish(60s)) << p.StdoutText;
}

THREADED_TEST(Stop, Usr1LogsTheTotalsAndMiningGoesOnWhileUsr2AndAlrmAreIgnored) {
    holdingNode node("00", 0);  // no hash meets a zero target
    program p({"-node", node.Server.url(), "-addr", goodAddr});
    ASSERT_TRUE(p.waitFor("connected - mining\n")) << p.StdoutText;
    for (const int sig : {SIGUSR2, SIGALRM, SIGUSR1}) ASSERT_EQ(::kill(p.Pid, sig), 0);
    ASSERT_TRUE(p.waitFor(" totals after ", 60s)) << p.StdoutText;
    // Still mining: a second totals line, then the stop by SIGTERM with its last line.
    ASSERT_EQ(::kill(p.Pid, SIGUSR1), 0);
    const auto twoTotals = [](const std::string& s) {
        const auto first = s.find(" totals after ");
        return first != std::string::npos && s.find(" totals after ", first + 1) != std::string::npos;
    };
    ASSERT_TRUE(p.readUntil(twoTotals, 60s)) << p.StdoutText;
    ASSERT_EQ(::kill(p.Pid, SIGTERM), 0);
    ASSERT_TRUE(p.finish(60s)) << p.StdoutText;
    EXPECT_TRUE(WIFSIGNALED(p.WaitStatus) && WTERMSIG(p.WaitStatus) == SIGTERM) << p.WaitStatus;
    const std::vector<std::string> messages = logMessages(p.StdoutText);
    const std::regex totals(
        R"(totals after (\d+h\d\dm\d\ds|\d+m\d\ds|\d+s): (\d+) hashes, 0 shares, 0 blocks, 0 rejected, 0 stale, )"
        R"(0 duplicate, 0 failed)");
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string& line) { return std::regex_match(line, totals); }),
              2)
        << p.StdoutText;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(messages.back(), m, lastLine)) << messages.back();
}

THREADED_TEST(Stop, TheLastLineCountsEveryOutcomeOfTheSubmissionsApart) {
    // The node answers the submissions in turn: a share, stale, a duplicate, a refusal and
    // an error page without a verdict; each outcome is counted where it belongs.
    qeltest::testServer server;
    std::mutex mu;
    std::map<std::string, int> answered;
    std::atomic<int> submissions{0};
    server.Http.Get("/getwork", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"id":"j1","header":")" + std::string(248, '0') + R"(","target":")" + std::string(64, 'f') +
                            R"(","seed":"00","epoch":0,"height":1,"extranonce":0})",
                        "application/json");
    });
    server.Http.Post("/submitwork", [&](const httplib::Request&, httplib::Response& res) {
        static const std::pair<const char*, const char*> turns[] = {{"share", R"({"result":"share","block":false})"},
                                                                    {"stale", R"({"result":"stale"})"},
                                                                    {"duplicate", R"({"result":"duplicate"})"},
                                                                    {"rejected", R"({"error":"low difficulty"})"},
                                                                    {"failed", R"({})"}};
        const auto& [outcome, body] = turns[submissions++ % 5];
        if (std::string_view(outcome) == "failed") res.status = 500;
        res.set_content(body, "application/json");
        std::lock_guard l(mu);
        ++answered[outcome];
    });
    server.start();
    program p({"-node", server.url(), "-addr", goodAddr});
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (submissions.load() < 12 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_GE(submissions.load(), 12) << p.StdoutText;
    ASSERT_EQ(::kill(p.Pid, SIGTERM), 0);
    ASSERT_TRUE(p.finish(60s)) << p.StdoutText;
    const std::vector<std::string> messages = logMessages(p.StdoutText);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(messages.back(), m, lastLine)) << messages.back();
    std::lock_guard l(mu);
    EXPECT_EQ(m[4], std::to_string(answered["share"]));
    EXPECT_EQ(m[6], std::to_string(answered["rejected"]));
    EXPECT_EQ(m[7], std::to_string(answered["stale"]));
    EXPECT_EQ(m[8], std::to_string(answered["duplicate"]));
    EXPECT_EQ(m[9], std::to_string(answered["failed"]));
    EXPECT_EQ(m[10], "") << "nothing left unanswered";
}

TEST(Stop, UptimeIsShownInHoursMinutesAndSeconds) {
    const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
        {0s, "0s"},
        {999ms, "0s"},
        {59s, "59s"},
        {60s, "1m00s"},
        {3599s, "59m59s"},
        {3600s, "1h00m00s"},
        {3723s + 500ms, "1h02m03s"},
        {100h + 5s, "100h00m05s"},
    };
    for (const auto& [uptime, want] : cases) EXPECT_EQ(qel::uptimeText(uptime), want) << want;
}

THREADED_TEST(StartUp, EightThreadsHashAtADatasetHeightUnderAnAddressSpaceLimit) {
    if (TOV_SANITIZED) GTEST_SKIP() << "address-space limits do not mix with sanitizers";
    // About 390 MiB of address space: eight workers, their flights and the trial must fit,
    // with the dataset's words computed and no dataset held.
    testNode node(fmt::format(R"({{"id":"j1","header":"{}","target":"00","seed":"c0ffee","epoch":1,"height":{},)"
                              R"("extranonce":0}})",
                              std::string(248, '0'), twfast::DatasetHeight),
                  200);
    launchSettings limited;
    limited.Wrapper = {"/bin/sh", "-c", "ulimit -v 400000 && exec \"$0\" \"$@\""};
    program p({"-node", node.url(), "-addr", goodAddr, "-threads", "8"}, binary, limited);
    // A status line with a rate above zero, after the first (which may come before any hash).
    const std::regex hashing(R"(hashrate: [1-9][0-9]*\.[0-9] H/s)");
    ASSERT_TRUE(p.readUntil([&](const std::string& s) { return std::regex_search(s, hashing); }, 90s))
        << p.StdoutText << p.StderrText;
    ASSERT_EQ(::kill(p.Pid, SIGTERM), 0);
    ASSERT_TRUE(p.finish(60s)) << p.StdoutText;
}

THREADED_TEST(StartUp, AnEnvironmentValueCannotForgeALogLine) {
    // A job at the dataset height: the width is read from the environment at once.
    testNode node(fmt::format(R"({{"id":"j1","header":"{}","target":"00","seed":"00","epoch":0,"height":{},)"
                              R"("extranonce":0}})",
                              std::string(248, '0'), twfast::DatasetHeight),
                  200);
    const std::string forged = "share accepted (#99) - forged";
    ::setenv("TOV_QEL_WIDTH", ("3\n" + forged + "\u202e").c_str(), 1);
    program p({"-node", node.url(), "-addr", goodAddr});
    ::unsetenv("TOV_QEL_WIDTH");
    ASSERT_TRUE(p.waitFor("choosing one by trial\n")) << p.StdoutText;
    // Every line is a whole log line, and the value shows escaped inside its own.
    const std::vector<std::string> messages = logMessages(p.StdoutText);
    for (const std::string& m : messages) EXPECT_FALSE(m.starts_with(forged)) << m;
    std::istringstream lines(p.StdoutText);
    for (std::string line; std::getline(lines, line);) EXPECT_FALSE(line.starts_with(forged)) << line;
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "TOV_QEL_WIDTH: \"3\\n" + forged +
                            "\\u202e\" is not a width from 1 to 16 - choosing one by trial"),
              messages.end())
        << p.StdoutText;
}

// A node at the dataset height that hands out a new job on every getwork and a new seed
// every two jobs, with a target that one hash in eight meets; it notes the highest seed
// number that a submission came back for.
struct seedChurnNode {
    httplib::Server Server;
    std::thread Thread;
    int Port = 0;
    std::mutex Mu;
    std::uint64_t Jobs = 0;
    std::optional<std::uint64_t> LastSeedMined;

    static std::uint64_t seedOf(std::uint64_t job) { return job / 2; }

    seedChurnNode() {
        Server.Get("/getwork", [this](const httplib::Request&, httplib::Response& res) {
            std::uint64_t job = 0;
            {
                std::lock_guard lock(Mu);
                job = Jobs++;
            }
            res.set_content(fmt::format(R"({{"id":"j{}","header":"{}","target":"1f{}","seed":"5eed{:08x}",)"
                                        R"("epoch":{},"height":{},"extranonce":0}})",
                                        job, std::string(248, '0'), std::string(62, 'f'), seedOf(job), seedOf(job),
                                        twfast::DatasetHeight),
                            "application/json");
        });
        Server.Post("/submitwork", [this](const httplib::Request& req, httplib::Response& res) {
            const std::size_t at = req.body.find("\"j");
            if (at != std::string::npos) {
                const std::uint64_t seed = seedOf(std::strtoull(req.body.c_str() + at + 2, nullptr, 10));
                std::lock_guard lock(Mu);
                LastSeedMined = std::max(LastSeedMined.value_or(0), seed);
            }
            res.set_content(R"({"result":"share","block":false})", "application/json");
        });
        Port = Server.bind_to_any_port("127.0.0.1");
        Thread = std::thread([this] { Server.listen_after_bind(); });
    }
    ~seedChurnNode() {
        Server.stop();
        Thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(Port); }
    std::optional<std::uint64_t> seedMined() {
        std::lock_guard lock(Mu);
        return LastSeedMined;
    }
};

// The address space a running process has mapped, in bytes.
std::size_t mappedBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
    std::size_t pages = 0;
    in >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

THREADED_TEST(MemoryLimit, MiningGoesOnThroughManySeedsWhenOnlyTwoDatasetsFit) {
    if (TOV_SANITIZED) GTEST_SKIP() << "address-space limits do not mix with sanitizers";
    seedChurnNode node;
    // One hash at a time per worker keeps the scratchpads out of the count.
    ::setenv("TOV_QEL_WIDTH", "1", 1);
    program p({"-node", node.url(), "-addr", goodAddr, "-threads", "2"});
    ::unsetenv("TOV_QEL_WIDTH");
    ASSERT_GT(p.Pid, 0);
    // Once a share of the first seed is in, the first dataset is mapped: the limit then
    // leaves room for one more beside it, with some to spare, but not for two.
    ASSERT_TRUE(p.readUntil([&](const std::string&) { return node.seedMined().has_value(); }, 60s)) << p.StdoutText;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = mappedBytes(p.Pid) + 7 * twfast::DatasetBytes / 4;
    ASSERT_EQ(::prlimit(p.Pid, RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);
    const std::uint64_t start = node.seedMined().value_or(0);
    // Each seed needs a dataset of its own; shares keep coming back seed after seed.
    const bool goesOn =
        p.readUntil([&](const std::string&) { return node.seedMined().value_or(0) >= start + 10; }, 60s);
    EXPECT_TRUE(goesOn) << "seeds mined " << start << " to " << node.seedMined().value_or(0) << "\n" << p.StdoutText;
}

// A node whose every job is met by every hash: each worker submits after each hash. It
// counts the getworks and the submissions that reach it.
struct easyNode {
    httplib::Server Server;
    std::thread Thread;
    int Port = 0;
    std::atomic<int> Getworks{0};
    std::atomic<int> Submissions{0};

    easyNode() {
        // A thread for each of a hundred workers' kept connections, so that none waits.
        Server.new_task_queue = [] { return new httplib::ThreadPool(256); };
        Server.Get("/getwork", [this](const httplib::Request&, httplib::Response& res) {
            ++Getworks;
            res.set_content(R"({"id":"j1","header":")" + std::string(248, '0') + R"(","target":")" +
                                std::string(64, 'f') + R"(","seed":"00","epoch":0,"height":1,"extranonce":0})",
                            "application/json");
        });
        Server.Post("/submitwork", [this](const httplib::Request&, httplib::Response& res) {
            ++Submissions;
            res.set_content(R"({"result":"share"})", "application/json");
        });
        Port = Server.bind_to_any_port("127.0.0.1");
        Thread = std::thread([this] { Server.listen_after_bind(); });
    }
    ~easyNode() {
        Server.stop();
        Thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(Port); }
};

// Waits until `done` holds or the limit passes; returns whether it held.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = 60s) {
    const auto deadline = clock_type::now() + limit;
    while (!done()) {
        if (clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Whether the program still runs; once it has ended, its exit status is kept.
bool running(program& p) {
    int status = 0;
    if (p.ExitStatus || ::waitpid(p.Pid, &status, WNOHANG) != p.Pid) return !p.ExitStatus;
    p.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

THREADED_TEST(Descriptors, ManyWorkersUnderALowSoftLimitLoseNoSolution) {
    // 100 workers need some 300 descriptors; the soft limit of 64 is raised to the hard
    // one at start, and every submission reaches the node.
    easyNode node;
    program p({"-node", node.url(), "-addr", goodAddr, "-threads", "100"}, binary,
              {.Wrapper = {"/usr/bin/prlimit", "--nofile=64:4096", "--"}});
    ASSERT_GT(p.Pid, 0);
    const bool many = p.readUntil([&](const std::string&) { return node.Submissions >= 400; }, 120s);
    EXPECT_TRUE(many) << node.Submissions << " submissions\n" << p.StdoutText.substr(0, 4000);
    p.readUntil([](const std::string&) { return false; }, 200ms);
    EXPECT_EQ(count(p.StdoutText, "submit failed"), 0u) << p.StdoutText.substr(0, 4000);
    EXPECT_EQ(count(p.StdoutText, "getwork failed"), 0u) << p.StdoutText.substr(0, 4000);
    EXPECT_GE(count(p.StdoutText, "share accepted"), 300u);
    EXPECT_EQ(p.StderrText, "");
}

THREADED_TEST(Descriptors, TooLowAHardLimitIsNamed) {
    // With no more than 24 descriptors, 40 workers cannot all reach the node: the lines
    // say why, and the miner goes on.
    easyNode node;
    program p({"-node", node.url(), "-addr", goodAddr, "-threads", "40"}, binary,
              {.Wrapper = {"/usr/bin/prlimit", "--nofile=24:24", "--"}});
    ASSERT_GT(p.Pid, 0);
    EXPECT_TRUE(p.waitFor("out of file descriptors", 120s)) << p.StdoutText.substr(0, 4000);
    // Whole lines only: the last one may still be on its way.
    const std::string lines = p.StdoutText.substr(0, p.StdoutText.rfind('\n') + 1);
    EXPECT_EQ(count(lines, "Couldn't connect to server"), count(lines, "out of file descriptors (Failed to connect"))
        << lines.substr(0, 4000);
    EXPECT_TRUE(running(p));
}

THREADED_TEST(StartUp, BrokenStandardOutputDoesNotStopTheMiner) {
    // `tov-qel-engine ... | true`: the banner meets a pipe nobody reads. The miner goes on
    // mining and submitting all the same.
    easyNode node;
    program p({"-node", node.url(), "-addr", goodAddr, "-threads", "1"}, binary,
              {.Wrapper = {}, .Output = outputKind::brokenPipe});
    ASSERT_GT(p.Pid, 0);
    EXPECT_TRUE(eventually([&] { return (node.Submissions >= 3 && node.Getworks >= 3) || !running(p); }))
        << node.Getworks << " getworks, " << node.Submissions << " submissions";
    EXPECT_TRUE(running(p)) << "the miner ended with status " << p.ExitStatus.value_or(-1);
}

THREADED_TEST(StartUp, ClosedStandardOutputSendsNoLogLineToASocket) {
    // `tov-qel-engine ... >&-`: descriptor 1 is taken by /dev/null before any socket can
    // take it, and the miner mines on.
    easyNode node;
    program p({"-node", node.url(), "-addr", goodAddr, "-threads", "1"}, binary,
              {.Wrapper = {}, .Output = outputKind::closed});
    ASSERT_GT(p.Pid, 0);
    EXPECT_TRUE(eventually([&] { return (node.Submissions >= 3 && node.Getworks >= 3) || !running(p); }))
        << node.Getworks << " getworks, " << node.Submissions << " submissions";
    ASSERT_TRUE(running(p)) << "the miner ended with status " << p.ExitStatus.value_or(-1);
    char target[256] = {};
    const std::string link = "/proc/" + std::to_string(p.Pid) + "/fd/1";
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0) << std::strerror(errno);
    EXPECT_EQ(std::string(target), "/dev/null");
    EXPECT_EQ(p.StderrText, "");
}

TEST(StartUp, PasswordNeverShows) {
    // With or without a scheme, in the start-up line, the poller's failure lines and the
    // monitoring.
    const std::string closed = std::to_string(qeltest::closedPort());
    const std::vector<std::string> urls = {"alice:Secret9@127.0.0.1:" + closed,
                                           "http://alice:Secret9@127.0.0.1:" + closed,
                                           "alice:Se@cret9@[::1]:" + closed};
    for (const auto& url : urls) {
        const std::string metricsPort = std::to_string(qeltest::closedPort());
        ::setenv("TOV_QEL_METRICS", metricsPort.c_str(), 1);
        program p({"-node", url, "-addr", goodAddr});
        ::unsetenv("TOV_QEL_METRICS");
        // The poller's first failure line comes 3 seconds after start.
        ASSERT_TRUE(p.waitFor("getwork failed: ")) << p.StdoutText;
        httplib::Client monitor("127.0.0.1", std::stoi(metricsPort));
        std::string shown;
        for (const char* path : {"/metrics", "/summary"}) {
            auto res = monitor.Get(path);
            ASSERT_TRUE(res) << path;
            shown += res->body;
        }
        EXPECT_TRUE(shown.find("alice:xxxxx@") != std::string::npos) << shown;
        EXPECT_EQ(shown.find("Secret9"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("cret9"), std::string::npos) << shown;
        EXPECT_TRUE(p.StdoutText.find("alice:xxxxx@") != std::string::npos) << p.StdoutText;
        EXPECT_EQ(p.StdoutText.find("cret9"), std::string::npos) << p.StdoutText;
    }
}

// The CPUs of this test's affinity mask, ascending: those the miner may be given.
std::vector<unsigned> testCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<unsigned> out;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
    return out;
}

// More workers than the CPUs the miner may use is said once, at launch: after the first
// two lines and before any worker runs.
THREADED_TEST(StartUp, MoreThreadsThanTheCpusOfTheProcessIsSaidAtLaunch) {
    const std::vector<unsigned> cpus = testCpus();
    ASSERT_FALSE(cpus.empty());
    struct Case {
        std::string Mask;  // for taskset -c; empty: as the test runs
        int Threads;
        std::string Line;  // the line after the first two; empty: none about the CPUs
    };
    const std::string one = std::to_string(cpus[0]);
    std::vector<Case> cases = {
        {"", 1, ""},
        {one, 3, "threads: 3 is more than the 1 CPU this process may use - the workers share it"},
        {one, 1, ""},
    };
    if (cpus.size() >= 2) {
        const std::string two = one + "," + std::to_string(cpus[1]);
        cases.push_back({two, 4, "threads: 4 is more than the 2 CPUs this process may use - the workers share them"});
        cases.push_back({two, 2, ""});
    }
    holdingNode node("00", 0);  // no hash meets a zero target
    for (const Case& c : cases) {
        const std::string name = c.Mask + " -threads " + std::to_string(c.Threads);
        launchSettings how;
        if (!c.Mask.empty()) how.Wrapper = {"/usr/bin/taskset", "-c", c.Mask};
        program p({"-node", node.Server.url(), "-addr", goodAddr, "-threads", std::to_string(c.Threads)}, binary, how);
        ASSERT_TRUE(p.waitFor("connected - mining\n")) << name << ": " << p.StdoutText << p.StderrText;
        // The lines of the launch are logged before its workers start.
        const auto deadline = clock_type::now() + 60s;
        while (threadsNamed(p.Pid, "qel-worker-").size() < static_cast<std::size_t>(c.Threads) &&
               clock_type::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(threadsNamed(p.Pid, "qel-worker-").size(), static_cast<std::size_t>(c.Threads)) << name;
        ASSERT_EQ(::kill(p.Pid, SIGTERM), 0);
        ASSERT_TRUE(p.finish(60s)) << name << ": " << p.StdoutText;
        const std::vector<std::string> messages = logMessages(p.StdoutText);
        ASSERT_GE(messages.size(), 3u) << name;
        EXPECT_TRUE(messages[0].starts_with("mode: ")) << name << ": " << messages[0];
        EXPECT_EQ(messages[1], "connected - mining") << name;
        const auto aboutCpus = std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
            return m.find(" this process may use") != std::string::npos;
        });
        if (c.Line.empty()) {
            EXPECT_EQ(aboutCpus, 0) << name << ": " << p.StdoutText;
        } else {
            EXPECT_EQ(messages[2], c.Line) << name << ": " << p.StdoutText;
            EXPECT_EQ(aboutCpus, 1) << name << ": " << p.StdoutText;
        }
    }
}

// The advice at launch, as it is decided from the workers, the scratchpads each keeps
// and the CPUs and L3 the system tells of (0: it does not say).
TEST(StartUp, LaunchAdviceIsGivenOnlyWhenTheWorkersOutgrowTheMachine) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    const std::uint64_t scratch = twfast::ScratchBytes;
    const std::string fewer = " L3 cache - fewer threads may hash as fast";
    struct Case {
        std::int64_t Threads;
        std::uint64_t PerWorker, L3, Cpus;
        std::string CacheLine, CpuLine;  // empty: none
    };
    const Case cases[] = {
        {16, scratch, 32 * mib, 16, "", ""},  // exactly fill the cache and the CPUs
        {17, scratch, 32 * mib, 17, "threads: 17 workers x 2 MiB of scratchpad exceed the 32 MiB" + fewer, ""},
        {17, scratch, 32 * mib, 16, "threads: 17 workers x 2 MiB of scratchpad exceed the 32 MiB" + fewer,
         "threads: 17 is more than the 16 CPUs this process may use - the workers share them"},
        {2, scratch, 36608 * 1024, 1, "",
         "threads: 2 is more than the 1 CPU this process may use - the workers share it"},
        {18, scratch, 36608 * 1024, 64, "threads: 18 workers x 2 MiB of scratchpad exceed the 36608 KiB" + fewer, ""},
        {3, 16 * scratch, 64 * mib, 8, "threads: 3 workers x 32 MiB of scratchpad exceed the 64 MiB" + fewer, ""},
        {1, scratch, 1 * mib, 1, "", ""},           // one worker cannot be fewer
        {1024, scratch, 0, 0, "", ""},              // neither told
        {0, scratch, 1 * mib, 1, "", ""},           // no workers
        {INT64_MAX, scratch, UINT64_MAX, 1u << 16,  // the product is beyond 64 bits
         "threads: 9223372036854775807 workers x 2 MiB of scratchpad exceed the 18446744073709551615 bytes" + fewer,
         "threads: 9223372036854775807 is more than the 65536 CPUs this process may use - the workers share them"},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.Threads) + " x " + std::to_string(c.PerWorker) + " on " +
                                 std::to_string(c.Cpus) + " CPUs, " + std::to_string(c.L3) + " bytes of L3";
        EXPECT_EQ(qel::cacheShareLine(c.Threads, c.PerWorker, c.L3).value_or(""), c.CacheLine) << name;
        EXPECT_EQ(qel::cpuShareLine(c.Threads, c.Cpus).value_or(""), c.CpuLine) << name;
    }
}

}  // namespace
