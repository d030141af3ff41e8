#include "miner/submit.h"
#include "common/shown.h"

#include <chrono>
#include <utility>

#include "miner/http.h"
#include "miner/json.h"
#include "miner/logger.h"
#include "miner/state.h"

namespace qel {

namespace {

// A submission that got no verdict: counted, held against the node, and said.
template <typename... Args>
void noVerdict(minerState& rig, const std::string& base, fmt::format_string<Args...> line, Args&&... args) {
    rig.SubmitFailed.fetch_add(1, std::memory_order_relaxed);
    noteExchange(rig, base, false);
    logf(line, std::forward<Args>(args)...);
}

// Counts and logs the node's verdict on a solution for block `height`.
void countVerdict(minerState& rig, const submitReply& verdict, std::uint64_t height) {
    if (!verdict.Error.empty()) {
        rig.Rejected.fetch_add(1, std::memory_order_relaxed);
        logf("submit for block {} rejected: {}", height, nodeText(verdict.Error));
    } else if (verdict.Result == "stale" || verdict.Result == "duplicate") {
        // logged nowhere, and counted only for the monitoring
        (verdict.Result == "stale" ? rig.Stale : rig.Duplicate).fetch_add(1, std::memory_order_relaxed);
    } else if (verdict.Result == "share" && verdict.Block) {
        const std::uint64_t n = rig.shares.fetch_add(1) + 1;
        rig.blocks.fetch_add(1);
        noteAcceptedSolution(rig);
        logf("*** your share solved BLOCK {} for the pool! *** (share #{}) - reward is shared", height, n);
    } else if (verdict.Result == "share") {
        const std::uint64_t n = rig.shares.fetch_add(1) + 1;
        noteAcceptedSolution(rig);
        logf("share accepted (#{}) - paid out automatically by the pool", n);
    } else {
        rig.blocks.fetch_add(1);
        noteAcceptedSolution(rig);
        logf("*** BLOCK {} FOUND AND ACCEPTED *** {}", height, nodeText(verdict.Hash));
    }
}

}  // namespace

void submit(minerState& rig, const std::string& id, std::uint64_t nonce, std::uint64_t height,
            const std::string& node) {
    // A solution is sent once: on a connection of its own, so that a connection that dies
    // under the request is a failed exchange and never a silent second submission.
    const std::string body = submissionBody(id, nonce);
    const std::string& base = node.empty() ? rig.nodeURL : node;
    const auto sentAt = std::chrono::steady_clock::now();
    httpReply reply = httpPostJSON(base + "/submitwork", body, postOptions{.ReadReply = true, .FreshConnection = true});
    noteSubmitTime(rig, std::chrono::steady_clock::now() - sentAt);  // the whole exchange, whatever came of it
    if (reply.Error) return noVerdict(rig, base, "submit failed: {}", reply.Error->Message);

    // A reply that is not a JSON object (an empty body, an error page, null, a body cut
    // off) carries no verdict: it is a failed submission, never a found block. Within an
    // object the verdict is judged on whatever fields were filled, members of the wrong
    // kind notwithstanding.
    submitReply verdict;
    replyKind kind = replyKind::invalid;
    if (reply.BodyComplete) decodeSubmitReply(reply.Body, verdict, &kind);
    if (kind != replyKind::object) {
        return noVerdict(rig, base, "submit failed: node/proxy returned a non-JSON response (HTTP {})", reply.Status);
    }

    // An error status whose object names neither an error nor a verdict (a server's or a
    // proxy's own error page in JSON) is no verdict either. In a 2xx reply the fields are
    // judged as filled.
    const bool success = reply.Status >= 200 && reply.Status < 300;
    if (!success && verdict.Error.empty() && verdict.Result.empty()) {
        return noVerdict(rig, base, "submit failed: node returned HTTP {} without a verdict: {}", reply.Status,
                         nodeText(reply.Body));
    }
    noteExchange(rig, base, true);  // a verdict came back, whatever it is
    countVerdict(rig, verdict, height);
}

}  // namespace qel
