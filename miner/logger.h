// The one logger of the process. Every line is "YYYY/MM/DD HH:MM:SS message\n" in the
// local time zone (TZ), written out with one write so that a line is never lost in a
// buffer and lines from different threads never interleave.
#pragma once

#include <fmt/format.h>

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

// Text that comes from the node is logged with its control characters escaped
// (\n, \r, \t, \xHH), so that a node can neither forge log lines nor send terminal
// control sequences. Everything else, UTF-8 included, is kept as it is.
std::string escapeControl(std::string_view text);

}  // namespace qel
