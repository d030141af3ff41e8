#include "miner/startup.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace qel {

void prepareProcess() noexcept {
    std::signal(SIGPIPE, SIG_IGN);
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

std::int64_t threadCount(std::int64_t requested) {
    if (requested <= 0) return 1;
    if (requested > maxThreads) return maxThreads;
    return requested;
}

}  // namespace qel
