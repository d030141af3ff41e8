#include "miner/monitor.h"
#include "common/shown.h"

#include <fmt/format.h>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "miner/logger.h"
#include "miner/options.h"
#include "miner/startup.h"
#include "miner/state.h"

namespace qel {

static_assert(workerCounterSlots >= maxThreads, "every worker needs a hash counter of its own");

namespace {

using steady = std::chrono::steady_clock;
constexpr auto sampleEvery = std::chrono::seconds(1);
constexpr int acceptsPerRound = 64;  // so that a flood of connections cannot starve the others
constexpr auto acceptBackoff = std::chrono::milliseconds(100);
constexpr auto restartPause = std::chrono::seconds(1);

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct connection {
    int Fd = -1;
    steadyTime Deadline;
    std::string In;   // the request head so far
    std::string Out;  // the response, once the head is complete
    std::size_t Sent = 0;
};

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The lowest descriptor number that a connection may not have. A new descriptor takes
// the lowest free number, so a connection at or above it would leave fewer than
// monitorDescriptorReserve descriptors for the miner's exchanges with the node.
int connectionCeiling() {
    rlimit limit{};
    constexpr auto most = static_cast<rlim_t>(std::numeric_limits<int>::max());
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > most)
        return std::numeric_limits<int>::max();
    const auto reserve = static_cast<rlim_t>(monitorDescriptorReserve);
    return limit.rlim_cur > reserve ? static_cast<int>(limit.rlim_cur - reserve) : 0;
}

std::string response(int status, std::string_view reason, std::string_view type, std::string_view body,
                     std::string_view extra = {}) {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n{}"
                       "Connection: close\r\n\r\n{}",
                       status, reason, type, body.size(), extra, body);
}

// Where the request head ends (after its blank line), or npos.
std::size_t headEnd(const std::string& in) {
    const std::size_t crlf = in.find("\r\n\r\n");
    const std::size_t lf = in.find("\n\n");
    if (crlf != std::string::npos && (lf == std::string::npos || crlf + 2 < lf)) return crlf + 4;
    if (lf != std::string::npos) return lf + 2;
    return std::string::npos;
}

// Reads what the connection has sent; true when it is to be closed now.
bool readRequest(connection& c, const minerState& rig, const monitorSettings& settings, const rateSampler& sampler) {
    char buf[2048];
    const std::size_t room = maxRequestBytes + 1 - c.In.size();
    const ssize_t n = ::recv(c.Fd, buf, std::min(room, sizeof buf), 0);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    c.In.append(buf, static_cast<std::size_t>(n));
    const std::size_t end = headEnd(c.In);
    if (end != std::string::npos && end <= maxRequestBytes) {
        c.Out = monitorResponse(rig, std::string_view(c.In).substr(0, end), settings, sampler, steady::now());
    } else if (c.In.size() > maxRequestBytes) {
        c.Out = response(431, "Request Header Fields Too Large", "text/plain; charset=utf-8", "request too large\n");
    }
    return false;
}

// The answer to a request whose own answer could not be made, fixed so that sending it
// needs no memory.
constexpr std::string_view unavailable =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\nout of memory\n";

// Answers 503 with what the socket takes at once and gives the connection up.
void refuse(connection& c) {
    if (c.Sent == 0) ::send(c.Fd, unavailable.data(), unavailable.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(c.Fd, SHUT_WR);
    closeFd(c.Fd);
}

// Sends what it can of the response; true when the connection is to be closed now.
bool writeResponse(connection& c) {
    const ssize_t n = ::send(c.Fd, c.Out.data() + c.Sent, c.Out.size() - c.Sent, MSG_NOSIGNAL);
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    c.Sent += static_cast<std::size_t>(n);
    if (c.Sent < c.Out.size()) return false;
    ::shutdown(c.Fd, SHUT_WR);
    return true;
}

// What serving keeps from round to round.
struct server {
    const minerState& Rig;
    const monitorSettings& Settings;
    int ListenFd = -1;
    rateSampler Sampler;
    std::vector<connection> Conns;
    std::vector<pollfd> Fds;
    bool RequestFailed = false;  // the last request could not be answered; said once
    steadyTime NextSample = steady::now();
    server(const minerState& r, const monitorSettings& s, int fd) : Rig(r), Settings(s), ListenFd(fd) {
        // Room for every connection up front: accepting one never allocates.
        Conns.reserve(maxMonitorConnections);
        Fds.reserve(maxMonitorConnections + 1);
    }
    server(const server&) = delete;
    server& operator=(const server&) = delete;
    // Whatever ends serving, the connections in hand are closed.
    ~server() {
        for (connection& c : Conns) closeFd(c.Fd);
    }
};

// Samples the hash counters once every sampleEvery; a failed sample costs that second of
// the rates.
void sampleIfDue(server& sv, steadyTime now) {
    if (now < sv.NextSample) return;
    sv.NextSample = now + sampleEvery;
    quietly([&] { addSample(sv.Sampler, now, readHashCounters(sv.Rig, sv.Settings.Threads)); });
}

// Drops the connections past their time, whatever they were doing, and waits for the
// sockets until the next sample or deadline (a second at most); false when none is ready.
bool awaitSockets(server& sv, steadyTime now) {
    std::erase_if(sv.Conns, [&](connection& c) {
        if (now < c.Deadline) return false;
        closeFd(c.Fd);
        return true;
    });
    steadyTime wake = sv.NextSample;
    for (const connection& c : sv.Conns) wake = std::min(wake, c.Deadline);
    const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
    sv.Fds.clear();
    sv.Fds.push_back({sv.ListenFd, POLLIN, 0});
    for (const connection& c : sv.Conns)
        sv.Fds.push_back({c.Fd, static_cast<short>(c.Out.empty() ? POLLIN : POLLOUT), 0});
    return ::poll(sv.Fds.data(), sv.Fds.size(), static_cast<int>(std::clamp<long long>(waitMs, 0, 1000))) > 0;
}

// Reads from or writes to each connection that is ready; a request that cannot be
// answered (for want of memory) is answered 503, and said once until a request is
// answered again.
void serveConnections(server& sv) {
    for (std::size_t i = 0; i < sv.Conns.size(); ++i) {
        const short ev = sv.Fds[i + 1].revents;
        if (ev == 0) continue;
        connection& c = sv.Conns[i];
        bool done = false;
        if (c.Out.empty() && (ev & (POLLIN | POLLHUP | POLLERR))) {
            const bool read =
                atThreadEdge([&] { done = readRequest(c, sv.Rig, sv.Settings, sv.Sampler); },
                             edgeLines{"monitoring: cannot answer a request: ", " - answered 503, serving on"},
                             sv.RequestFailed);
            if (!read) {
                sv.RequestFailed = true;
                refuse(c);
                continue;
            }
            if (!c.Out.empty()) sv.RequestFailed = false;
        } else if (!c.Out.empty() && (ev & (POLLOUT | POLLHUP | POLLERR))) {
            done = writeResponse(c);
        }
        if (done) closeFd(c.Fd);
    }
    std::erase_if(sv.Conns, [](const connection& c) { return c.Fd < 0; });
}

// Takes the connections waiting on the listening socket, at most acceptsPerRound.
void acceptConnections(server& sv) {
    const int ceiling = connectionCeiling();
    for (int k = 0; k < acceptsPerRound; ++k) {
        int fd = ::accept4(sv.ListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= ceiling) {
            // The miner's own descriptors come first: the connection is dropped
            // unanswered, and the next ones wait like those refused for want of any.
            closeFd(fd);
            errno = EMFILE;
        }
        if (fd < 0) {
            // Out of descriptors or memory: the pending connection stays queued and
            // the socket stays readable, so pause instead of spinning on it.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                std::this_thread::sleep_for(acceptBackoff);
            break;
        }
        if (sv.Conns.size() >= maxMonitorConnections) {
            // The oldest connection makes room: held connections cannot lock out a scrape.
            auto oldest =
                std::min_element(sv.Conns.begin(), sv.Conns.end(),
                                 [](const connection& a, const connection& b) { return a.Deadline < b.Deadline; });
            closeFd(oldest->Fd);
            sv.Conns.erase(oldest);
        }
        sv.Conns.push_back({fd, steady::now() + requestLimit, {}, {}, 0});
    }
}

// Serves until `stop` is set. A failure while one request is read or answered costs that
// request alone, and a failed sample that second of the rates. What still escapes, the
// room for the connections not being had, costs the connections in hand; after
// `restarted`, the first round says that serving goes on.
void serve(const minerState& rig, int listenFd, const monitorSettings& settings, const std::atomic<bool>& stop,
           bool& restarted) {
    server sv(rig, settings, listenFd);
    if (restarted) {
        logParts({"monitoring serving again"});
        restarted = false;
    }
    while (!stop.load(std::memory_order_relaxed)) {
        const steadyTime now = steady::now();
        sampleIfDue(sv, now);
        if (!awaitSockets(sv, now)) continue;
        // Existing connections first: their slots are the ones a new connection may take.
        serveConnections(sv);
        if (sv.Fds[0].revents & POLLIN) acceptConnections(sv);
    }
}

}  // namespace

std::optional<listenAddress> parseListenAddress(std::string_view text) {
    listenAddress a;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close == 1 || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        a.Host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        if (text.find(':') != colon) return std::nullopt;  // an IPv6 address needs brackets
        a.Host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    } else {
        port = text;
    }
    if (a.Host.empty()) a.Host = "127.0.0.1";
    if (a.Host.find_first_of(" \t\r\n[]/") != std::string::npos) return std::nullopt;
    if (!allDigits(port) || port.size() > 5) return std::nullopt;
    const int number = std::atoi(std::string(port).c_str());
    if (number < 1 || number > 65535) return std::nullopt;
    a.Port = std::to_string(number);
    return a;
}

listeningSocket openMonitorSocket(const listenAddress& where) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(where.Host.c_str(), where.Port.c_str(), &hints, &found); rc != 0) {
        return {.Error = failure{::gai_strerror(rc)}};
    }
    std::string error = "no address";
    int fd = -1;
    for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
            error = std::strerror(errno);
            closeFd(fd);
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) return {.Error = failure{std::move(error)}};
    return {.Fd = fd, .Error = std::nullopt};
}

std::string monitorResponse(const minerState& rig, std::string_view head, const monitorSettings& settings,
                            const rateSampler& sampler, steadyTime now) {
    return monitorResponse(head, [&] { return takeSnapshot(rig, settings, sampler, now); });
}

std::string monitorResponse(std::string_view head, const std::function<metricsSnapshot()>& figures) {
    constexpr std::string_view textType = "text/plain; charset=utf-8";
    const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/"))
        return response(400, "Bad Request", textType, "bad request\n");
    const std::string_view method = line.substr(0, sp1);
    std::string_view path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    path = path.substr(0, path.find('?'));

    const bool metrics = path == "/metrics";
    if (!metrics && path != "/summary") return response(404, "Not Found", textType, "not found\n");
    // HEAD /metrics, which probes ask, gets the head of the GET answer: the same status and
    // headers, Content-Length included, without the body.
    const bool headOnly = metrics && method == "HEAD";
    if (method != "GET" && !headOnly) {
        return metrics ? response(405, "Method Not Allowed", textType, "only GET and HEAD\n", "Allow: GET, HEAD\r\n")
                       : response(405, "Method Not Allowed", textType, "only GET\n", "Allow: GET\r\n");
    }
    const metricsSnapshot snap = figures();
    const std::string body = metrics ? renderMetrics(snap) : renderSummary(snap);
    std::string answer =
        response(200, "OK", metrics ? "text/plain; version=0.0.4; charset=utf-8" : "application/json", body);
    if (headOnly) answer.resize(answer.size() - body.size());
    return answer;
}

void serveMonitor(const minerState& rig, int listenFd, const monitorSettings& settings,
                  const std::atomic<bool>& stop) noexcept {
    // What escapes serving is said once; serving starts again on the same socket a second
    // later, and again every second until it can.
    bool restarted = false;
    while (!stop.load() && !atThreadEdge([&] { serve(rig, listenFd, settings, stop, restarted); },
                                         [](const char* what) { return fmt::format("monitoring stopped: {}", what); },
                                         "monitoring stopped: out of memory", "monitoring stopped", restarted)) {
        restarted = true;
        std::this_thread::sleep_for(restartPause);
    }
    ::close(listenFd);
}

void startMonitor(const minerState& rig, const monitorSettings& settings) {
    const std::optional<std::string_view> value = environmentValue(metricsVariable);
    if (!value || value->empty()) return;
    const std::optional<listenAddress> where = parseListenAddress(*value);
    if (!where) {
        logf("monitoring off: {}={} is not [host:]port", metricsVariable, quoted(*value));
        return;
    }
    const listeningSocket socket = openMonitorSocket(*where);
    if (socket.Error) {
        logf("monitoring off: cannot listen on {}: {}", quoted(*value), socket.Error->Message);
        return;
    }
    const int fd = socket.Fd;
    static const std::atomic<bool> never{false};
    const bool started = atThreadEdge(
        [&] {
            std::thread([&rig, fd, settings] {
                ::pthread_setname_np(::pthread_self(), "qel-monitor");
                serveMonitor(rig, fd, settings, never);
            }).detach();
        },
        edgeLines{"monitoring off: "});
    if (!started) {
        ::close(fd);
        return;
    }
    // The huge-page figures are read beside the requests, never by one (metrics.h).
    (void)startHugePageWatch();
    const std::string host = where->Host.find(':') != std::string::npos ? "[" + where->Host + "]" : where->Host;
    logf("monitoring: listening on http://{}:{} (/metrics, /summary)", host, where->Port);
}

}  // namespace qel
