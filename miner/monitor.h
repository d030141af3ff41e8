// Monitoring over HTTP, switched on by the environment variable TOV_QEL_METRICS
// (metricsVariable, settings.h): its value
// [host:]port is where a read-only server listens (on 127.0.0.1 when no host is given;
// an IPv6 host goes in brackets, [::1]:9464). Unset or empty, nothing is started.
//
// The server runs on one thread of its own and answers GET /metrics (Prometheus text
// format), HEAD /metrics (the same head without the body) and GET /summary (JSON), 405
// for any other method on those two paths and 404 for every other path. It is built to
// be left open to a hostile network without ever touching mining: one request per
// connection, at most maxMonitorConnections at once (a new one pushes out the oldest),
// none at all while fewer than monitorDescriptorReserve descriptors are left free for
// the miner's exchanges with the node, requestLimit for all of a connection's life,
// however slowly its bytes come, and maxRequestBytes for the request head. The mining
// workers publish only through their counters; the server takes no lock they take.
// The same thread samples the hash counters once a second for the rates.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "miner/error.h"
#include "miner/metrics.h"
#include "miner/settings.h"

namespace qel {

inline constexpr std::size_t maxMonitorConnections = 16;
inline constexpr int monitorDescriptorReserve = 64;
inline constexpr std::chrono::seconds requestLimit{5};
inline constexpr std::size_t maxRequestBytes = 8192;

struct listenAddress {
    std::string Host;  // a name or an address, without brackets
    std::string Port;  // decimal, 1 to 65535
};

// The address of a [host:]port text; nothing when it is not one.
std::optional<listenAddress> parseListenAddress(std::string_view text);

// A listening, non-blocking socket, or why there is none.
struct listeningSocket {
    int Fd = -1;                   // the caller's to close
    std::optional<failure> Error;  // set when there is no socket
};

// Opens a listening socket on the address.
listeningSocket openMonitorSocket(const listenAddress& where);

// Serves the figures of `rig` on `listenFd` (taking it over) until `stop` is set; nothing escapes it. A request
// that cannot be answered for want of memory is answered 503 and serving goes on; should
// serving itself fail, it starts again a second later.
void serveMonitor(const minerState& rig, int listenFd, const monitorSettings& settings,
                  const std::atomic<bool>& stop) noexcept;

// The answer to one request head (status line, headers and body), HTTP/1.1 with
// "Connection: close".
std::string monitorResponse(const minerState& rig, std::string_view head, const monitorSettings& settings,
                            const rateSampler& sampler, steadyTime now);
// The same with the figures that `figures` gives, asked for only by a request that shows
// them.
std::string monitorResponse(std::string_view head, const std::function<metricsSnapshot()>& figures);

// Reads the variable and, when it is set, starts the server on a thread of its own.
// A value that is no address, or an address it cannot listen on, gives one log line and
// no server; the miner goes on either way.
void startMonitor(const minerState& rig, const monitorSettings& settings);

}  // namespace qel
