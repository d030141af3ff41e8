// The logger: node text made safe and short for a log line, the lines written while
// handling a failure, which must come out even when nothing can be allocated, and the
// queue that keeps a reader that stops reading from holding up the threads that log.
#include "miner/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "alloc_fault.h"
#include "common/stamp.h"
#include "test_server.h"
#include "threads.h"

namespace {

using namespace std::chrono_literals;

TEST(NodeText, ShortTextIsOnlyEscapedLongTextIsCutWithAMarker) {
    const std::string e = "\xc3\xa9";       // é: two bytes, one character
    const std::string bad = "\xff";         // not UTF-8: one byte, one character
    const std::string ls = "\xe2\x80\xa8";  // U+2028
    struct cutCase {
        const char* Name;
        std::string Text, Want;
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
    for (const auto& c : cases) EXPECT_EQ(qel::nodeText(c.Text), c.Want) << c.Name;
}

TEST(NodeText, LineBreakingAndBidirectionalControlsAreEscaped) {
    // What a viewer would draw as a line break or with its text reordered.
    struct cpCase {
        std::string Utf8, Want;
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
        EXPECT_EQ(qel::escapeControl("<" + c.Utf8 + ">"), "<" + c.Want + ">") << c.Want;
        EXPECT_EQ(qel::nodeText("<" + c.Utf8 + ">"), "<" + c.Want + ">") << c.Want;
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

// Waits until `done` holds or the limit passes; returns whether it held.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Ends the writer thread when the test ends, however it ends.
struct writerStop {
    writerStop() = default;
    writerStop(const writerStop&) = delete;
    writerStop& operator=(const writerStop&) = delete;
    ~writerStop() { qel::stopLogWriter(); }
};

THREADED_TEST(QueuedLog, LinesGoOutDirectlyUntilTheWriterRunsAndAfterItEnds) {
    qeltest::logCapture log;
    const writerStop stop;
    qel::logLine("written by the thread that logs it");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"written by the thread that logs it"});
    EXPECT_TRUE(qel::flushLog(0ms));

    ASSERT_TRUE(qel::startLogWriter());
    EXPECT_TRUE(qel::startLogWriter());  // it runs already
    qel::logLine("queued");
    qel::logParts({"queued ", "in ", "parts"});
    qel::logf("queued {}", "formatted\n");
    EXPECT_TRUE(qel::flushLog(60s));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"written by the thread that logs it", "queued", "queued in parts",
                                                     "queued formatted"}));
    qel::stopLogWriter();
    qel::logLine("written directly again");
    EXPECT_EQ(log.lines().back(), "written directly again");
    EXPECT_EQ(log.text().size(), 5 * 20 + std::string("written by the thread that logs it\nqueued\nqueued in parts\n"
                                                      "queued formatted\nwritten directly again\n")
                                              .size());
}

// The log on a pipe whose reading the test controls, with the writer thread running. At
// the end the output goes back to standard error and the writer ends, whatever the pipe
// holds.
struct logPipe {
    int ReadEnd = -1;
    int WriteEnd = -1;
    std::string Text;  // what has been read so far

    logPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        ReadEnd = fds[0];
        WriteEnd = fds[1];
        ::fcntl(ReadEnd, F_SETFL, O_NONBLOCK);
        ::fcntl(WriteEnd, F_SETPIPE_SZ, 65536);  // as on most systems, whatever their page size
        qel::setLogOutput(WriteEnd);
    }
    logPipe(const logPipe&) = delete;
    logPipe& operator=(const logPipe&) = delete;
    ~logPipe() {
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        qel::setLogOutput(devNull);
        // A write still waiting on the pipe fails (the writer blocks SIGPIPE).
        ::close(ReadEnd);
        qel::stopLogWriter();
        qel::setLogOutput(2);
        ::close(devNull);
        ::close(WriteEnd);
    }

    // Reads what the pipe holds now, without waiting.
    void readAvailable() {
        char buf[65536];
        for (ssize_t n; (n = ::read(ReadEnd, buf, sizeof buf)) > 0;) Text.append(buf, static_cast<std::size_t>(n));
    }

    // Reads until the text holds `part`; false if it did not come within the limit.
    bool readUntil(const std::string& part, std::chrono::milliseconds limit) {
        return eventually(
            [&] {
                readAvailable();
                return Text.find(part) != std::string::npos;
            },
            limit);
    }
};

std::string stampOf(std::time_t when) {
    qel::logStampBuffer buf;
    return std::string(qel::logStamp(when, buf));
}

THREADED_TEST(QueuedLog, AReaderThatDoesNotReadHoldsUpNoOneAndLaterGetsWholeLinesAndTheCountOfTheRest) {
    logPipe pipe;
    ASSERT_GE(pipe.ReadEnd, 0);
    ASSERT_TRUE(qel::startLogWriter());
    // Some 100 bytes a line, six times what the pipe and the queue hold together: by
    // logLine and logParts in turn, logParts where nothing may be allocated.
    constexpr int total = 8000;
    const std::string pad(70, 'x');
    std::atomic<bool> done{false};
    const std::size_t faultsBefore = qeltest::injectedAllocationFaults();
    const std::time_t firstLogged = std::time(nullptr);
    std::thread logger([&] {
        for (int i = 0; i < total; ++i) {
            const std::string numbered = "line " + std::to_string(10000 + i);
            if (i % 2 == 0) {
                qel::logLine(numbered + " " + pad);
            } else {
                const qeltest::scopedAllocationFaults faults(qeltest::allocFaults::all);
                qel::logParts({numbered, " ", pad});
            }
        }
        done = true;
    });
    const bool returned = eventually([&] { return done.load(); }, 60s);
    const std::time_t lastLogged = std::time(nullptr);
    EXPECT_TRUE(returned) << "logging waits for the reader";
    if (returned) {
        EXPECT_EQ(qeltest::injectedAllocationFaults(), faultsBefore) << "queuing a line allocated";
        // The queue holds lines that the pipe does not take.
        EXPECT_FALSE(qel::flushLog(100ms));
    }
    // A line is stamped when it is logged, however much later it is written.
    while (std::time(nullptr) < lastLogged + 2) std::this_thread::sleep_for(50ms);

    EXPECT_TRUE(pipe.readUntil(" lines dropped while the output was not being read\n", 60s)) << pipe.Text.size();
    logger.join();
    qel::logLine("after the drops");
    EXPECT_TRUE(qel::flushLog(60s));
    EXPECT_TRUE(pipe.readUntil("after the drops\n", 60s));

    // Every line is whole, and each that was logged either came in its place or was
    // counted among the dropped ones said where it would have been.
    const std::regex numbered(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) line 1(\d{4}) x{70})");
    const std::regex dropped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log: ([1-9]\d*) lines dropped while the output )"
                             R"(was not being read)");
    const std::regex last(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} after the drops)");
    int next = 0, notes = 0, shown = 0;
    std::vector<std::string> misstamped;
    const std::string earliest = stampOf(firstLogged), latest = stampOf(lastLogged);
    ASSERT_EQ(pipe.Text.back(), '\n');
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = pipe.Text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(pipe.Text.substr(at, nl - at));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(), last)) << lines.back();
    lines.pop_back();
    for (const std::string& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, numbered)) {
            ASSERT_EQ(std::stoi(m[2]), next) << line;
            if (m[1] < earliest || m[1] > latest) misstamped.push_back(line);
            ++next;
            ++shown;
        } else if (std::regex_match(line, m, dropped)) {
            next += std::stoi(m[1]);
            ++notes;
        } else {
            ADD_FAILURE() << "not a whole line: " << line;
        }
    }
    EXPECT_EQ(next, total);
    EXPECT_TRUE(misstamped.empty()) << misstamped.size() << " lines not stamped when logged, from " << earliest
                                    << " to " << latest << ", as " << (misstamped.empty() ? "" : misstamped.front());
    EXPECT_GE(notes, 1);
    EXPECT_GT(shown, 0);
    EXPECT_LT(shown, total);
}

}  // namespace
