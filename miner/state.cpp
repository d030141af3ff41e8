#include "miner/state.h"

namespace qel {

std::string nodeURL;
std::string addr;
std::string worker;

std::atomic<std::shared_ptr<const work>> current;

std::atomic<std::uint64_t> hashCount{0};
std::atomic<std::uint64_t> shares{0};
std::atomic<std::uint64_t> blocks{0};

}  // namespace qel
