// The one logger of the process. Every line is "YYYY/MM/DD HH:MM:SS message\n" in the
// local time zone (TZ), written out with one write so that a line is never lost in a
// buffer and lines from different threads never interleave.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace qel {

// Where log lines go; standard error until start-up switches it to standard output.
void setLogOutput(int fd);

// Writes one line: the date and time prefix, the message, and a line end when the
// message lacks one.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Writes one line made of `parts` in turn, without allocating; never throws. For the
// places that report a failure, where even formatting a message may fail for want of
// memory.
void logParts(std::initializer_list<std::string_view> parts) noexcept;

// Logs the message that `make` returns; when making or writing it throws, logs the fixed
// text `fallback` instead (with logParts). Never throws: for catch handlers.
template <typename Make>
void logOr(std::string_view fallback, Make&& make) noexcept {
    try {
        logLine(make());
    } catch (...) {
        logParts({fallback});
    }
}

// Text that comes from the node (or from the operator's environment) is logged with its
// control characters escaped (\n, \r, \t, \xHH, \uHHHH for C1 controls), so that it can
// neither forge log lines nor send terminal control sequences. The line and paragraph
// separators and the bidirectional controls, which make a viewer show a line as
// something else (disguisesText in common/utf8.h), are written \uHHHH as well.
// Everything else, UTF-8 included, is kept as it is.
std::string escapeControl(std::string_view text);

// Most characters of node text that one log line shows.
inline constexpr std::size_t maxNodeTextChars = 200;

// Node text for a log line: its first maxNodeTextChars characters (a valid UTF-8
// sequence is one character, any other byte one as well), followed, when there is more,
// by " [... N more bytes]"; then escaped as escapeControl does. Text of up to
// maxNodeTextChars characters is only escaped.
std::string nodeText(std::string_view text);

}  // namespace qel
