// Child processes for the tests that run the built programs: standard output and error
// are read through pipes, and a child is killed and reaped when its handle goes away
// (and killed by the kernel if the test program itself dies), so no test leaves one behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace devnodetest {

struct child {
    pid_t Pid = -1;
    int Out = -1;  // read end of the child's standard output
    int Err = -1;  // read end of the child's standard error
    std::string OutText, ErrText;
    std::optional<int> Status;  // exit status once reaped (128 + signal when killed)

    child() = default;
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    ~child() {
        if (Pid > 0 && !Status) {
            ::kill(Pid, SIGKILL);
            int st = 0;
            ::waitpid(Pid, &st, 0);
        }
        if (Out >= 0) ::close(Out);
        if (Err >= 0) ::close(Err);
    }
};

inline bool start(child& c, const std::vector<std::string>& argv) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return false;
    }
    c.Pid = pid;
    c.Out = out[0];
    c.Err = err[0];
    return true;
}

// Reads whatever the children write until the deadline, or until stop() returns true
// after new output arrived, or until every pipe is closed.
template <typename Stop>
void pump(std::vector<child*> children, std::chrono::steady_clock::time_point deadline, Stop stop) {
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::string*> sinks;
        for (child* c : children) {
            if (c->Out >= 0) {
                fds.push_back({c->Out, POLLIN, 0});
                sinks.push_back(&c->OutText);
            }
            if (c->Err >= 0) {
                fds.push_back({c->Err, POLLIN, 0});
                sinks.push_back(&c->ErrText);
            }
        }
        if (fds.empty()) return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            char buf[65536];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            for (child* c : children) {  // end of file: stop watching this pipe
                if (c->Out == fds[i].fd) {
                    ::close(c->Out);
                    c->Out = -1;
                }
                if (c->Err == fds[i].fd) {
                    ::close(c->Err);
                    c->Err = -1;
                }
            }
        }
        if (stop()) return;
    }
}

// Sends a signal and waits up to `limit` for the child to end; false when it did not.
inline bool stop(child& c, int sig, std::chrono::milliseconds limit) {
    if (c.Pid <= 0 || c.Status) return true;
    ::kill(c.Pid, sig);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(c.Pid, &st, WNOHANG);
        if (r == c.Pid) {
            c.Status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Collect what it wrote last (the pipes close unless a grandchild holds them).
            pump({&c}, std::chrono::steady_clock::now() + std::chrono::seconds(30), [] { return false; });
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pump({&c}, std::chrono::steady_clock::now() + std::chrono::milliseconds(20), [] { return false; });
    }
}

// Runs a program to its end (at most `limit`) and returns it with its output and status.
inline void run(child& c, const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    if (!start(c, argv)) return;
    pump({&c}, std::chrono::steady_clock::now() + limit, [] { return false; });
    int st = 0;
    const int flags = c.Out < 0 && c.Err < 0 ? 0 : WNOHANG;  // outputs closed: it is ending
    if (::waitpid(c.Pid, &st, flags) == c.Pid) c.Status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

inline const std::string devnodeBinary = TOV_BINARY_DIR "/tools/qel-devnode/qel-devnode";
inline const std::string minerBinary = TOV_BINARY_DIR "/miner/tov-qel-engine";

// Starts the node and waits for the line with the URL it listens on; "" when none came.
inline std::string startNode(child& node, std::vector<std::string> args) {
    args.insert(args.begin(), devnodeBinary);
    if (!start(node, args)) return "";
    std::smatch m;
    const std::regex url(R"(listening on (http://127\.0\.0\.1:\d+))");
    std::string found;
    pump({&node}, std::chrono::steady_clock::now() + std::chrono::seconds(60), [&] {
        if (std::regex_search(node.OutText, m, url)) found = m[1];
        return !found.empty();
    });
    return found;
}

}  // namespace devnodetest
