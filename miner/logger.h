// The one logger of the process. Every line is "YYYY/MM/DD HH:MM:SS message\n" in the
// local time zone (TZ), stamped when it is logged and written out whole, so that lines
// from different threads never interleave.
//
// Until startLogWriter, the thread that logs a line writes it, with one write, at once.
// From then on a line is copied into a queue of logQueueBytes, which one thread of its own
// writes out as soon as it is there, a pipe's worth (PIPE_BUF) of whole lines per write at
// most; logging never waits for the output, so a reader that stops reading holds up no
// worker, no poller and no stop. A line that finds the queue full is dropped and counted,
// and once there is room again the line "log: N lines dropped while the output was not
// being read" stands where they would have been.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "common/shown.h"  // the rules for showing text from outside in a line

namespace qel {

// Where log lines go; standard error until start-up switches it to standard output.
// Lines still queued when it changes go to the new output.
void setLogOutput(int fd);

// The room for lines that wait for the output: some 800 lines of the usual length, as much
// again as a pipe holds. Held in the logger itself, so that queuing a line never allocates.
inline constexpr std::size_t logQueueBytes = 64 * 1024;

// Starts the thread that writes the queued lines (with every signal blocked, so that the
// signals stay with the thread of stop.h); true once it runs, false when it cannot be
// started, the lines then going out directly as before. Call it once the lines that must
// be out before an exit are written; the process keeps the thread to its end.
bool startLogWriter() noexcept;

// Waits up to `limit` until the lines logged before the call are written (or the writer
// gave up on them, as when the output is closed); true when they are. At once true
// without the writer thread, whose lines are written as they are logged.
bool flushLog(std::chrono::milliseconds limit) noexcept;

// Waits until every queued line is written, however long that takes, and ends the writer
// thread: lines go out directly again. For tests.
void stopLogWriter() noexcept;

// Logs one line: the date and time prefix, the message, and a line end when the message
// lacks one.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Logs one line made of `parts` in turn (at most 14 of them), without allocating; never
// throws. For the places that report a failure, where even formatting a message may fail
// for want of memory.
void logParts(std::initializer_list<std::string_view> parts) noexcept;

// Logs the message that `make` returns; when making or writing it throws, logs the fixed
// parts of `fallback` instead (with logParts). Never throws: for catch handlers.
template <typename Make>
void logOr(std::initializer_list<std::string_view> fallback, Make&& make) noexcept {
    try {
        logLine(make());
    } catch (...) {
        logParts(fallback);
    }
}
template <typename Make>
void logOr(std::string_view fallback, Make&& make) noexcept {
    logOr({fallback}, std::forward<Make>(make));
}

}  // namespace qel
