#include "miner/startup.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/shown.h"
#include "common/url.h"

namespace qel {

void prepareProcess() noexcept {
    std::signal(SIGPIPE, SIG_IGN);
#ifdef M_ARENA_MAX
    // The workers allocate nothing per hash, so a few malloc arenas serve every thread;
    // glibc's default of one per thread reserves 64 MiB of address space each, which an
    // address-space limit (ulimit -v) would spend on nothing.
    ::mallopt(M_ARENA_MAX, 2);
#endif
    // In order: a closed descriptor takes the lowest free number, the one being filled.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string banner() {
    std::string bar;
    for (int i = 0; i < 46; ++i) bar += "\u2550";
    return fmt::format("\u2554{0}\u2557\n\u2551   TOV QEL Engine  v{1:<26}\u2551\n\u255a{0}\u255d\n", bar, version);
}

std::int64_t threadCount(std::int64_t requested) { return withinBounds(threadsFlag, requested); }

backupList backupNodes(std::string_view text) {
    backupList out;
    std::size_t number = 0;
    for (bool more = true; more;) {
        const std::size_t comma = text.find(',');
        more = comma != std::string_view::npos;
        std::string_view entry = text.substr(0, comma);
        text = more ? text.substr(comma + 1) : std::string_view();
        ++number;
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
        if (entry.empty()) {
            out.Refusals.push_back(fmt::format("{}: entry {} is empty - left out", backupVariable, number));
            continue;
        }
        if (!isHttpURL(entry)) {
            out.Refusals.push_back(fmt::format("{}: \"{}\" is not an http:// or https:// URL - left out",
                                               backupVariable, shownURL(entry)));
            continue;
        }
        out.URLs.emplace_back(entry);
    }
    return out;
}

}  // namespace qel
