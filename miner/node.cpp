#include "miner/node.h"

#include <atomic>
#include <limits>
#include <memory>
#include <thread>

#include "miner/http.h"
#include "miner/json.h"
#include "miner/logger.h"
#include "miner/state.h"

namespace qel {

namespace {

constexpr auto pollInterval = std::chrono::seconds(3);

// Numbers the getwork requests in the order they are sent.
std::atomic<std::uint64_t> requestsSent{0};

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

std::string getworkURLOf(const std::string& base) {
    std::string url = base + "/getwork?addr=" + queryEscape(addr);
    if (!worker.empty()) url += "&worker=" + queryEscape(worker);
    return url;
}

// A node's URL as a log line shows it.
std::string shownNode(const std::string& base) { return escapeControl(redactedURL(base)); }

}  // namespace

std::string getworkURL() { return getworkURLOf(nodeURLAt(nodeInUse.load())); }

namespace {

std::optional<failure> fetchWorkOnce(const std::string& base) {
    const std::string url = getworkURLOf(base);
    const std::uint64_t sent = requestsSent.fetch_add(1) + 1;
    httpReply reply = httpGet(url);
    if (reply.error) return reply.error;

    auto fresh = std::make_shared<work>();
    if (!reply.bodyComplete || !decodeWork(reply.body, *fresh)) {
        return failure{fmt::format("node/proxy returned a non-JSON response (temporary outage? HTTP {}) - retrying",
                                   reply.status)};
    }
    if (fresh->Header.empty()) return failure{"node returned no work"};
    fresh->Sent = sent;
    fresh->Node = base;

    // A job is new when its ID, its Header or its node differs; a repeat keeps the record
    // in place, so the workers, who look for a new record by identity, carry on undisturbed.
    // Fetches overlap (the poller's, and a worker's after each share), and their replies
    // may come back in any order: a reply to an older request never replaces a job that
    // a newer one brought. The swap succeeds only on the record that was judged.
    std::shared_ptr<const work> cur = current.load();
    const std::shared_ptr<const work> next(std::move(fresh));
    for (;;) {
        const bool same = cur && cur->ID == next->ID && cur->Header == next->Header && cur->Node == next->Node;
        if (cur && (cur->Sent > sent || same)) break;
        if (current.compare_exchange_weak(cur, next)) break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<failure> fetchWork() {
    std::optional<failure> err = fetchWorkOnce(nodeURLAt(nodeInUse.load()));
    noteGetwork(!err);
    return err;
}

namespace {

// What the poller keeps from poll to poll when there are backups.
struct failoverState {
    std::uint64_t failedInARow = 0;                     // polls of the node in use
    std::chrono::steady_clock::time_point mainAskedAt;  // when nodeURL was last asked from a backup
};

// One poll: true when it moved to another node, which is then polled at once.
bool poll(failoverState& fs, std::chrono::nanoseconds mainCheck) {
    if (backupURLs.empty()) {
        if (auto err = fetchWork()) logf("getwork failed: {} (retrying)", err->message);
        return false;
    }
    const std::size_t inUse = nodeInUse.load();
    const auto now = std::chrono::steady_clock::now();
    if (inUse != 0 && now - fs.mainAskedAt >= mainCheck) {
        // A look at the main node: it is not the node in use, so a failure is neither
        // logged nor counted; a job brings the poller back.
        fs.mainAskedAt = now;
        if (!fetchWorkOnce(nodeURL)) {
            noteGetwork(true);
            nodeInUse.store(0);
            fs.failedInARow = 0;
            logf("back on the main node {}", shownNode(nodeURL));
            return false;
        }
    }
    if (auto err = fetchWork()) {
        logf("getwork failed: {} (retrying)", err->message);
        if (++fs.failedInARow < failoverAfter) return false;
        const std::size_t next = (inUse + 1) % (backupURLs.size() + 1);
        nodeInUse.store(next);
        fs.failedInARow = 0;
        fs.mainAskedAt = now;
        if (next == 0) {
            logf("node {} failed {} times in a row - switching back to the main node {}", shownNode(nodeURLAt(inUse)),
                 failoverAfter, shownNode(nodeURL));
        } else {
            logf("node {} failed {} times in a row - switching to backup {}", shownNode(nodeURLAt(inUse)),
                 failoverAfter, shownNode(nodeURLAt(next)));
        }
        return true;
    }
    fs.failedInARow = 0;
    return false;
}

}  // namespace

void workLoopFor(std::chrono::nanoseconds interval, std::uint64_t polls, std::chrono::nanoseconds mainCheck) {
    failoverState fs{.mainAskedAt = std::chrono::steady_clock::now()};
    bool moved = false;
    for (std::uint64_t i = 0; i < polls; ++i) {
        if (!moved) std::this_thread::sleep_for(interval);
        moved = false;
        // A failure of any kind (memory, most likely) costs this poll, never the poller:
        // it is logged like a failed exchange and the next poll comes as usual.
        atThreadEdge([&] { moved = poll(fs, mainCheck); },
                     [](const char* what) { return fmt::format("getwork failed: {} (retrying)", nodeText(what)); },
                     "getwork failed: out of memory (retrying)", "getwork failed: unknown failure (retrying)");
    }
}

void workLoop() {
    for (;;) workLoopFor(pollInterval, std::numeric_limits<std::uint64_t>::max());
}

void sendSoloHeartbeat(double hashrate) {
    // The reply is neither read nor judged, and a failure is silent.
    const std::string body = heartbeatBody(addr, hashrate, worker);
    httpPostJSON(nodeURLAt(nodeInUse.load()) + "/heartbeat", body,
                 postOptions{.readReply = false, .freshConnection = false});
}

}  // namespace qel
