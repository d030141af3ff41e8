// tov-qel-engine: reads the command line, makes first contact with the node, starts the
// work poller and the mining workers, and reports on the main thread until stopped by a
// signal (stop.h).
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/shown.h"
#include "common/write.h"
#include "miner/error.h"
#include "miner/http.h"
#include "miner/logger.h"
#include "miner/monitor.h"
#include "miner/node.h"
#include "miner/options.h"
#include "miner/startup.h"
#include "miner/state.h"
#include "miner/status.h"
#include "miner/stop.h"
#include "miner/width.h"
#include "miner/worker.h"

#include <unistd.h>

namespace {

// The poller's thread. workLoop catches every failure of a poll itself; this is the last
// guard, and its line is the same whatever was thrown.
void runWorkLoop(qel::minerState& rig) noexcept {
    constexpr std::string_view failed = "work poller failed - going on";
    for (;;) {
        const bool ran = qel::atThreadEdge([&] { qel::workLoop(rig); },
                                           [&](const char*) { return std::string(failed); }, failed, failed);
        if (!ran) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// Starts the poller; true when its thread runs. A failure is logged when `say` holds.
bool startPoller(qel::minerState& rig, bool say) noexcept {
    return qel::atThreadEdge([&] { std::thread(runWorkLoop, std::ref(rig)).detach(); },
                             qel::edgeLines{"cannot start the work poller: ", " - retrying"}, !say);
}

// Reads the command line and prints the banner; ends the process after a help request, a
// bad option, or without a node URL and a well-formed payout address.
qel::options readCommandLine(int argc, char** argv) {
    const std::string_view program = argc > 0 ? argv[0] : "";
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    qel::parseResult parsed = qel::parseOptions(program, args);
    if (parsed.ExitStatus) {
        qel::writeAll(STDERR_FILENO, parsed.ErrorText);
        std::exit(*parsed.ExitStatus);
    }
    qel::writeAll(STDOUT_FILENO, qel::banner());
    if (parsed.Values.Node.empty() || !qel::validAddr(parsed.Values.addr)) {
        qel::logLine(qel::shortUsage);
        std::exit(1);
    }
    return std::move(parsed.Values);
}

// Fills in the configuration and logs the start-up line; returns the number of workers.
std::int64_t configure(qel::minerState& rig, const qel::options& opts) {
    rig.nodeURL = opts.Node;
    rig.addr = opts.addr;
    rig.worker = opts.worker;
    const std::int64_t threads = qel::threadCount(opts.Threads);
    if (opts.Threads > qel::maxThreads) {
        qel::logf("threads: {} is more than {} - using {} ({})", opts.Threads, qel::maxThreads, qel::maxThreads,
                  qel::workerMemoryText(qel::maxThreads));
    }
    qel::logf("mode: {} | node: {} | address: {} | worker: {} | threads: {}", opts.Mode, qel::redactedURL(rig.nodeURL),
              rig.addr, rig.worker, threads);
    return threads;
}

// Only with TOV_QEL_BACKUP set: an entry left out gets a line, the rest one together.
void readBackups(qel::minerState& rig) {
    const auto backups = qel::environmentValue(qel::backupVariable);
    if (!backups || backups->empty()) return;
    qel::backupList list = qel::backupNodes(*backups);
    for (const std::string& line : list.Refusals) qel::logLine(line);
    rig.BackupURLs = std::move(list.URLs);
    std::string shown;
    for (const std::string& url : rig.BackupURLs) shown += (shown.empty() ? "" : ", ") + qel::shownURL(url);
    if (!shown.empty()) qel::logf("backup nodes: {}", shown);
}

// Only with TOV_QEL_CA_FILE or TOV_QEL_PINNED_KEY set: a line for each, for every node.
void readTLSSettings() {
    const auto caFile = qel::environmentValue(qel::caFileVariable);
    const auto pinnedKey = qel::environmentValue(qel::pinnedKeyVariable);
    for (const std::string& line : qel::useTLSSettings(caFile.value_or(""), pinnedKey.value_or(""))) qel::logLine(line);
}

// The first fetch, whose outcome is one line either way.
void firstContact(qel::minerState& rig) {
    qel::atThreadEdge(
        [&] {
            if (auto err = qel::fetchWork(rig)) {
                qel::logf("node not reachable yet ({}) - will keep retrying, just leave it running", err->Message);
            } else {
                qel::logLine("connected - mining");
            }
        },
        qel::edgeLines{"node not reachable yet (", ") - will keep retrying, just leave it running"});
}

}  // namespace

int main(int argc, char** argv) {
    qel::prepareProcess();
    const auto startedAt = std::chrono::system_clock::now();
    qel::setLogOutput(STDOUT_FILENO);
    const qel::options opts = readCommandLine(argc, argv);

    // From here log lines are written by a thread of their own (logger.h); the lines before
    // an exit above are out already.
    qel::startLogWriter();

    // The state of this process, handed to every thread that reads or changes it. It
    // lives on this thread's stack, which lasts as long as the process: main never returns.
    qel::minerState rig;

    // SIGTERM and SIGINT are taken by a thread of their own from here (stop.h).
    qel::startStopWatch(rig);

    qel::initHttp();
    const std::int64_t threads = configure(rig, opts);
    readBackups(rig);
    readTLSSettings();
    firstContact(rig);

    // Only with TOV_QEL_METRICS set; a bad value is logged here, after the first lines.
    qel::startMonitor(rig, {.Node = qel::redactedURL(rig.nodeURL),
                            .Addr = rig.addr,
                            .Worker = rig.worker,
                            .Mode = opts.Mode,
                            .Threads = threads,
                            .StartTime = std::chrono::duration<double>(startedAt.time_since_epoch()).count()});

    // Without a poller no new job would ever come: the system is asked for its thread
    // again every second until it gives one (said once).
    for (bool say = true; !startPoller(rig, say); say = false) std::this_thread::sleep_for(std::chrono::seconds(1));

    // The workers start beside the status loop, whose first interval begins now: starting
    // a thousand threads takes seconds, which the first rate would otherwise count.
    qel::launchWorkersAside(rig, threads);

    qel::statusLoop(rig, opts.Mode);
}
