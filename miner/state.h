// Process-wide state of the miner: the configuration written once by start-up before
// any other thread exists, the newest published job, and the three counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace qel {

// One job from the node. Published whole through `current` and never changed after
// publication, so any number of threads read it without a lock.
struct work {
    std::string ID;           // "id": sent back unchanged in a submission
    std::string Header;       // "header": hex of the 124-byte header template; empty means no work
    std::string Target;       // "target": hex of a big-endian target
    std::string Seed;         // "seed": hex of the proof-of-work seed
    std::uint64_t Epoch = 0;  // "epoch": shown in the status line only
    std::uint64_t Height = 0; // "height": given to the hash and shown in the log
    std::uint64_t Extranonce = 0;  // "extranonce": low 16 bits become the top 16 bits of each nonce
    // Not from the node: the number of the getwork request that brought the job, counted
    // in the order the requests were sent (from 1). A reply never replaces a job that
    // came with a later request.
    std::uint64_t Sent = 0;
};

// Written by start-up before any other thread starts; read without a lock afterwards.
extern std::string nodeURL;
extern std::string addr;
extern std::string worker;

// The newest published job, empty until the first one arrives. Written only by
// fetchWork; readers tell a new record from the old one by identity.
extern std::atomic<std::shared_ptr<const work>> current;

// Changed only by atomic increments.
extern std::atomic<std::uint64_t> hashCount;
extern std::atomic<std::uint64_t> shares;
extern std::atomic<std::uint64_t> blocks;

}  // namespace qel
