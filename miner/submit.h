// Share submission: hands a solution to the node once and counts its verdict.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

// The node's reply to one submission.
struct submitReply {
    std::string Result;  // "result"
    std::string Hash;    // "hash"
    bool Block = false;  // "block"
    std::string Error;   // "error"
};

void submit(const std::string& id, std::uint64_t nonce, std::uint64_t height);

}  // namespace qel
