#include "miner/node.h"

#include <chrono>
#include <thread>

#include "miner/logger.h"
#include "miner/state.h"

namespace qel {

std::string getworkURL() { return nodeURL + "/getwork?addr=" + addr; }

std::optional<std::string> fetchWork() { return std::string("node returned no work"); }

void workLoop() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        if (auto err = fetchWork()) logf("getwork failed: {} (retrying)", *err);
    }
}

void sendSoloHeartbeat(double) {}

}  // namespace qel
