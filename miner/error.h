// How the client's operations say that they failed, and how a thread's outermost guard
// reports what was thrown at it.
//
// A failure carries the one text that a log line shows for it; a caller puts it in its
// own line ("getwork failed: {} (retrying)"). An operation that makes nothing else
// returns std::optional<failure>, empty on success (fetchWork); one that makes something
// returns a record of what it made with an `error` member of that type, set when it
// failed, the other members then meaning nothing (httpReply, listeningSocket). The JSON
// decoders answer with a bool instead: their callers say what an undecodable reply means
// in their own words, so a decoding failure has no text to carry.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "miner/logger.h"

namespace qel {

struct failure {
    std::string message;
    friend bool operator==(const failure&, const failure&) = default;
};

// Runs `work` at the edge of a thread, where nothing may pass: true when it returned,
// false when it threw. What it threw is logged in one line unless `quiet` holds: for a
// standard exception the line `say(what)` makes from its what() text, or the fixed
// `fallback` when making or writing that line throws (for want of memory); for an
// exception of any other kind the fixed `unknown`. Never throws.
template <typename Work, typename Say>
bool atThreadEdge(Work&& work, Say&& say, std::string_view fallback, std::string_view unknown,
                  bool quiet = false) noexcept {
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        if (!quiet) logOr(fallback, [&] { return say(e.what()); });
    } catch (...) {
        if (!quiet) logParts({unknown});
    }
    return false;
}

}  // namespace qel
