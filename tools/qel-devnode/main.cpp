// qel-devnode: a local node for tov-qel-engine that hands out jobs and judges the shares
// with the Tidewarp hash. Runs until SIGINT or SIGTERM.
#include "common/stamp.h"
#include "common/write.h"
#include "tools/qel-devnode/devnode.h"
#include "tools/qel-devnode/options.h"
#include "tools/qel-devnode/server.h"

#include <fmt/format.h>

#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qel::devnode;

using qel::writeAll;

std::mutex writeMu;

// One line on standard output, with the local date and time, written out at once.
void logToStdout(std::string_view message) {
    qel::logStampBuffer buf;
    const std::string_view stamp = qel::logStamp(std::time(nullptr), buf);
    const std::string line = fmt::format("{}{}{}\n", stamp, stamp.empty() ? "" : " ", message);
    std::lock_guard lock(writeMu);
    writeAll(STDOUT_FILENO, line);
}

// New jobs and summaries on their intervals until asked to stop.
void tick(std::stop_token stop, nodeState& node) {
    std::mutex mu;
    std::condition_variable_any cv;
    auto nextJob = clock::now() + node.Config.JobInterval;
    auto nextSummary = clock::now() + node.Config.SummaryInterval;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(mu);
            if (cv.wait_until(lock, stop, std::min(nextJob, nextSummary), [] { return false; })) break;
        }
        if (stop.stop_requested()) break;
        auto now = clock::now();
        try {
            if (now >= nextJob) {
                newJob(node, now);
                nextJob = now + node.Config.JobInterval;
            }
            if (now >= nextSummary) {
                logSummary(node, now);
                nextSummary = now + node.Config.SummaryInterval;
            }
        } catch (const std::exception& e) {
            node.Log(fmt::format("internal error in the job timer: {}", e.what()));
        }
    }
}

// True when something already listens on the address and port.
bool portInUse(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const std::unique_ptr<const int, void (*)(const int*)> sock(&fd, [](const int* s) { ::close(*s); });
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 && errno == EADDRINUSE) return true;
    }
    return false;
}

std::string urlHost(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// A reader that goes away must not kill the node; the signals that end it are taken by
// the main thread alone, so every thread started after this inherits the mask. The set of
// those signals, to wait for.
sigset_t takeStopSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

// Every open connection is a descriptor, waiting ones included: allow as many as the
// system lets this process have, so that a crowd of idle clients does not stop the node
// from accepting a miner's connection.
void raiseFileLimit() {
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

// The line that tells where the node listens and how it hands out and judges work.
void logListening(const nodeConfig& cfg, int port) {
    logToStdout(fmt::format("qel-devnode listening on http://{}:{} | {} mode | difficulty {} | block difficulty {} "
                            "| height {} (+{} per job) | new job every {:.1f}s, new seed every {} jobs | grace "
                            "{:.1f}s for {} replaced jobs",
                            urlHost(cfg.Listen), port, cfg.Solo ? "solo" : "pool", cfg.Difficulty, cfg.BlockDifficulty,
                            cfg.Height, cfg.HeightStep, std::chrono::duration<double>(cfg.JobInterval).count(),
                            cfg.SeedEvery, std::chrono::duration<double>(cfg.Grace).count(), cfg.KeepJobs));
}

// Serves the node on its bound server, and makes its jobs and summaries, until one of
// `stopSignals` comes; then stops both and logs the last summary.
void serveUntilStopped(nodeServer& server, nodeState& node, const sigset_t& stopSignals) {
    std::atomic<bool> listenerDone{false};
    std::jthread listener([&server, &listenerDone] {
        server.listen_after_bind();
        listenerDone = true;
    });
    std::jthread ticker([&node](std::stop_token stop) { tick(stop, node); });

    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    logToStdout(fmt::format("{} received - stopping", sig == SIGINT ? "SIGINT" : "SIGTERM"));
    ticker.request_stop();
    ticker.join();
    // stop() only takes effect once the server runs.
    while (!server.is_running() && !listenerDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
    listener.join();
    logSummary(node, clock::now());
}

// The node of `cfg` from its first job to its last summary; the exit status.
int runNode(const nodeConfig& cfg, const sigset_t& stopSignals) {
    auto node = makeNode(cfg, engineHasher(), logToStdout, clock::now());
    nodeServer server;
    setupServer(server, *node);

    const int port = bindServer(server, cfg.Listen, cfg.Port);
    if (port <= 0) {
        logToStdout(fmt::format("cannot listen on {} port {}", cfg.Listen, cfg.Port));
        if (cfg.Port != 0 && portInUse(cfg.Listen, cfg.Port))
            logToStdout(fmt::format("port {} is already in use (another qel-devnode?): stop that program or "
                                    "choose another --port",
                                    cfg.Port));
        return 1;
    }
    logListening(cfg, port);
    serveUntilStopped(server, *node, stopSignals);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    parsedOptions opts = parseOptions(args);
    if (opts.Help) {
        writeAll(STDOUT_FILENO, usageText());
        return 0;
    }
    if (!opts.Error.empty()) {
        writeAll(STDERR_FILENO, fmt::format("qel-devnode: {} (see --help)\n", opts.Error));
        return 2;
    }
    const sigset_t stopSignals = takeStopSignals();
    raiseFileLimit();
    try {
        return runNode(opts.Config, stopSignals);
    } catch (const std::exception& e) {
        logToStdout(fmt::format("qel-devnode stopped by an internal error: {}", e.what()));
        return 1;
    }
}
