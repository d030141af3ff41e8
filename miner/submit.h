// Share submission: hands a solution to the node once and counts its verdict.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

// Sends the nonce once, reads the node's verdict into a submitReply (replies.h), counts
// it and logs it.
void submit(const std::string& id, std::uint64_t nonce, std::uint64_t height);

}  // namespace qel
