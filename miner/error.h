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
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "miner/logger.h"

namespace qel {

struct failure {
    std::string Message;
    friend bool operator==(const failure&, const failure&) = default;
};

// The guard of every thread edge: runs `work`, and logs what it threw unless `quiet`
// holds, the line `say(what)` for a standard exception, or the fixed parts of `fallback`
// when making or writing that line throws (for want of memory), or those of `unknown` for
// an exception of any other kind. The fixed lines are written without allocating.
template <typename Work, typename Say>
bool edgeGuard(Work&& work, Say&& say, std::initializer_list<std::string_view> fallback,
               std::initializer_list<std::string_view> unknown, bool quiet) noexcept {
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        if (!quiet) logOr(fallback, [&] { return say(e.what()); });
    } catch (...) {
        if (!quiet) logParts(unknown);
    }
    return false;
}

// Runs `work` at the edge of a thread, where nothing may pass: true when it returned,
// false when it threw. What it threw is logged in one line unless `quiet` holds: for a
// standard exception the line `say(what)` makes from its what() text, or the fixed
// `fallback` when making or writing that line throws (for want of memory); for an
// exception of any other kind the fixed `unknown`. Never throws. The forms below build
// these lines from one prefix and suffix; this one is for the edges whose lines follow no
// such rule.
template <typename Work, typename Say>
bool atThreadEdge(Work&& work, Say&& say, std::string_view fallback, std::string_view unknown,
                  bool quiet = false) noexcept {
    return edgeGuard(std::forward<Work>(work), std::forward<Say>(say), {fallback}, {unknown}, quiet);
}

// The lines of a thread's edge: `prefix`, then the failure, then `suffix`. The failure is
// a standard exception's what() text (shown through `shown` when one is given: text that
// may come from outside), "out of memory" when that line cannot be made, and "unknown
// failure" for an exception of any other kind.
struct edgeLines {
    std::string_view Prefix;
    std::string_view Suffix = {};
    std::string (*Shown)(std::string_view) = nullptr;
};

// The same where the line of a standard exception is `say(what)` (naming the worker, say)
// and only the two fixed lines come from `fixed`.
template <typename Work, typename Say>
bool atThreadEdge(Work&& work, Say&& say, const edgeLines& fixed, bool quiet = false) noexcept {
    return edgeGuard(std::forward<Work>(work), std::forward<Say>(say), {fixed.Prefix, "out of memory", fixed.Suffix},
                     {fixed.Prefix, "unknown failure", fixed.Suffix}, quiet);
}

// atThreadEdge with the lines of `lines`.
template <typename Work>
bool atThreadEdge(Work&& work, const edgeLines& lines, bool quiet = false) noexcept {
    const auto say = [&](const char* what) {
        std::string line(lines.Prefix);
        line += lines.Shown ? lines.Shown(what) : std::string(what);
        line += lines.Suffix;
        return line;
    };
    return atThreadEdge(std::forward<Work>(work), say, lines, quiet);
}

// Runs `work` where a failure is to cost only what it was doing, without a word: true
// when it returned. Never throws.
template <typename Work>
bool quietly(Work&& work) noexcept {
    try {
        work();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace qel
