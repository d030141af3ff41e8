// Test helpers for the miner client: a cpp-httplib server on 127.0.0.1 with an ephemeral
// port, served on a thread of its own, and a capture of the process log.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "miner/logger.h"

namespace qeltest {

// Routes are added to `http` before start(); the server stops in the destructor. Handlers
// that stall should wait with pause(), which gives up as soon as the server is stopping.
struct testServer {
    httplib::Server Http;
    int Port = -1;
    std::atomic<bool> Stopping{false};
    std::thread Thread;

    testServer() {
        // A connection held open by a client's connection cache must not hold up stop().
        Http.set_keep_alive_timeout(1);
    }
    testServer(const testServer&) = delete;
    testServer& operator=(const testServer&) = delete;

    void start() {
        Port = Http.bind_to_any_port("127.0.0.1");
        Thread = std::thread([this] { Http.listen_after_bind(); });
        while (!Http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(Port); }

    // Sleeps for up to `ms` milliseconds; false when the server began to stop meanwhile.
    bool pause(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (Stopping.load()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return !Stopping.load();
    }

    ~testServer() {
        Stopping.store(true);
        Http.stop();
        if (Thread.joinable()) Thread.join();
    }
};

// Points the logger at an in-memory file for the life of the object. lines() gives the
// messages logged so far, without their date and time prefix and line end.
struct logCapture {
    int Fd = ::memfd_create("log", 0);

    logCapture() { qel::setLogOutput(Fd); }
    logCapture(const logCapture&) = delete;
    logCapture& operator=(const logCapture&) = delete;
    ~logCapture() {
        qel::setLogOutput(2);
        ::close(Fd);
    }

    std::string text() const {
        std::string all;
        char buf[4096];
        off_t at = 0;
        for (;;) {
            const ssize_t n = ::pread(Fd, buf, sizeof buf, at);
            if (n <= 0) break;
            all.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return all;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const std::string all = text();
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(start, end - start);
            // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
            out.push_back(line.size() >= 20 ? line.substr(20) : line);
            start = end + 1;
        }
        return out;
    }
};

// A port on 127.0.0.1 on which nothing listens: bound to learn a free port, then released.
inline int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

}  // namespace qeltest
