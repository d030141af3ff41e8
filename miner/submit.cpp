#include "miner/submit.h"

#include "miner/http.h"
#include "miner/json.h"
#include "miner/logger.h"
#include "miner/state.h"

namespace qel {

void submit(const std::string& id, std::uint64_t nonce, std::uint64_t height) {
    // A solution is sent once: on a connection of its own, so that a connection that dies
    // under the request is a failed exchange and never a silent second submission.
    const std::string body = submissionBody(id, nonce);
    httpReply reply = httpPostJSON(nodeURL + "/submitwork", body,
                                   postOptions{.readReply = true, .freshConnection = true});
    if (reply.error) {
        logf("submit failed: {}", *reply.error);
        return;
    }

    // The verdict is judged on whatever fields the reply filled, whether or not it decoded.
    submitReply verdict;
    if (reply.bodyComplete) decodeSubmitReply(reply.body, verdict);

    if (!verdict.Error.empty()) {
        logf("submit for block {} rejected: {}", height, escapeControl(verdict.Error));
    } else if (verdict.Result == "stale" || verdict.Result == "duplicate") {
        // counted nowhere, logged nowhere
    } else if (verdict.Result == "share" && verdict.Block) {
        const std::uint64_t n = shares.fetch_add(1) + 1;
        blocks.fetch_add(1);
        logf("*** your share solved BLOCK {} for the pool! *** (share #{}) - reward is shared", height, n);
    } else if (verdict.Result == "share") {
        const std::uint64_t n = shares.fetch_add(1) + 1;
        logf("share accepted (#{}) - paid out automatically by the pool", n);
    } else {
        blocks.fetch_add(1);
        logf("*** BLOCK {} FOUND AND ACCEPTED *** {}", height, escapeControl(verdict.Hash));
    }
}

}  // namespace qel
