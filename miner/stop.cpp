#include "miner/stop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "miner/error.h"
#include "miner/logger.h"
#include "miner/state.h"

namespace qel {

std::atomic<bool> stopRequested{false};

namespace {

std::atomic<std::int64_t> inBatch{0};
std::atomic<std::int64_t> submitting{0};

constexpr int stopSignals[] = {SIGTERM, SIGINT};

const char* signalName(int sig) { return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "a signal"; }

// The stop signals that were not ignored at start.
sigset_t watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : stopSignals) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
    }
    return set;
}

void watch(sigset_t set, std::chrono::steady_clock::time_point startedAt) noexcept {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    const auto stopAt = std::chrono::steady_clock::now();
    // A worker whose batch began before it could see this is waited for below, with the
    // solutions that batch finds (both sides are sequentially consistent, so one of them
    // sees the other).
    stopRequested.store(true);

    // From here a second signal takes its default action on this thread, the only one
    // that lets it through: the process ends at once.
    for (const int s : stopSignals) {
        if (sigismember(&set, s) == 1) ::signal(s, SIG_DFL);
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

    atThreadEdge(
        [&] {
            // A batch ends within milliseconds, quietly; a submission under way is said.
            bool said = false;
            while ((workersInBatch() > 0 || submittingWorkers() > 0) &&
                   std::chrono::steady_clock::now() - stopAt < stopGrace) {
                if (!said && submittingWorkers() > 0) {
                    logf("{}: stopping - waiting up to {} s for the submissions under way (a second signal ends "
                         "the miner at once)",
                         signalName(sig), stopGrace.count());
                    said = true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            logLine(stopLine(sig, std::chrono::steady_clock::now() - startedAt));
        },
        [&](const char*) { return std::string("stopped by ") + signalName(sig); }, "stopped", "stopped");

    raise(sig);
    _exit(128 + sig);  // not reached: the signal's default action ends the process
}

}  // namespace

batchUnderWay::batchUnderWay() { inBatch.fetch_add(1); }
batchUnderWay::~batchUnderWay() { inBatch.fetch_sub(1); }
std::int64_t workersInBatch() { return inBatch.load(); }

submissionsUnderWay::submissionsUnderWay() { submitting.fetch_add(1); }
submissionsUnderWay::~submissionsUnderWay() { submitting.fetch_sub(1); }

std::int64_t submittingWorkers() { return submitting.load(); }

void startStopWatch() {
    const auto startedAt = std::chrono::steady_clock::now();
    const sigset_t set = watchedSignals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    const bool started = atThreadEdge(
        [&] { std::thread(watch, set, startedAt).detach(); },
        [](const char* what) {
            return fmt::format("cannot watch for SIGTERM and SIGINT: {} - either ends the miner at once", what);
        },
        "cannot watch for SIGTERM and SIGINT: out of memory - either ends the miner at once",
        "cannot watch for SIGTERM and SIGINT: unknown failure - either ends the miner at once");
    if (!started) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

std::string uptimeText(std::chrono::nanoseconds uptime) {
    const auto total = std::chrono::duration_cast<std::chrono::seconds>(uptime).count();
    const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
    if (h > 0) return fmt::format("{}h{:02}m{:02}s", h, m, s);
    if (m > 0) return fmt::format("{}m{:02}s", m, s);
    return fmt::format("{}s", s);
}

std::string stopLine(int signal, std::chrono::nanoseconds uptime) {
    return fmt::format("stopped by {} after {}: {} hashes, {} shares, {} blocks, {} rejected", signalName(signal),
                       uptimeText(uptime), hashCount.load(), shares.load(), blocks.load(), rejected.load());
}

}  // namespace qel
