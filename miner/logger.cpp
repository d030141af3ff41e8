#include "miner/logger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <sys/uio.h>
#include <unistd.h>

#include "common/stamp.h"
#include "common/utf8.h"
#include "common/write.h"

namespace qel {

namespace {

std::atomic<int> logFd{2};
std::mutex writeMu;  // keeps each line whole even when a write is split by the kernel
std::once_flag tzOnce;

}  // namespace

void setLogOutput(int fd) { logFd.store(fd); }

void logLine(std::string_view message) {
    std::call_once(tzOnce, [] { ::tzset(); });
    logStampBuffer buf;
    const std::string_view stamp = logStamp(std::time(nullptr), buf);
    std::string line;
    line.reserve(stamp.size() + 1 + message.size() + 1);
    if (!stamp.empty()) {
        line.append(stamp);
        line.push_back(' ');
    }
    line.append(message);
    if (line.back() != '\n') line.push_back('\n');

    std::lock_guard lock(writeMu);
    writeAll(logFd.load(), line);
}

void logParts(std::initializer_list<std::string_view> parts) noexcept {
    // The prefix is made on the stack; the pieces go out with one writev where the kernel
    // takes them whole, which it does for anything the size of a log line.
    logStampBuffer prefix;
    const std::string_view stamp = logStamp(std::time(nullptr), prefix);
    constexpr std::size_t maxParts = 14;
    iovec iov[maxParts + 2];
    std::size_t count = 0;
    if (!stamp.empty()) {
        prefix[stamp.size()] = ' ';  // the stamp always leaves room behind it
        iov[count++] = {prefix.data(), stamp.size() + 1};
    }
    bool endsLine = false;
    for (const std::string_view part : parts) {
        if (count == maxParts + 1) break;
        if (part.empty()) continue;
        iov[count++] = {const_cast<char*>(part.data()), part.size()};
        endsLine = part.back() == '\n';
    }
    static const char lineEnd = '\n';
    if (!endsLine) iov[count++] = {const_cast<char*>(&lineEnd), 1};

    // Locking can only fail on a broken mutex; the line then goes out unguarded.
    bool locked = false;
    try {
        writeMu.lock();
        locked = true;
    } catch (...) {
    }
    const int fd = logFd.load();
    iovec* at = iov;
    while (count > 0) {
        ssize_t w = ::writev(fd, at, static_cast<int>(count));
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A short write: go on from where it stopped.
        while (count > 0 && static_cast<std::size_t>(w) >= at->iov_len) {
            w -= static_cast<ssize_t>(at->iov_len);
            ++at;
            --count;
        }
        if (count > 0) {
            at->iov_base = static_cast<char*>(at->iov_base) + w;
            at->iov_len -= static_cast<std::size_t>(w);
        }
    }
    if (locked) writeMu.unlock();
}

std::string escapeControl(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // A valid UTF-8 sequence is kept, except the characters that disguise a line (control
    // characters, separators and bidirectional controls); a byte that does not start a
    // valid sequence is escaped on its own.
    walkUtf8(
        text,
        [&](char32_t cp, std::string_view bytes) {
            switch (cp) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (cp < 0x20 || cp == 0x7f) {
                        out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
                    } else if (disguisesText(cp)) {
                        out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
                    } else {
                        out.append(bytes);
                    }
            }
        },
        [&](unsigned char byte) { out += fmt::format("\\x{:02x}", byte); });
    return out;
}

std::string nodeText(std::string_view text) {
    std::size_t at = 0;
    for (std::size_t chars = 0; at < text.size() && chars < maxNodeTextChars; ++chars) {
        at += std::max<std::size_t>(decodeUtf8(text.substr(at)).Len, 1);  // a stray byte counts as one
    }
    if (at == text.size()) return escapeControl(text);
    std::string out = escapeControl(text.substr(0, at));
    out += fmt::format(" [... {} more bytes]", text.size() - at);
    return out;
}

}  // namespace qel
