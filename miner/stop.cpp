#include "miner/stop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "miner/error.h"
#include "miner/logger.h"
#include "miner/state.h"

namespace qel {

namespace {

constexpr int stopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int totalsSignal = SIGUSR1;
constexpr int ignoredSignals[] = {SIGUSR2, SIGALRM};

// How long the last line is given to be written before the process ends.
constexpr std::chrono::seconds lastLineFlush{2};

const char* signalName(int sig) {
    switch (sig) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        case SIGQUIT: return "SIGQUIT";
        default: return "a signal";
    }
}

bool ignoredAtStart(int sig) {
    struct sigaction now {};
    return sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// The stop signals and the totals signal that were not ignored at start.
sigset_t watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : stopSignals)
        if (!ignoredAtStart(sig)) sigaddset(&set, sig);
    if (!ignoredAtStart(totalsSignal)) sigaddset(&set, totalsSignal);
    return set;
}

// Waits for a stop signal, logging the totals line for every SIGUSR1 before it.
int awaitStop(const minerState& rig, const sigset_t& set, std::chrono::steady_clock::time_point startedAt) {
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig != totalsSignal) return sig;
        // Out of memory for the line, nothing is said; the stop still comes.
        quietly([&] { logLine(totalsLine(rig, std::chrono::steady_clock::now() - startedAt)); });
    }
}

// Ends the process by `sig`, as that signal's default action does.
[[noreturn]] void endBy(const sigset_t& stops, int sig) noexcept {
    for (const int s : stopSignals)
        if (sigismember(&stops, s) == 1) ::signal(s, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    raise(sig);
    _exit(128 + sig);  // not reached: the signal's default action ends the process
}

void watch(minerState& rig, sigset_t set, std::chrono::steady_clock::time_point startedAt) noexcept {
    const int sig = awaitStop(rig, set, startedAt);
    const auto stopAt = std::chrono::steady_clock::now();
    // A worker whose batch began before it could see this is waited for below, with the
    // solutions that batch finds (both sides are sequentially consistent, so one of them
    // sees the other).
    rig.StopRequested.store(true);

    // A second stop signal ends the wait at once; the process then ends by it.
    sigset_t stops;
    sigemptyset(&stops);
    for (const int s : stopSignals)
        if (sigismember(&set, s) == 1) sigaddset(&stops, s);
    int endSignal = sig;

    atThreadEdge(
        [&] {
            // A batch ends within milliseconds, quietly; a submission under way is said.
            bool said = false;
            while ((workersInBatch(rig) > 0 || submittingWorkers(rig) > 0) &&
                   std::chrono::steady_clock::now() - stopAt < stopGrace) {
                if (!said && submittingWorkers(rig) > 0) {
                    logf("{}: stopping - waiting up to {} s for the submissions under way (a second signal ends "
                         "the miner at once)",
                         signalName(sig), stopGrace.count());
                    said = true;
                }
                const timespec tick{0, 10'000'000};
                if (const int second = sigtimedwait(&stops, nullptr, &tick); second > 0) {
                    endSignal = second;
                    break;
                }
            }
            // Submissions still out when the wait ended are named: their verdicts are lost.
            logLine(stopLine(rig, sig, std::chrono::steady_clock::now() - startedAt, submittingWorkers(rig)));
        },
        [&](const char*) { return std::string("stopped by ") + signalName(sig); }, "stopped", "stopped");
    // The lines above are queued (logger.h); an output that is not being read keeps them,
    // and the process ends all the same.
    flushLog(lastLineFlush);
    endBy(stops, endSignal);
}

}  // namespace

underWay::underWay(std::atomic<std::int64_t>& count) : Count(count) { Count.fetch_add(1); }
underWay::~underWay() { Count.fetch_sub(1); }
std::int64_t workersInBatch(const minerState& rig) { return rig.InBatch.load(); }
std::int64_t submittingWorkers(const minerState& rig) { return rig.Submitting.load(); }

void startStopWatch(minerState& rig) {
    const auto startedAt = std::chrono::steady_clock::now();
    for (const int sig : ignoredSignals) ::signal(sig, SIG_IGN);
    const sigset_t set = watchedSignals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    const bool started =
        atThreadEdge([&] { std::thread(watch, std::ref(rig), set, startedAt).detach(); },
                     edgeLines{"cannot watch for SIGTERM and SIGINT: ", " - either ends the miner at once"});
    if (!started) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

std::string uptimeText(std::chrono::nanoseconds uptime) {
    const auto total = std::chrono::duration_cast<std::chrono::seconds>(uptime).count();
    const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
    if (h > 0) return fmt::format("{}h{:02}m{:02}s", h, m, s);
    if (m > 0) return fmt::format("{}m{:02}s", m, s);
    return fmt::format("{}s", s);
}

namespace {

// "after 1h02m03s: 123 hashes, 4 shares, 1 blocks, 0 rejected, 0 stale, 0 duplicate,
// 0 failed"
std::string totalsAfter(const minerState& rig, std::chrono::nanoseconds uptime) {
    return fmt::format("after {}: {} hashes, {} shares, {} blocks, {} rejected, {} stale, {} duplicate, {} failed",
                       uptimeText(uptime), rig.hashCount.load(), rig.shares.load(), rig.blocks.load(),
                       rig.Rejected.load(), rig.Stale.load(), rig.Duplicate.load(), rig.SubmitFailed.load());
}

}  // namespace

std::string stopLine(const minerState& rig, int signal, std::chrono::nanoseconds uptime, std::int64_t unanswered) {
    std::string line = fmt::format("stopped by {} {}", signalName(signal), totalsAfter(rig, uptime));
    if (unanswered > 0) line += fmt::format(", {} unanswered", unanswered);
    return line;
}

std::string totalsLine(const minerState& rig, std::chrono::nanoseconds uptime) {
    return "totals " + totalsAfter(rig, uptime);
}

}  // namespace qel
