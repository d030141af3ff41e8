#include "miner/worker.h"

namespace qel {

// Placeholder until the mining workers land: start-up calls launchWorkers at its launch point.
void launchWorkers(std::int64_t) {}

}  // namespace qel
