#include "tools/qel-devnode/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <thread>

namespace qel::devnode {

namespace {

void send(httplib::Response& res, const reply& r) {
    res.status = r.Status;
    res.set_content(r.Body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

std::string statusText(int status) {
    switch (status) {
        case 400: return "bad request";
        case 404: return "not found";
        case 405: return "method not allowed";
        case 413: return "request body too large";
        case 414: return "request line too long";
        default: return fmt::format("HTTP {}", status);
    }
}

}  // namespace

void setupServer(httplib::Server& server, nodeState& node) {
    // Every rig thread may hold a keep-alive connection, and each connection holds a
    // server thread while it is open: keep plenty of them and let idle ones go soon.
    const std::size_t threads = std::max<std::size_t>(32, 4 * std::thread::hardware_concurrency());
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_keep_alive_timeout(2);
    server.set_payload_max_length(maxBodyBytes);

    server.Get("/getwork", [&node](const httplib::Request& req, httplib::Response& res) {
        send(res, getWork(node, req.get_param_value("worker"), req.get_param_value("addr"), clock::now()));
    });
    server.Post("/submitwork", [&node](const httplib::Request& req, httplib::Response& res) {
        send(res, submitWork(node, req.body, clock::now()));
    });
    server.Post("/heartbeat", [&node](const httplib::Request& req, httplib::Response& res) {
        send(res, heartbeat(node, req.body, clock::now()));
    });

    // Errors that no route answered (unknown path, body too large, unreadable request)
    // still get a JSON object; a route's own error reply is left as it is.
    server.set_error_handler([&node](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return;
        if (res.status == 413) node.Log(fmt::format("bad request: {} {}: body larger than {} bytes", req.method,
                                                    quoteText(req.path), maxBodyBytes));
        send(res, reply{res.status, nlohmann::json{{"error", statusText(res.status)}}});
    });
    server.set_exception_handler([&node](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        node.Log(fmt::format("internal error on {} {}: {}", req.method, quoteText(req.path), what));
        send(res, reply{500, nlohmann::json{{"error", "internal error"}}});
    });
}

}  // namespace qel::devnode
