#include "miner/startup.h"

#include <fmt/format.h>

#include <cerrno>
#include <unistd.h>

namespace qel {

std::string banner() {
    std::string bar;
    for (int i = 0; i < 46; ++i) bar += "\u2550";
    return fmt::format("\u2554{0}\u2557\n\u2551   TOV QEL Engine  v{1:<26}\u2551\n\u255a{0}\u255d\n", bar, version);
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::int64_t threadCount(std::int64_t requested) {
    if (requested <= 0) return 1;
    if (requested > maxThreads) return maxThreads;
    return requested;
}

std::string redactedURL(std::string_view url) {
    // An optional scheme (a letter, then letters, digits, "+", "-" or "."; then ":"),
    // then "//" and the authority, which runs to the first "/", "?" or "#".
    std::size_t pos = 0;
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!url.empty() && isAlpha(url[0])) {
        std::size_t i = 1;
        while (i < url.size() && (isAlpha(url[i]) || (url[i] >= '0' && url[i] <= '9') || url[i] == '+' ||
                                  url[i] == '-' || url[i] == '.')) {
            ++i;
        }
        if (i < url.size() && url[i] == ':') pos = i + 1;
    }
    if (url.substr(pos, 2) != "//") return std::string(url);
    const std::size_t hostStart = pos + 2;
    std::size_t hostEnd = url.find_first_of("/?#", hostStart);
    if (hostEnd == std::string_view::npos) hostEnd = url.size();
    const std::string_view authority = url.substr(hostStart, hostEnd - hostStart);

    // The user information ends at the last "@"; the password follows its first ":".
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(url);

    std::string out(url.substr(0, hostStart + colon + 1));
    out += "xxxxx";
    out.append(url.substr(hostStart + at));
    return out;
}

}  // namespace qel
