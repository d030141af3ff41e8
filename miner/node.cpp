#include "miner/node.h"
#include "common/shown.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "miner/http.h"
#include "miner/json.h"
#include "miner/logger.h"
#include "miner/state.h"

namespace qel {

namespace {

constexpr auto pollInterval = std::chrono::seconds(3);

// Query-component escaping: letters, digits and - . _ ~ stay, a blank becomes +, every
// other byte becomes %XX with upper-case hex digits.
std::string queryEscape(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

std::string getworkURLOf(const minerState& rig, const std::string& base) {
    std::string url = base + "/getwork?addr=" + queryEscape(rig.addr);
    if (!rig.worker.empty()) url += "&worker=" + queryEscape(rig.worker);
    return url;
}

}  // namespace

std::string getworkURL(const minerState& rig) { return getworkURLOf(rig, nodeURLAt(rig, rig.NodeInUse.load())); }

namespace {

std::optional<failure> fetchWorkOnce(minerState& rig, const std::string& base) {
    const std::string url = getworkURLOf(rig, base);
    const std::uint64_t sent = rig.RequestsSent.fetch_add(1) + 1;
    httpReply reply = httpGet(url);
    if (reply.Error) return reply.Error;

    auto fresh = std::make_shared<work>();
    if (!reply.BodyComplete || !decodeWork(reply.Body, *fresh)) {
        return failure{fmt::format("node/proxy returned a non-JSON response (temporary outage? HTTP {}) - retrying",
                                   reply.Status)};
    }
    if (fresh->Header.empty()) return failure{"node returned no work"};
    fresh->Sent = sent;
    fresh->Node = base;

    // A job is new when its ID, its Header or its node differs; a repeat keeps the record
    // in place, so the workers, who look for a new record by identity, carry on undisturbed.
    // Fetches overlap (the poller's, and a worker's after each share), and their replies
    // may come back in any order: a reply to an older request never replaces a job that
    // a newer one brought. The swap succeeds only on the record that was judged.
    std::shared_ptr<const work> cur = rig.current.load();
    const std::shared_ptr<const work> next(std::move(fresh));
    for (;;) {
        const bool same = cur && cur->ID == next->ID && cur->Header == next->Header && cur->Node == next->Node;
        if (cur && (cur->Sent > sent || same)) break;
        if (rig.current.compare_exchange_weak(cur, next)) break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<failure> fetchWork(minerState& rig) {
    const std::string& base = nodeURLAt(rig, rig.NodeInUse.load());
    std::optional<failure> err = fetchWorkOnce(rig, base);
    noteGetwork(rig, !err);
    noteExchange(rig, base, !err);
    return err;
}

namespace {

// A look at the main node while the poller is on a backup, on a thread of its own, so
// that a main node that hangs never holds up the backup's polls: the poll that starts it
// waits for it up to lookWait, and a later poll takes in an answer that came after.
struct mainLook {
    std::mutex Mu;
    std::condition_variable Cv;
    bool Done = false;
    bool GotJob = false;  // the main node handed out a job, now published
};

// What the poller keeps from poll to poll when there are backups.
struct failoverState {
    minerState& Rig;
    std::uint64_t FailedInARow = 0;                     // polls of the node in use
    std::chrono::steady_clock::time_point MainAskedAt;  // when nodeURL was last asked from a backup
    std::shared_ptr<mainLook> Look;                     // the look under way, if any
    std::thread LookThread;

    explicit failoverState(minerState& r) : Rig(r) {}
    failoverState(const failoverState&) = delete;
    failoverState& operator=(const failoverState&) = delete;
    ~failoverState() {
        if (LookThread.joinable()) LookThread.join();
    }
};

// Starts a look at the main node; when no thread can be had, the look is made here.
void startLook(failoverState& fs) {
    auto look = std::make_shared<mainLook>();
    auto run = [look, &rig = fs.Rig] {
        // Not the node in use: a failure is neither logged nor counted.
        const bool got = !fetchWorkOnce(rig, rig.nodeURL);
        std::lock_guard lock(look->Mu);
        look->GotJob = got;
        look->Done = true;
        look->Cv.notify_all();
    };
    fs.Look = look;
    try {
        fs.LookThread = std::thread(run);
    } catch (...) {
        run();
    }
}

// Whether the look under way, waited for up to `wait`, brought a job; the look is over
// once it answered, a job or not.
bool lookBroughtJob(failoverState& fs, std::chrono::nanoseconds wait) {
    if (!fs.Look) return false;
    bool got = false;
    {
        std::unique_lock lock(fs.Look->Mu);
        if (!fs.Look->Cv.wait_for(lock, wait, [&] { return fs.Look->Done; })) return false;
        got = fs.Look->GotJob;
    }
    fs.LookThread.join();
    fs.Look.reset();
    return got;
}

// Moves the poller from node `from` to the next in turn, with the line that says why.
void moveOn(failoverState& fs, std::size_t from, const std::string& why, std::chrono::steady_clock::time_point now) {
    minerState& rig = fs.Rig;
    const std::size_t next = (from + 1) % (rig.BackupURLs.size() + 1);
    rig.NodeInUse.store(next);
    rig.NodeSwitches.fetch_add(1, std::memory_order_relaxed);
    forgetExchanges(rig);
    fs.FailedInARow = 0;
    fs.MainAskedAt = now;
    if (next == 0) {
        logf("node {} {} - switching back to the main node {}", shownURL(nodeURLAt(rig, from)), why,
             shownURL(rig.nodeURL));
    } else {
        logf("node {} {} - switching to backup {}", shownURL(nodeURLAt(rig, from)), why,
             shownURL(nodeURLAt(rig, next)));
    }
}

// One poll: true when it moved to another node, which is then polled at once.
bool poll(failoverState& fs, std::chrono::nanoseconds mainCheck) {
    minerState& rig = fs.Rig;
    if (rig.BackupURLs.empty()) {
        if (auto err = fetchWork(rig)) logf("getwork failed: {} (retrying)", err->Message);
        return false;
    }
    const std::size_t inUse = rig.NodeInUse.load();
    const auto now = std::chrono::steady_clock::now();
    // The poll that starts a look waits for it; a later one only takes in its answer, if
    // any, as does the poll after a move to the main node.
    std::chrono::nanoseconds wait{0};
    if (inUse != 0 && !fs.Look && now - fs.MainAskedAt >= mainCheck) {
        fs.MainAskedAt = now;
        startLook(fs);
        wait = lookWait;
    }
    // A job from the main node brings the poller back.
    const bool mainAnswered = lookBroughtJob(fs, wait);
    if (mainAnswered && inUse != 0) {
        noteGetwork(rig, true);
        rig.NodeInUse.store(0);
        rig.NodeSwitches.fetch_add(1, std::memory_order_relaxed);
        forgetExchanges(rig);
        fs.FailedInARow = 0;
        logf("back on the main node {}", shownURL(rig.nodeURL));
        return false;
    }
    if (auto err = fetchWork(rig)) {
        logf("getwork failed: {} (retrying)", err->Message);
        if (++fs.FailedInARow >= failoverAfter) {
            moveOn(fs, inUse, fmt::format("failed {} times in a row", failoverAfter), now);
            return true;
        }
    } else {
        fs.FailedInARow = 0;
    }
    // A node that fails most of its exchanges, if never enough of them in a row.
    if (const exchangeTally t = recentExchangeTally(rig); t.Failed >= failoverOfRecent) {
        moveOn(fs, inUse, fmt::format("failed {} of the last {} exchanges", t.Failed, t.Of), now);
        return true;
    }
    return false;
}

}  // namespace

void workLoopFor(minerState& rig, std::chrono::nanoseconds interval, std::uint64_t polls,
                 std::chrono::nanoseconds mainCheck) {
    failoverState fs(rig);
    fs.MainAskedAt = std::chrono::steady_clock::now();
    bool moved = false;
    for (std::uint64_t i = 0; i < polls; ++i) {
        if (!moved) std::this_thread::sleep_for(interval);
        moved = false;
        // A failure of any kind (memory, most likely) costs this poll, never the poller:
        // it is logged like a failed exchange and the next poll comes as usual.
        atThreadEdge([&] { moved = poll(fs, mainCheck); }, edgeLines{"getwork failed: ", " (retrying)", nodeText});
    }
}

void workLoop(minerState& rig) {
    for (;;) workLoopFor(rig, pollInterval, std::numeric_limits<std::uint64_t>::max());
}

void sendSoloHeartbeat(const minerState& rig, double hashrate) {
    // The reply is neither read nor judged, and a failure is silent.
    const std::string body = heartbeatBody(rig.addr, hashrate, rig.worker);
    httpPostJSON(nodeURLAt(rig, rig.NodeInUse.load()) + "/heartbeat", body,
                 postOptions{.ReadReply = false, .FreshConnection = false});
}

}  // namespace qel
