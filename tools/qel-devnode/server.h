// The HTTP face of qel-devnode: routes, limits on what a client may send and how long it
// may take, and JSON error replies.
#pragma once

#include "tools/qel-devnode/devnode.h"

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace qel::devnode {

inline constexpr std::size_t serverThreads = 256;            // requests served at the same time
inline constexpr std::size_t waitingHeadBytes = 16 * 1024;   // a waiting request head taken to a thread at most
inline constexpr std::size_t maxRequestBytes = 1024 * 1024;  // request line, headers and body as received
inline constexpr std::chrono::milliseconds stopCheck{50};    // how soon open connections notice a stop
inline constexpr int listenBacklog = 1024;                   // connections that may wait to be accepted
// A waiting request body taken to a thread at most, chunk lines included.
inline constexpr std::size_t waitingBodyBytes = maxBodyBytes + 16 * 1024;

struct connection;
class lobby;

// cpp-httplib's server with a connection loop of our own, since the library's own bounds
// neither the whole of a request nor the bytes a chunked or compressed body brings: every
// request must arrive whole within RequestLimit of its first byte and within
// maxRequestBytes, every reply write must finish within RequestLimit, and when the server
// stops, open connections end within stopCheck instead of waiting for their clients.
//
// A connection takes one of the serverThreads threads only once its request has arrived:
// its head (or waitingHeadBytes of it) and, for a route that reads it, its body (or
// waitingBodyBytes of it), or once its time is up. Until then, and between the requests
// of a kept-alive connection, it waits in a lobby that one thread polls, so that clients
// which connect and say nothing, or trickle their request or its body, cannot hold the
// threads that miners need.
class nodeServer : public httplib::Server {
public:
    std::chrono::milliseconds RequestLimit{10000};
    socket_t ListenSocket = -1;  // the socket bound last

private:
    friend class lobby;
    bool process_and_close_socket(socket_t sock) override;
    // Serves the requests of a connection whose request has arrived, on a server thread.
    void serve(std::unique_ptr<connection> c);
    bool stopping() const { return svr_sock_ == INVALID_SOCKET; }
    lobby* lobby_ = nullptr;  // set while the server listens
};

// Installs GET /getwork, POST /submitwork and POST /heartbeat for the node on the server,
// bounds request bodies to maxBodyBytes (counted as they arrive; compressed bodies are
// refused), logs requests for unknown paths, refuses to share its port with another
// listener and answers every error with a JSON object. The node must outlive the server.
void setupServer(nodeServer& server, nodeState& node);

// Binds the server to the address and port (0 picks a free one), with room for
// listenBacklog connections waiting to be accepted. The port, or -1 when it cannot listen
// there (another program on the port included).
int bindServer(nodeServer& server, const std::string& host, int port);

}  // namespace qel::devnode
