// The records that the node's replies are read into: a job from getwork and the verdict
// on one submission. Plain data with the JSON key of each field; the decoder (json.h)
// fills them, the node client publishes jobs and the submitter judges verdicts.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

// One job from the node. Published whole through `current` and never changed after
// publication, so any number of threads read it without a lock.
struct work {
    std::string ID;                // "id": sent back unchanged in a submission
    std::string Header;            // "header": hex of the 124-byte header template; empty means no work
    std::string Target;            // "target": hex of a big-endian target
    std::string Seed;              // "seed": hex of the proof-of-work seed
    std::uint64_t Epoch = 0;       // "epoch": shown in the status line only
    std::uint64_t Height = 0;      // "height": given to the hash and shown in the log
    std::uint64_t Extranonce = 0;  // "extranonce": low 16 bits become the top 16 bits of each nonce
    // Not from the node: the number of the getwork request that brought the job, counted
    // in the order the requests were sent (from 1). A reply never replaces a job that
    // came with a later request.
    std::uint64_t Sent = 0;
    // Not from the node: the base URL of the node that handed out the job, the one its
    // solutions go to (empty: nodeURL).
    std::string Node;
};

// The node's reply to one submission; it lives only as long as the submission.
struct submitReply {
    std::string Result;  // "result"
    std::string Hash;    // "hash"
    bool Block = false;  // "block"
    std::string Error;   // "error"
};

}  // namespace qel
