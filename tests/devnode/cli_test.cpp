// The qel-devnode program: its command line, start-up and clean stop.
#include "devnode/process.h"
#include "devnode/raw_client.h"
#include "threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <regex>

namespace {

using namespace devnodetest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(DevnodeCli, HelpListsTheOptionsAndExitsZero) {
    child c;
    run(c, {devnodeBinary, "--help"}, 60s);
    ASSERT_EQ(c.Status, 0);
    EXPECT_THAT(c.OutText, HasSubstr("Usage: qel-devnode"));
    for (const char* opt : {"--listen", "--port", "--mode", "--difficulty", "--block-difficulty", "--height",
                            "--job-interval", "--seed-every", "--grace", "--summary-interval", "--request-timeout"})
        EXPECT_THAT(c.OutText, HasSubstr(opt));
    EXPECT_EQ(c.ErrText, "");
}

TEST(DevnodeCli, BadValuesGiveOneLineAndStatus2) {
    // clang-format off
    const std::vector<std::vector<std::string>> cases = {
        {"--difficulty", "0"},      {"--difficulty", "12x"},          {"--difficulty", "-5"},
        {"--block-difficulty", ""}, {"--port", "65536"},              {"--port=-1"},
        {"--mode", "pplns"},        {"--height", "18446744073709551616"}, {"--job-interval", "0"},
        {"--job-interval", "nan"},  {"--summary-interval", "1e3"},    {"--grace", "-1"},
        {"--keep-jobs", "64"},      {"--seed-every", "0"},            {"--bogus"},
        {"--port"},                 {"stray"},                        {"-x"},
        {"--request-timeout", "0"}, {"--request-timeout", "86401"},
    };
    // clang-format on
    for (auto args : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        args.insert(args.begin(), devnodeBinary);
        child c;
        run(c, args, 60s);
        EXPECT_EQ(c.Status, 2) << shown;
        EXPECT_EQ(lines(c.ErrText).size(), 1u) << shown << ": " << c.ErrText;
        EXPECT_THAT(c.ErrText, HasSubstr("qel-devnode: ")) << shown;
        EXPECT_EQ(c.OutText, "") << shown;
    }
}

TEST(DevnodeCli, ListensOnTheAnnouncedPortAndStopsCleanlyOnSigterm) {
    child node;
    std::string url = startNode(node, {"--port", "0", "--difficulty", "5", "--height", "7"});
    ASSERT_NE(url, "") << node.OutText << node.ErrText;

    httplib::Client client(url);
    client.set_read_timeout(60);
    auto res = client.Get("/getwork?addr=qel1abc&worker=rig");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto work = nlohmann::json::parse(res->body);
    EXPECT_EQ(work["height"], 7u);

    ASSERT_TRUE(stop(node, SIGTERM, 60s));
    EXPECT_EQ(node.Status, 0);
    EXPECT_THAT(node.OutText, HasSubstr("SIGTERM received - stopping"));
    // Every line carries the date and time.
    for (const auto& line : lines(node.OutText))
        EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << line;
}

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

TEST(DevnodeCli, ASecondNodeOnTheSamePortIsRefused) {
    child first;
    const std::string url = startNode(first, {"--port", "0"});
    ASSERT_NE(url, "") << first.OutText << first.ErrText;

    child second;
    run(second, {devnodeBinary, "--port", std::to_string(portOf(url))}, 60s);
    EXPECT_EQ(second.Status, 1) << second.OutText;
    EXPECT_THAT(second.OutText, HasSubstr("cannot listen on 127.0.0.1 port " + std::to_string(portOf(url))));
    EXPECT_THAT(second.OutText, HasSubstr("is already in use"));
    EXPECT_THAT(second.OutText, ::testing::Not(HasSubstr("listening on")));

    // The first one still serves every request.
    httplib::Client client(url);
    client.set_read_timeout(60);
    for (int i = 0; i < 8; ++i) {
        auto res = client.Get("/getwork?addr=qel1abc");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
    EXPECT_TRUE(stop(first, SIGTERM, 60s));
}

THREADED_TEST(DevnodeCli, SigintEndsTheNodeWhileSlowClientsKeepSending) {
    child node;
    const std::string url = startNode(node, {"--port", "0", "--request-timeout", "600"});
    ASSERT_NE(url, "") << node.OutText << node.ErrText;
    trickle slow(portOf(url), 40, 1s);
    ASSERT_EQ(slow.Sockets.size(), 40u);

    httplib::Client client(url);
    client.set_read_timeout(60);
    auto res = client.Get("/getwork?addr=qel1abc");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);

    EXPECT_TRUE(stop(node, SIGINT, 60s)) << "still running a minute after SIGINT";
    EXPECT_EQ(node.Status, 0);
    EXPECT_THAT(node.OutText, HasSubstr("SIGINT received - stopping"));
}

}  // namespace
