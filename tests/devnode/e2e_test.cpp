// End to end: the built miner mines against the built development node. Jobs change every
// 3 seconds and seeds every 2 jobs; the first job is at height 239 and every later one at
// 240 or above, so both kinds of hash and the VM rebuilds are exercised.
#include "devnode/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

using namespace devnodetest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct tally {
    int Accepted = 0;
    std::set<std::string> Jobs;
    std::set<std::string> Epochs;
    bool DatasetHeight = false;  // a share accepted at height 240 or more
};

tally count(const std::string& nodeLog) {
    static const std::regex accepted(R"(share accepted from .* \| job (\S+) \| epoch (\d+) \| height (\d+) \|)");
    tally t;
    for (const auto& line : lines(nodeLog)) {
        std::smatch m;
        if (!std::regex_search(line, m, accepted)) continue;
        ++t.Accepted;
        t.Jobs.insert(m[1]);
        t.Epochs.insert(m[2]);
        if (std::stoull(m[3]) >= 240) t.DatasetHeight = true;
    }
    return t;
}

TEST(EndToEnd, MinerSharesAreAcceptedAcrossJobsAndSeeds) {
    child node;
    // Difficulty 40: a share every 40 hashes on average, so even a sanitizer build at a
    // few milliseconds per hash finds several per job.
    const std::string url = startNode(node, {"--port", "0", "--difficulty", "40", "--block-difficulty", "4000",
                                             "--height", "239", "--height-step", "1", "--job-interval", "3",
                                             "--seed-every", "2", "--grace", "6", "--summary-interval", "5"});
    ASSERT_NE(url, "") << node.OutText << node.ErrText;

    child miner;
    ASSERT_TRUE(start(miner, {minerBinary, "-node", url, "-addr", "qel1" + std::string(40, 'a'), "-worker", "e2e",
                              "-threads", "2"}));

    const auto deadline = std::chrono::steady_clock::now() + 120s;  // ends as soon as all is seen
    pump({&node, &miner}, deadline, [&] {
        tally t = count(node.OutText);
        return t.Accepted >= 5 && t.Jobs.size() >= 2 && t.Epochs.size() >= 2 && t.DatasetHeight;
    });
    // The miner has no clean stop: it runs until it is killed.
    EXPECT_TRUE(stop(miner, SIGKILL, 60s));
    EXPECT_TRUE(stop(node, SIGTERM, 60s));
    EXPECT_EQ(node.Status, 0);
    EXPECT_EQ(node.ErrText, "") << "a sanitizer build reports on standard error";

    const tally t = count(node.OutText);
    const std::string logs = "--- node ---\n" + node.OutText + node.ErrText + "--- miner ---\n" + miner.OutText +
                             miner.ErrText;
    EXPECT_GE(t.Accepted, 5) << logs;
    EXPECT_GE(t.Jobs.size(), 2u) << logs;
    EXPECT_GE(t.Epochs.size(), 2u) << logs;
    EXPECT_TRUE(t.DatasetHeight) << logs;
    EXPECT_THAT(node.OutText, Not(HasSubstr("hash above target"))) << logs;
    EXPECT_THAT(node.OutText, Not(HasSubstr("no extranonce handed out"))) << logs;
    EXPECT_THAT(node.OutText, Not(HasSubstr("bad request"))) << logs;
    EXPECT_THAT(miner.OutText, HasSubstr("share accepted (#")) << logs;
    EXPECT_THAT(miner.OutText, Not(HasSubstr("rejected"))) << logs;
}

}  // namespace
