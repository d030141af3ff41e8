// The logger: node text made safe and short for a log line, and the lines written while
// handling a failure, which must come out even when nothing can be allocated.
#include "miner/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_fault.h"
#include "test_server.h"

namespace {

TEST(NodeText, ShortTextIsOnlyEscapedLongTextIsCutWithAMarker) {
    const std::string e = "\xc3\xa9";       // é: two bytes, one character
    const std::string bad = "\xff";         // not UTF-8: one byte, one character
    const std::string ls = "\xe2\x80\xa8";  // U+2028
    struct cutCase {
        const char* name;
        std::string text, want;
    };
    const std::vector<cutCase> cases = {
        {"empty", "", ""},
        {"plain", "bad nonce", "bad nonce"},
        {"200 characters stay whole", std::string(200, 'x'), std::string(200, 'x')},
        {"201 lose one", std::string(201, 'x'), std::string(200, 'x') + " [... 1 more bytes]"},
        {"a megabyte", std::string(1 << 20, 'x'), std::string(200, 'x') + " [... 1048376 more bytes]"},
        {"characters, not bytes", std::string(199, 'x') + e + e, std::string(199, 'x') + e + " [... 2 more bytes]"},
        {"200 two-byte characters",
         [&] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += e;
             return s;
         }(),
         [&] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += e;
             return s;
         }()},
        {"a bad byte counts one", std::string(199, 'x') + bad + "yz",
         std::string(199, 'x') + "\\xff [... 2 more bytes]"},
        {"controls escaped after the cut", std::string(199, 'x') + "\x1b[2J",
         std::string(199, 'x') + "\\x1b [... 3 more bytes]"},
        {"separator escaped", "a" + ls + "b", "a\\u2028b"},
    };
    for (const auto& c : cases) EXPECT_EQ(qel::nodeText(c.text), c.want) << c.name;
}

TEST(NodeText, LineBreakingAndBidirectionalControlsAreEscaped) {
    // What a viewer would draw as a line break or with its text reordered.
    struct cpCase {
        std::string utf8, want;
    };
    const std::vector<cpCase> cases = {
        {"\xe2\x80\xa8", "\\u2028"},
        {"\xe2\x80\xa9", "\\u2029"},
        {"\xe2\x80\xaa", "\\u202a"},
        {"\xe2\x80\xab", "\\u202b"},
        {"\xe2\x80\xac", "\\u202c"},
        {"\xe2\x80\xad", "\\u202d"},
        {"\xe2\x80\xae", "\\u202e"},
        {"\xe2\x81\xa6", "\\u2066"},
        {"\xe2\x81\xa7", "\\u2067"},
        {"\xe2\x81\xa8", "\\u2068"},
        {"\xe2\x81\xa9", "\\u2069"},
        {"\xd8\x9c", "\\u061c"},
        {"\xe2\x80\x8e", "\\u200e"},
        {"\xe2\x80\x8f", "\\u200f"},
        {"\xc2\x85", "\\u0085"},
        {"\xc2\x9f", "\\u009f"},
        {"\x7f", "\\x7f"},
        // Their neighbours are ordinary characters and stay.
        {"\xe2\x80\xa7", "\xe2\x80\xa7"},
        {"\xe2\x80\xaf", "\xe2\x80\xaf"},
        {"\xe2\x81\xa5", "\xe2\x81\xa5"},
        {"\xe2\x81\xaa", "\xe2\x81\xaa"},
        {"\xd8\x9b", "\xd8\x9b"},
        {"\xe2\x80\x8d", "\xe2\x80\x8d"},
        {"\xe2\x80\x90", "\xe2\x80\x90"},
        {"\xc2\xa0", "\xc2\xa0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qel::escapeControl("<" + c.utf8 + ">"), "<" + c.want + ">") << c.want;
        EXPECT_EQ(qel::nodeText("<" + c.utf8 + ">"), "<" + c.want + ">") << c.want;
    }
}

TEST(FailureLog, LinesComeOutWhenNothingCanBeAllocated) {
    qeltest::logCapture log;
    {
        const qeltest::scopedAllocationFaults faults(qeltest::allocFaults::all);
        // The message cannot be made: the fixed text is written instead.
        qel::logOr("poll failed: out of memory", [] { return std::string(100, 'm'); });
        qel::logParts({"worker ", "7", ": ", "std::bad_alloc", " - retrying"});
        qel::logParts({"ends in its own line end\n"});
    }
    const std::size_t failed = qeltest::injectedAllocationFaults();
    EXPECT_GT(failed, 0u);
    // With memory, logOr writes the message it was given.
    qel::logOr("unused", [] { return std::string("made ") + std::string(20, 'm'); });
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"poll failed: out of memory", "worker 7: std::bad_alloc - retrying",
                                        "ends in its own line end", "made " + std::string(20, 'm')}));
    // Each line has the usual prefix.
    const std::string text = log.text();
    EXPECT_EQ(text.size(), 4 * 20 + std::string("poll failed: out of memory\nworker 7: std::bad_alloc - retrying\n"
                                                "ends in its own line end\nmade mmmmmmmmmmmmmmmmmmmm\n")
                                        .size());
}

}  // namespace
