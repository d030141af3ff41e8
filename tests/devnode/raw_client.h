// Clients that misbehave on purpose, over plain sockets to 127.0.0.1: connections that
// trickle a request one line at a time, bodies pushed by hand. Every socket is closed when
// its owner goes away.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace devnodetest {

struct rawSocket {
    int Fd = -1;
    rawSocket() = default;
    rawSocket(rawSocket&& o) noexcept : Fd(o.Fd) { o.Fd = -1; }
    rawSocket(const rawSocket&) = delete;
    rawSocket& operator=(const rawSocket&) = delete;
    ~rawSocket() {
        if (Fd >= 0) ::close(Fd);
    }
};

// A connection to 127.0.0.1:port whose sends give up after a minute; Fd is -1 on failure.
inline rawSocket connectTo(int port) {
    rawSocket s;
    s.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.Fd < 0) return s;
    timeval limit{60, 0};
    ::setsockopt(s.Fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s.Fd);
        s.Fd = -1;
    }
    return s;
}

// False once the peer is gone (or the send timed out).
inline bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads what the peer sends for up to `wait`; true when the peer has closed the connection
// (end of stream or a reset). What arrived is appended to `got`.
inline bool peerClosed(int fd, std::chrono::milliseconds wait, std::string* got = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char buf[4096];
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return true;
        if (got != nullptr) got->append(buf, static_cast<std::size_t>(r));
    }
}

// The status of each whole reply at the start of `text`, in order: the node's replies carry
// a Content-Length, interim ones (100 Continue) no body.
inline std::vector<int> replyStatuses(std::string_view text) {
    std::vector<int> out;
    while (text.starts_with("HTTP/1.1 ")) {
        const std::size_t end = text.find("\r\n\r\n");
        if (end == std::string_view::npos) break;
        const std::string head(text.substr(0, end + 2));
        std::size_t length = 0;
        if (const std::size_t at = head.find("\r\nContent-Length: "); at != std::string::npos)
            length = std::strtoul(head.c_str() + at + 18, nullptr, 10);
        if (text.size() < end + 4 + length) break;
        out.push_back(std::atoi(head.c_str() + 9));
        text.remove_prefix(end + 4 + length);
    }
    return out;
}

// Reads until `count` whole replies have come, the peer has closed the connection or
// `wait` is over; what arrived is appended to `got`.
inline void readReplies(int fd, std::size_t count, std::chrono::milliseconds wait, std::string& got) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (replyStatuses(got).size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        char buf[4096];
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        got.append(buf, static_cast<std::size_t>(r));
    }
}

// Connections that each start a getwork request and then send one more header line every
// `period`, never finishing it, until the trickle is destroyed.
struct trickle {
    std::vector<rawSocket> Sockets;
    std::atomic<int> Open{0};  // connections the server has not closed yet
    std::jthread Sender;

    trickle(int port, int count, std::chrono::milliseconds period) {
        for (int i = 0; i < count; ++i) {
            rawSocket s = connectTo(port);
            if (s.Fd < 0 || !sendAll(s.Fd, "GET /getwork?addr=qel1slow HTTP/1.1\r\nHost: 127.0.0.1\r\n")) continue;
            Sockets.push_back(std::move(s));
        }
        Open = static_cast<int>(Sockets.size());
        Sender = std::jthread([this, period](std::stop_token stop) {
            std::vector<bool> open(Sockets.size(), true);
            std::mutex mu;
            std::condition_variable_any cv;
            while (!stop.stop_requested()) {
                {
                    std::unique_lock lock(mu);
                    cv.wait_for(lock, stop, period, [] { return false; });
                }
                for (std::size_t i = 0; i < Sockets.size(); ++i) {
                    if (open[i] && (!sendAll(Sockets[i].Fd, "X-Slow: 1\r\n") || peerClosed(Sockets[i].Fd, {}))) {
                        open[i] = false;
                        --Open;
                    }
                }
            }
        });
    }
};

}  // namespace devnodetest
