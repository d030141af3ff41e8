// The node over HTTP on 127.0.0.1 with an ephemeral port.
#include "tools/qel-devnode/devnode.h"
#include "tools/qel-devnode/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace {

using namespace qel::devnode;
using json = nlohmann::json;

struct liveNode {
    std::unique_ptr<nodeState> Node;
    nodeServer Server;
    int Port = -1;
    std::thread Listener;

    liveNode() {
        nodeConfig cfg;
        cfg.Difficulty = 2;
        // The fake digest is 0x40 followed by zeros: a share at difficulty 2, no block.
        Node = makeNode(
            cfg,
            [](const std::vector<std::uint8_t>&, std::span<const std::uint8_t>, std::uint64_t) {
                twfast::Digest d{};
                d[0] = 0x40;
                return std::optional(d);
            },
            [](std::string_view) {}, clock::now());
        setupServer(Server, *Node);
        Port = Server.bind_to_any_port("127.0.0.1");
        if (Port <= 0) return;
        Listener = std::thread([this] { Server.listen_after_bind(); });
        for (int i = 0; i < 5000 && !Server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~liveNode() {
        if (!Listener.joinable()) return;
        Server.stop();
        Listener.join();
    }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", Port);
        c.set_connection_timeout(5);
        c.set_read_timeout(5);
        c.set_url_encode(false);  // send the query exactly as the miner escapes it
        return c;
    }
};

TEST(Http, GetworkThenSubmitwork) {
    liveNode n;
    ASSERT_GT(n.Port, 0);
    auto c = n.client();
    auto res = c.Get("/getwork?addr=qel1abc&worker=rig+1%2Fa");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    json w = json::parse(res->body);
    for (const char* key : {"id", "header", "target", "seed"}) EXPECT_TRUE(w[key].is_string()) << key;
    for (const char* key : {"epoch", "height", "extranonce"}) EXPECT_TRUE(w[key].is_number_unsigned()) << key;
    {
        std::lock_guard lock(n.Node->Mu);
        EXPECT_TRUE(n.Node->Workers.contains("rig 1/a"));  // the query parameter arrives unescaped
    }

    const std::uint64_t nonce = w["extranonce"].get<std::uint64_t>() << 48;
    const std::string body = json{{"id", w["id"]}, {"nonce", std::to_string(nonce)}}.dump();
    res = c.Post("/submitwork", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body), (json{{"result", "share"}, {"block", false}}));

    res = c.Post("/heartbeat", R"({"addr":"qel1abc","hashrate":82.26666666666667,"worker":"rig 1/a"})",
                 "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST(Http, BadRequestsGetAJsonErrorAndTheNodeCarriesOn) {
    liveNode n;
    auto c = n.client();
    struct Case {
        const char* what;
        std::string path;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"malformed submission", "/submitwork", "{\"id\":", 400},
        {"malformed heartbeat", "/heartbeat", "[]", 400},
        {"body just over 64 KiB", "/submitwork", std::string(maxBodyBytes + 1, 'x'), 413},
        {"unknown path", "/nothing", "{}", 404},
    };
    for (const auto& k : cases) {
        auto res = c.Post(k.path, k.body, "application/json");
        ASSERT_TRUE(res) << k.what;
        EXPECT_EQ(res->status, k.status) << k.what;
        json body = json::parse(res->body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string()) << k.what << ": "
                                                                                              << res->body;
        // The node still answers.
        auto again = n.client().Get("/getwork?addr=qel1abc");
        ASSERT_TRUE(again) << k.what;
        EXPECT_EQ(again->status, 200) << k.what;
    }
}

}  // namespace
