#include "miner/submit.h"

#include "miner/logger.h"
#include "miner/state.h"

namespace qel {

void submit(const std::string&, std::uint64_t, std::uint64_t) {}

}  // namespace qel
