// Share submission: hands a solution to the node once and counts its verdict.
#pragma once

#include <cstdint>
#include <string>

#include "miner/state.h"

namespace qel {

// Sends the nonce once, reads the node's verdict into a submitReply (replies.h), counts
// it in `rig` and logs it. `node` is the base URL of the node that handed out the job (a work
// record's Node); empty means nodeURL.
void submit(minerState& rig, const std::string& id, std::uint64_t nonce, std::uint64_t height,
            const std::string& node = {});

}  // namespace qel
