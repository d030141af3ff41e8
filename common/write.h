// Writing to a file descriptor without losing part of the text.
#pragma once

#include <string_view>

namespace qel {

// Writes the whole text to the descriptor, going on after short and interrupted writes.
// Gives up silently on any other failure: its callers (log lines, the banner, usage text)
// have nowhere left to report it.
void writeAll(int fd, std::string_view text) noexcept;

}  // namespace qel
