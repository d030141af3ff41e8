/*
 * Loops write until the whole view is consumed, dropping the written prefix each round; EINTR
 * retries, and any other error returns.
 */
#include "common/write.h"

#include <cerrno>
#include <unistd.h>

namespace qel {

void writeAll(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace qel
