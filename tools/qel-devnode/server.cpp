#include "tools/qel-devnode/server.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qel::devnode {

// Follows a chunked body as the library reads it, over the bytes that have come so far.
struct chunkReader {
    enum class step { size, data, dataEnd, last, done };
    step Step = step::size;
    std::size_t Pos = 0;     // body bytes read through
    std::size_t Seen = 0;    // body bytes already searched for the end of a line
    std::uint64_t Left = 0;  // bytes of the current chunk still to come
    std::uint64_t Data = 0;  // chunk data so far
    // Reads on through `body`, the body as received so far; true once the library would
    // stop reading it: after the line that follows the last chunk, at a chunk line it
    // cannot read, or past maxBodyBytes of data (which the routes refuse).
    bool advance(std::string_view body);
};

// What the lobby knows of the request it waits for once its head is in.
struct waitState {
    std::size_t HeadBytes = 0;  // the head's length; 0 until it is in
    bool Chunked = false;
    std::size_t BodyBytes = 0;  // without chunks: the body bytes to wait for
    chunkReader Chunks;
};

// One client connection, as the lobby, the connection loop and its stream see it. Closes
// its socket when it goes.
struct connection {
    socket_t Sock = -1;
    std::function<bool()> Stopping;  // true once the server is stopping
    std::chrono::milliseconds Limit{10000};
    clock::time_point WaitDeadline;  // in the lobby: the next request must start by then
    clock::time_point ReadDeadline;  // the current request must have arrived by then
    std::size_t Budget = 0;          // bytes the current request may still bring
    bool Close = false;              // close after the current reply
    std::size_t Served = 0;          // requests answered on it so far
    std::vector<char> Buffer = std::vector<char>(4096);
    std::size_t Begin = 0, End = 0;  // the received bytes not read yet
    waitState Wait;                  // the current request, while it waits in the lobby
    std::string SentAhead;           // what the lobby sent of the library's next write

    connection() = default;
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection() {
        if (Sock >= 0) ::close(Sock);
    }
};

// Where connections wait, without a thread, for their request, head and body: one thread
// polls them all and hands each, once its request is in, to the pool of serverThreads.
// It is the server's task queue, so the library hands it every accepted connection.
class lobby final : public httplib::TaskQueue {
public:
    explicit lobby(nodeServer& server) : server_(server), pool_(serverThreads) {
        server_.lobby_ = this;
        // Without the pipe the poller still looks at new arrivals every stopCheck.
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
        poller_ = std::thread([this] { run(); });
    }
    ~lobby() override { shutdown(); }

    // The library's task for an accepted socket only hands it to wait() (through
    // nodeServer::process_and_close_socket), so it runs at once on the accepting thread.
    void enqueue(std::function<void()> fn) override { fn(); }

    void shutdown() override;

    // Takes the connection in to wait for its next request until its WaitDeadline; false,
    // leaving it with the caller, once the lobby has closed.
    bool wait(std::unique_ptr<connection>& c);

private:
    void run();
    // Hands a connection whose request is in (or whose time is up) to a server thread.
    void handOver(std::unique_ptr<connection> c);

    nodeServer& server_;
    httplib::ThreadPool pool_;
    std::mutex mu_;
    bool closed_ = false;                               // guarded by mu_
    std::vector<std::unique_ptr<connection>> arrived_;  // guarded by mu_; the poller takes them
    int wake_[2] = {-1, -1};                            // a pipe that wakes the poller
    std::thread poller_;
    bool shutDown_ = false;
};

namespace {

using Handled = httplib::Server::HandlerResponse;

constexpr std::chrono::milliseconds lingerTime{1000};  // for the rest of a refused request
constexpr std::size_t lingerBytes = 256 * 1024;

// The connection whose request this thread is serving, so that a handler can ask for it
// to be closed after the reply.
thread_local connection* activeConnection = nullptr;

void closeAfterReply(httplib::Response& res) {
    if (activeConnection != nullptr) activeConnection->Close = true;
    res.set_header("Connection", "close");
}

// Waits until the socket is ready for `events`; false at the deadline, on a stop or on a
// socket error.
bool waitFor(const connection& c, short events, clock::time_point deadline) {
    for (;;) {
        if (c.Stopping()) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return false;
        pollfd p{c.Sock, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min(left, stopCheck).count()));
        if (n > 0) return true;  // ready, or closed or failed, which the next call reports
        if (n < 0 && errno != EINTR) return false;
    }
}

// A read that fails (too many bytes, too late, a stop, the peer gone) also ends the
// connection after the reply: what follows on it cannot be trusted to start a request.
ssize_t readSome(connection& c, char* out, std::size_t size) {
    if (c.Budget == 0) {  // the request is larger than anything we serve
        c.Close = true;
        return -1;
    }
    while (c.Begin == c.End) {
        if (!waitFor(c, POLLIN, c.ReadDeadline)) {
            c.Close = true;
            return -1;
        }
        c.Buffer.resize(4096);
        const ssize_t n = ::recv(c.Sock, c.Buffer.data(), c.Buffer.size(), MSG_DONTWAIT);
        if (n == 0) {
            c.Close = true;
            return 0;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            c.Close = true;
            return -1;
        }
        c.Begin = 0;
        c.End = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min({size, c.End - c.Begin, c.Budget});
    std::copy_n(c.Buffer.data() + c.Begin, n, out);
    c.Begin += n;
    c.Budget -= n;
    return static_cast<ssize_t>(n);
}

// Sends all of it within the connection's time limit, or fails. Not qel::writeAll: a client
// that stops reading must not hold a server thread.
ssize_t sendAll(connection& c, const char* data, std::size_t size) {
    const auto deadline = clock::now() + c.Limit;
    std::size_t done = 0;
    while (done < size) {
        if (!waitFor(c, POLLOUT, deadline)) return -1;
        const ssize_t n = ::send(c.Sock, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

void socketAddress(socket_t sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? ::getpeername(sock, sa, &len) : ::getsockname(sock, sa, &len)) != 0) return;
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> serv{};
    if (::getnameinfo(sa, len, host.data(), host.size(), serv.data(), serv.size(), NI_NUMERICHOST | NI_NUMERICSERV) !=
        0)
        return;
    ip = host.data();
    port = std::atoi(serv.data());
}

// The stream cpp-httplib reads a request from and writes its reply to.
class connectionStream final : public httplib::Stream {
public:
    explicit connectionStream(connection& c) : c_(c) {}
    bool is_readable() const override { return c_.Begin != c_.End || waitFor(c_, POLLIN, c_.ReadDeadline); }
    bool is_writable() const override { return waitFor(c_, POLLOUT, clock::now() + c_.Limit); }
    ssize_t read(char* ptr, size_t size) override { return readSome(c_, ptr, size); }
    ssize_t write(const char* ptr, size_t size) override {
        // The lobby may have sent the start of this write already: the interim reply a
        // client waits for before it sends its body.
        const std::string ahead = std::exchange(c_.SentAhead, {});
        if (ahead.empty() || !std::string_view(ptr, size).starts_with(ahead)) return sendAll(c_, ptr, size);
        if (sendAll(c_, ptr + ahead.size(), size - ahead.size()) < 0) return -1;
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { socketAddress(c_.Sock, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { socketAddress(c_.Sock, false, ip, port); }
    socket_t socket() const override { return c_.Sock; }

private:
    connection& c_;
};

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
        case 415: return "compressed request bodies are not accepted";
        default: return fmt::format("HTTP {}", status);
    }
}

void refuseTooLarge(nodeState& node, const httplib::Request& req, httplib::Response& res) {
    node.Log(
        fmt::format("bad request: {} {}: body larger than {} bytes", req.method, quoteText(req.path), maxBodyBytes));
    closeAfterReply(res);
    send(res, reply{413, nlohmann::json{{"error", statusText(413)}}});
}

// The body, counted as it arrives; nothing when it is refused, and then the reply is set.
std::optional<std::string> readBody(nodeState& node, const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& read) {
    std::string body;
    bool tooLarge = false;
    const bool ok = read([&](const char* data, std::size_t n) {
        if (n > maxBodyBytes - body.size()) {
            tooLarge = true;
            return false;
        }
        body.append(data, n);
        return true;
    });
    if (ok) return body;
    if (tooLarge) {
        refuseTooLarge(node, req, res);
    } else {
        closeAfterReply(res);
        send(res, reply{400, nlohmann::json{{"error", statusText(400)}}});
    }
    return std::nullopt;
}

bool sameText(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// What screen() makes of a request from its head alone.
enum class verdict {
    unknown,     // no route serves it: 404
    bodyless,    // GET or HEAD /getwork, served without reading a body
    compressed,  // a compressed body: 415
    tooLarge,    // a declared length over maxBodyBytes: 413
    readsBody,   // POST to a route, which reads the body
};

verdict screenHead(const httplib::Request& req) {
    const bool known = (req.path == "/getwork" && (req.method == "GET" || req.method == "HEAD")) ||
                       (req.method == "POST" && (req.path == "/submitwork" || req.path == "/heartbeat"));
    if (!known) return verdict::unknown;
    if (req.method != "POST") return verdict::bodyless;
    const std::string encoding = req.get_header_value("Content-Encoding");
    if (!encoding.empty() && !sameText(encoding, "identity")) return verdict::compressed;
    if (!req.has_header("Transfer-Encoding") && req.has_header("Content-Length")) {
        const std::string declared = req.get_header_value("Content-Length");
        std::uint64_t length = 0;
        auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && length > maxBodyBytes))
            return verdict::tooLarge;
    }
    return verdict::readsBody;
}

// Requests that no route serves, and bodies we will not read, are answered here before
// cpp-httplib reads (or decompresses) any body.
Handled screen(nodeState& node, const httplib::Request& req, httplib::Response& res) {
    const bool hasBody = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
    switch (screenHead(req)) {
        case verdict::unknown:
            logUnknownRequest(node, req.method, req.path, clock::now());
            if (hasBody) closeAfterReply(res);  // the body is never read
            send(res, reply{404, nlohmann::json{{"error", statusText(404)}}});
            return Handled::Handled;
        case verdict::bodyless:
            if (hasBody) closeAfterReply(res);
            return Handled::Unhandled;
        case verdict::compressed:
            node.Log(fmt::format("bad request: {} {}: compressed body refused", req.method, quoteText(req.path)));
            closeAfterReply(res);
            send(res, reply{415, nlohmann::json{{"error", statusText(415)}}});
            return Handled::Handled;
        case verdict::tooLarge: refuseTooLarge(node, req, res); return Handled::Handled;
        case verdict::readsBody: break;
    }
    return Handled::Unhandled;
}

// A dry run of the library's reading of a request head, over bytes already received:
// where the head ends, the request it makes, and what the library writes before it reads
// the body (the interim reply to "Expect: 100-continue"). No route runs and nothing is
// sent. Being the library's own reading, it finds the head a server thread will find.
class headProbe final : public httplib::Server {
public:
    struct head {
        bool Routed = false;    // the head was read whole and went on to the routes
        bool Starved = false;   // the bytes ran out first: the library would wait for more
        httplib::Request Req;   // its method, path and headers, once routed
        std::size_t Bytes = 0;  // the head's length
        std::string Interim;    // written before the body is read
    };
    headProbe();
    // Not routed when the library answers the head without reading on (a bad or too long
    // head, a bad Range) or when the bytes end before the head.
    head read(std::string_view bytes);

private:
    class stream;
    static thread_local stream* probing;  // the stream of the head this thread reads
};

class headProbe::stream final : public httplib::Stream {
public:
    explicit stream(std::string_view bytes) : bytes_(bytes) {}
    bool is_readable() const override { return Read < bytes_.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        const std::size_t n = std::min(size, bytes_.size() - Read);
        if (n == 0) Found.Starved = true;
        std::copy_n(bytes_.data() + Read, n, ptr);
        Read += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!Found.Routed) Written.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string&, int&) const override {}
    void get_local_ip_and_port(std::string&, int&) const override {}
    socket_t socket() const override { return INVALID_SOCKET; }

    std::size_t Read = 0;  // bytes the library has read
    std::string Written;   // what it wrote, up to the routing
    head Found;

private:
    std::string_view bytes_;
};

thread_local headProbe::stream* headProbe::probing = nullptr;

headProbe::headProbe() {
    // Routing starts once the head is read: take the request there and go no further.
    set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        if (probing != nullptr && !probing->Found.Routed) {
            head& h = probing->Found;
            h.Routed = true;
            h.Req.method = req.method;
            h.Req.path = req.path;
            h.Req.headers = req.headers;
            h.Bytes = probing->Read;
            h.Interim = probing->Written;
        }
        return Handled::Handled;
    });
}

headProbe::head headProbe::read(std::string_view bytes) {
    stream s(bytes);
    probing = &s;
    const std::unique_ptr<stream*, void (*)(stream**)> done(&probing, [](stream** p) { *p = nullptr; });
    bool closed = false;
    process_request(s, false, closed, nullptr);
    return std::move(s.Found);
}

// Shared by the poller and the server threads, as the library's own server is.
headProbe& probe() {
    static headProbe p;
    return p;
}

bool bodyIn(waitState& w, std::string_view body) {
    if (!w.Chunked) return body.size() >= w.BodyBytes;
    return w.Chunks.advance(body) || body.size() >= waitingBodyBytes;
}

// True once the connection's buffered bytes hold its request as a server thread will read
// it, so that serving it waits on no client: its head and, for a route that reads it, its
// body as Content-Length declares it, to its last chunk, or to the end of the connection
// without either. Also true once a thread can answer without more (a bad head, a body
// refused or never read) and once waitingHeadBytes of a head or waitingBodyBytes of a body
// have come, which a thread takes on as it always did. A client that waits for the
// interim reply before it sends its body gets it from here.
//
// In the lobby a head counts as in once a blank line ends it, as it always has (the
// library's reading of it is tried then, not at every byte of it). `following` is for
// bytes that came with the previous request, which a thread goes on with unless the
// library would have to wait for more of the head.
bool requestIn(connection& c, bool following = false) {
    const std::string_view got(c.Buffer.data() + c.Begin, c.End - c.Begin);
    waitState& w = c.Wait;
    if (w.HeadBytes != 0) return bodyIn(w, got.substr(w.HeadBytes));

    const bool ended = got.find("\r\n\r\n") != std::string_view::npos || got.find("\n\n") != std::string_view::npos;
    if (!ended && !following) return got.size() >= waitingHeadBytes;
    headProbe::head head;
    try {
        head = probe().read(got);
    } catch (const std::exception&) {
        return true;
    }
    if (!head.Routed) return !following || !head.Starved || got.size() >= waitingHeadBytes;
    if (screenHead(head.Req) != verdict::readsBody) return true;
    const httplib::Request& req = head.Req;
    w.HeadBytes = head.Bytes;
    w.Chunked = sameText(req.get_header_value("Transfer-Encoding"), "chunked");
    if (!w.Chunked) {
        // The library reads a body without a length to the end of the connection, which
        // the lobby hands over at once, and skips a length over maxBodyBytes that screen()
        // let through (one it cannot read as a number).
        const std::uint64_t declared = req.has_header("Content-Length")
                                           ? req.get_header_value<std::uint64_t>("Content-Length")
                                           : std::uint64_t{maxBodyBytes} + 1;
        w.BodyBytes = static_cast<std::size_t>(std::min<std::uint64_t>(declared, waitingBodyBytes));
    }
    const bool in = bodyIn(w, got.substr(w.HeadBytes));
    if (in || head.Interim.empty()) return in;
    // The client waits for this before it sends its body: it goes now, and the thread's
    // own write of it is left out.
    const ssize_t n = ::send(c.Sock, head.Interim.data(), head.Interim.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    c.SentAhead = head.Interim.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0);
    return c.SentAhead.size() < head.Interim.size();  // a thread sends the rest
}

// What a pass of the lobby does with a waiting connection.
enum class waitOutcome { wait, ready, drop };

// Reads what a waiting connection has sent, when its poll says so (`revents`), and
// decides: it is ready for a thread once its request is in, or when it is gone or its
// time is up with part of a request (a thread turns that away as it always did); it is
// dropped when it is gone or its time is up with nothing; otherwise it waits on.
waitOutcome pollWaiting(connection& c, short revents, clock::time_point now) {
    const bool started = c.End > c.Begin;
    if (revents != 0) {
        if (c.Begin == c.End) c.Begin = c.End = 0;
        const std::size_t room = c.Wait.HeadBytes == 0 ? 4096 : 16384;  // a head, or a body
        if (c.Buffer.size() < c.End + room) c.Buffer.resize(c.End + room);
        const ssize_t n = ::recv(c.Sock, c.Buffer.data() + c.End, room, MSG_DONTWAIT);
        if (n > 0) {
            // The request limit runs from the first byte of a request.
            if (!started) c.ReadDeadline = now + c.Limit;
            c.End += static_cast<std::size_t>(n);
            if (requestIn(c)) return waitOutcome::ready;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // Gone or failed: what it sent is answered as it would be on a thread.
            return c.End > c.Begin ? waitOutcome::ready : waitOutcome::drop;
        }
    }
    if (now >= (c.End > c.Begin ? c.ReadDeadline : c.WaitDeadline))
        return c.End > c.Begin ? waitOutcome::ready : waitOutcome::drop;
    return waitOutcome::wait;
}

}  // namespace

bool chunkReader::advance(std::string_view body) {
    while (Step != step::done) {
        if (Step == step::data) {
            const std::uint64_t n = std::min<std::uint64_t>(Left, body.size() - Pos);
            Pos += static_cast<std::size_t>(n);
            Left -= n;
            Data += n;
            if (Data > maxBodyBytes) break;
            if (Left > 0) return false;
            Step = step::dataEnd;
            continue;
        }
        const std::size_t eol = body.find('\n', std::max(Pos, Seen));
        if (eol == std::string_view::npos) {
            Seen = body.size();
            return false;
        }
        const std::string line(body.substr(Pos, eol + 1 - Pos));
        Pos = Seen = eol + 1;
        if (Step == step::size) {
            char* end = nullptr;
            const unsigned long size = std::strtoul(line.c_str(), &end, 16);
            if (end == line.c_str() || size == ULONG_MAX) {
                Step = step::done;
            } else if (size == 0) {
                Step = step::last;
            } else {
                Left = size;
                Step = step::data;
            }
        } else if (Step == step::dataEnd) {
            Step = line == "\r\n" ? step::size : step::done;  // anything else ends the body
        } else {
            Step = step::done;  // the line after the last chunk: its end, or a trailer refused
        }
    }
    Step = step::done;
    return true;
}

bool nodeServer::process_and_close_socket(socket_t sock) {
    auto c = std::make_unique<connection>();
    c->Sock = sock;
    c->Limit = RequestLimit;
    c->Stopping = [this] { return stopping(); };
    // A new connection has the request limit to start its request.
    c->WaitDeadline = clock::now() + RequestLimit;
    if (lobby_ != nullptr && lobby_->wait(c)) return true;
    ::shutdown(sock, SHUT_RDWR);
    return false;
}

void nodeServer::serve(std::unique_ptr<connection> c) {
    connectionStream stream(*c);
    while (c->Served < keep_alive_max_count_) {
        c->Budget = maxRequestBytes;
        c->Close = false;
        c->Wait = {};
        bool closed = false;
        activeConnection = c.get();
        const bool ok = process_request(stream, c->Served + 1 == keep_alive_max_count_, closed, nullptr);
        activeConnection = nullptr;
        c->SentAhead.clear();
        ++c->Served;
        if (!ok || closed || c->Close) break;
        if (c->Begin == c->End) {
            // Between requests a connection may idle for the keep-alive time, in the lobby,
            // without what a large request made its buffer.
            if (c->Buffer.capacity() > waitingHeadBytes) std::vector<char>(4096).swap(c->Buffer);
            c->Begin = c->End = 0;
            c->WaitDeadline = clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
            if (lobby_ != nullptr && lobby_->wait(c)) return;
            break;
        }
        c->ReadDeadline = clock::now() + RequestLimit;  // the next request came with this one
        // What is still to come of it is waited for in the lobby.
        std::copy(c->Buffer.begin() + static_cast<std::ptrdiff_t>(c->Begin),
                  c->Buffer.begin() + static_cast<std::ptrdiff_t>(c->End), c->Buffer.begin());
        c->End -= c->Begin;
        c->Begin = 0;
        if (!requestIn(*c, true)) {
            if (lobby_ != nullptr && lobby_->wait(c)) return;
            break;
        }
    }
    if (c->Close) {
        // A refused request may leave unread bytes behind; closing on them would reset the
        // connection and could destroy the reply before the client reads it. Read and drop
        // a little of what follows first, briefly.
        ::shutdown(c->Sock, SHUT_WR);
        c->ReadDeadline = clock::now() + lingerTime;
        c->Begin = c->End = 0;
        for (std::size_t dropped = 0; dropped < lingerBytes;) {
            c->Budget = 4096;
            char scrap[4096];
            const ssize_t n = readSome(*c, scrap, sizeof scrap);
            if (n <= 0) break;
            dropped += static_cast<std::size_t>(n);
        }
    }
    ::shutdown(c->Sock, SHUT_RDWR);
}

bool lobby::wait(std::unique_ptr<connection>& c) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        arrived_.push_back(std::move(c));
    }
    const char byte = 0;
    if (wake_[1] >= 0 && ::write(wake_[1], &byte, 1) < 0) {
        // A full pipe has woken the poller already.
    }
    return true;
}

void lobby::handOver(std::unique_ptr<connection> c) {
    connection* raw = c.release();  // the pool's tasks are copied, so they carry it bare
    pool_.enqueue([this, raw] { server_.serve(std::unique_ptr<connection>(raw)); });
}

void lobby::run() {
    std::vector<std::unique_ptr<connection>> waiting;
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (closed_ || server_.stopping()) break;
            for (auto& c : arrived_) waiting.push_back(std::move(c));
            arrived_.clear();
        }
        fds.assign(1, pollfd{wake_[0], POLLIN, 0});
        for (const auto& c : waiting) fds.push_back(pollfd{c->Sock, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), static_cast<int>(stopCheck.count())) < 0 && errno != EINTR) continue;
        if (fds[0].revents != 0) {
            char scrap[256];
            while (::read(wake_[0], scrap, sizeof scrap) > 0) {
            }
        }
        const auto now = clock::now();
        // fds[k + 1] belongs to waiting[k] as it was before this pass took any out.
        std::size_t kept = 0;
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            std::unique_ptr<connection>& c = waiting[k];
            const waitOutcome outcome = pollWaiting(*c, fds[k + 1].revents, now);
            if (outcome == waitOutcome::ready) {
                handOver(std::move(c));
            } else if (outcome == waitOutcome::drop) {
                ::shutdown(c->Sock, SHUT_RDWR);
                c.reset();
            } else {
                waiting[kept++] = std::move(c);
            }
        }
        waiting.resize(kept);
    }
    // Stopping: connections that wait for a request are closed at once.
    std::lock_guard lock(mu_);
    closed_ = true;
    arrived_.clear();
}

void lobby::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    if (poller_.joinable()) poller_.join();
    pool_.shutdown();
    server_.lobby_ = nullptr;
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

int bindServer(nodeServer& server, const std::string& host, int port) {
    server.ListenSocket = -1;
    if (port == 0) {
        port = server.bind_to_any_port(host);
    } else if (!server.bind_to_port(host, port)) {
        port = -1;
    }
    if (port <= 0) return -1;
    // The library listens with a backlog of 5: a burst of rigs connecting at once would
    // wait for their SYNs to be sent again.
    if (server.ListenSocket >= 0) ::listen(server.ListenSocket, listenBacklog);
    return port;
}

void setupServer(nodeServer& server, nodeState& node) {
    // Every rig thread may hold a keep-alive connection, and each connection holds a
    // server thread while it is open: keep plenty of them and let idle ones go soon.
    server.new_task_queue = [&server] { return new lobby(server); };
    server.RequestLimit = node.Config.RequestTimeout;
    server.set_keep_alive_timeout(2);
    server.set_payload_max_length(maxBodyBytes);
    // The library's default would let a second node listen on the same port and take half
    // the connections; SO_REUSEADDR alone only allows a quick restart.
    server.set_socket_options([&server](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        server.ListenSocket = sock;
    });

    server.set_pre_routing_handler(
        [&node](const httplib::Request& req, httplib::Response& res) { return screen(node, req, res); });
    server.Get("/getwork", [&node](const httplib::Request& req, httplib::Response& res) {
        send(res, getWork(node, req.get_param_value("worker"), req.get_param_value("addr"), clock::now()));
    });
    server.Post("/submitwork",
                [&node](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
                    if (auto body = readBody(node, req, res, read)) send(res, submitWork(node, *body, clock::now()));
                });
    server.Post("/heartbeat",
                [&node](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
                    if (auto body = readBody(node, req, res, read)) send(res, heartbeat(node, *body, clock::now()));
                });

    // Errors that no route answered (unreadable request, request line too long) still get
    // a JSON object; a reply already made is left as it is.
    server.set_error_handler([&node](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return;
        if (res.status == 413)
            node.Log(fmt::format("bad request: {} {}: body larger than {} bytes", req.method, quoteText(req.path),
                                 maxBodyBytes));
        send(res, reply{res.status, nlohmann::json{{"error", statusText(res.status)}}});
    });
    server.set_exception_handler(
        [&node](const httplib::Request& req, httplib::Response& res, const std::exception_ptr& ep) {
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
