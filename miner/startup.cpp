#include "miner/startup.h"

#include <fmt/format.h>

namespace qel {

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
