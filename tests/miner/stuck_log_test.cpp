// A log reader that stops reading, through the built program: mining and the stop go on
// while standard output is a full pipe, and the lines read afterwards are whole.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "miner/startup.h"
#include "test_server.h"
#include "threads.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const std::string binary = TOV_BINARY_DIR "/miner/tov-qel-engine";
const std::string goodAddr = "qel1" + std::string("0123456789abcdef0123456789ABCDEF01234567");

// A node whose every job is met by every hash, so that each worker submits, and logs a
// share line, after each hash. It counts the submissions that reach it.
struct everyHashNode {
    qeltest::testServer Server;
    std::atomic<int> Submissions{0};

    everyHashNode() {
        // Each submission comes on a connection of its own; the poller keeps one.
        Server.Http.new_task_queue = [] { return new httplib::ThreadPool(64); };
        Server.Http.Get("/getwork", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"id":"j1","header":")" + std::string(248, '0') + R"(","target":")" +
                                std::string(64, 'f') + R"(","seed":"00","epoch":0,"height":1,"extranonce":0})",
                            "application/json");
        });
        Server.Http.Post("/submitwork", [this](const httplib::Request&, httplib::Response& res) {
            ++Submissions;
            res.set_content(R"({"result":"share"})", "application/json");
        });
        Server.start();
    }
};

// The miner with its standard output on a pipe that the test reads only when it says so.
// The test keeps the pipe's writing end as well, to see whether the pipe is full; the
// miner is killed at the end if it still runs.
struct unreadMiner {
    pid_t Pid = -1;
    int ReadEnd = -1;
    int WriteEnd = -1;
    std::string Text;  // what has been read so far
    int WaitStatus = 0;
    bool Ended = false;

    explicit unreadMiner(std::vector<std::string> args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        ReadEnd = fds[0];
        WriteEnd = fds[1];
        ::fcntl(ReadEnd, F_SETFL, O_NONBLOCK);
        ::fcntl(WriteEnd, F_SETPIPE_SZ, 4096);  // one page: some 50 lines fill it
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, WriteEnd, 1);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&Pid, binary.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ADD_FAILURE() << "posix_spawn " << binary << ": " << std::strerror(rc);
            Pid = -1;
        }
    }
    unreadMiner(const unreadMiner&) = delete;
    unreadMiner& operator=(const unreadMiner&) = delete;

    ~unreadMiner() {
        if (Pid > 0 && !Ended) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, nullptr, 0);
        }
        if (ReadEnd >= 0) ::close(ReadEnd);
        if (WriteEnd >= 0) ::close(WriteEnd);
    }

    // Whether the pipe has no page left free: what is left of its last page takes a few
    // lines more, then a writer waits for a reader.
    bool pipeFull() const {
        pollfd p{WriteEnd, POLLOUT, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    // Reads what the pipe holds now, without waiting.
    void readAvailable() {
        char buf[65536];
        for (ssize_t n; (n = ::read(ReadEnd, buf, sizeof buf)) > 0;) Text.append(buf, static_cast<std::size_t>(n));
    }

    // Whether the miner still runs; once it has ended, how it ended is kept.
    bool running() {
        if (!Ended && ::waitpid(Pid, &WaitStatus, WNOHANG) == Pid) Ended = true;
        return !Ended;
    }
};

// Waits until `done` holds or the limit passes; returns whether it held.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit) {
    const auto deadline = clock_type::now() + limit;
    while (!done()) {
        if (clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The lines this run logs, each whole.
const std::regex
    wholeLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
              R"((share accepted \(#\d+\) - paid out automatically by the pool)"
              R"(|log: [1-9]\d* lines dropped while the output was not being read)"
              R"(|mode: pplns \| node: http://127\.0\.0\.1:\d+ \| address: qel1[0-9a-fA-F]{40} \| worker: )"
              R"( \| threads: 8|connected - mining)"
              R"(|hashrate: \d+\.\d H/s \| block 1 \(epoch 0\) \| shares \d+ \xc2\xb7 blocks 0)"
              R"(|SIGTERM: stopping - waiting up to 5 s for the submissions under way \(a second signal )"
              R"(ends the miner at once\))"
              R"(|stopped by SIGTERM after (\d+m\d\ds|\d+s): \d+ hashes, \d+ shares, 0 blocks, 0 rejected, 0 stale, )"
              R"(0 duplicate, 0 failed(, [1-9]\d* unanswered)?))");

const std::regex dropNote(R"(\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log: [1-9]\d* lines dropped while the output )"
                          R"(was not being read\n)");

THREADED_TEST(StuckOutput, AReaderThatStopsReadingHoldsUpNeitherMiningNorTheStop) {
    everyHashNode node;
    unreadMiner miner({"-node", node.Server.url(), "-addr", goodAddr, "-threads", "8"});
    ASSERT_GT(miner.Pid, 0);

    // Every submission logs a line: the pipe fills, and the submissions go on.
    ASSERT_TRUE(eventually([&] { return miner.pipeFull() || !miner.running(); }, 60s))
        << node.Submissions << " submissions, and the pipe is not full";
    ASSERT_TRUE(miner.running()) << "the miner ended: " << miner.WaitStatus;
    // Share lines of some 80 bytes, enough to fill what is left of the pipe's page and the
    // miner's queue behind it half as much again, so that some are dropped.
    const int full = node.Submissions.load();
    const int enough = static_cast<int>(3 * qel::logQueueBytes / 2 / 76);
    EXPECT_TRUE(eventually([&] { return node.Submissions >= full + enough; }, 90s))
        << "submissions stopped at " << node.Submissions << " after " << full << " while the pipe was full";
    EXPECT_TRUE(miner.pipeFull());

    // A reader that comes back finds the count of the lines that were dropped.
    EXPECT_TRUE(eventually(
        [&] {
            miner.readAvailable();
            return std::regex_search(miner.Text, dropNote);
        },
        60s))
        << miner.Text.substr(0, 2000);

    // Left unread again, the pipe fills, and SIGTERM still ends the miner after its grace.
    ASSERT_TRUE(eventually([&] { return miner.pipeFull() || !miner.running(); }, 60s));
    ASSERT_TRUE(miner.running()) << "the miner ended: " << miner.WaitStatus;
    // The pipe's last page may still take a few lines: past them, a write would wait.
    const int fullAgain = node.Submissions.load();
    EXPECT_TRUE(eventually([&] { return node.Submissions >= fullAgain + 200; }, 60s))
        << "submissions stopped at " << node.Submissions << " after " << fullAgain << " while the pipe was full";
    ASSERT_EQ(::kill(miner.Pid, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return !miner.running(); }, 30s)) << "still running 30 s after SIGTERM";
    ASSERT_FALSE(miner.running());
    EXPECT_TRUE(WIFSIGNALED(miner.WaitStatus) && WTERMSIG(miner.WaitStatus) == SIGTERM) << miner.WaitStatus;

    // What the pipe holds, first read and last, is the banner and whole lines.
    miner.readAvailable();
    const std::string banner = qel::banner();
    ASSERT_EQ(miner.Text.substr(0, banner.size()), banner);
    ASSERT_FALSE(miner.Text.empty());
    EXPECT_EQ(miner.Text.back(), '\n');
    std::size_t lines = 0;
    for (std::size_t at = banner.size(), nl; (nl = miner.Text.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = miner.Text.substr(at, nl - at);
        EXPECT_TRUE(std::regex_match(line, wholeLine)) << "line " << lines << ": " << line;
        if (++lines > 100000) break;  // one bad line is enough to say
    }
    // The lines that waited in the queue while the pipe was full came out as well.
    EXPECT_GT(miner.Text.size(), qel::logQueueBytes);
}

}  // namespace
