#include "miner/logger.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/uio.h>
#include <unistd.h>

namespace qel {

namespace {

std::atomic<int> logFd{2};
std::mutex writeMu;  // keeps each line whole even when a write is split by the kernel
std::once_flag tzOnce;

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failed log write
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void setLogOutput(int fd) { logFd.store(fd); }

void logLine(std::string_view message) {
    std::call_once(tzOnce, [] { ::tzset(); });
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);

    std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    line.append(message);
    if (line.back() != '\n') line.push_back('\n');

    std::lock_guard lock(writeMu);
    writeAll(logFd.load(), line.data(), line.size());
}

void logParts(std::initializer_list<std::string_view> parts) noexcept {
    // The prefix is made on the stack; the pieces go out with one writev where the kernel
    // takes them whole, which it does for anything the size of a log line.
    char prefix[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    int n = 0;
    if (::localtime_r(&now, &local) != nullptr) {
        n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    }
    constexpr std::size_t maxParts = 14;
    iovec iov[maxParts + 2];
    std::size_t count = 0;
    if (n > 0 && static_cast<std::size_t>(n) < sizeof prefix) iov[count++] = {prefix, static_cast<std::size_t>(n)};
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
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        out += fmt::format("\\x{:02x}", c);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        // A valid UTF-8 sequence is kept, except the C1 control characters U+0080..U+009F;
        // a byte that does not start a valid sequence is escaped on its own.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        char32_t cp = len == 4 ? (c & 0x07) : len == 3 ? (c & 0x0F) : (c & 0x1F);
        bool ok = len != 0 && c <= 0xF4 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = (p[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (ok) {
            ok = !(len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) &&
                 !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
        }
        if (!ok) {
            out += fmt::format("\\x{:02x}", c);
            ++i;
        } else if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
                   (cp >= 0x2066 && cp <= 0x2069)) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
            i += len;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

namespace {

// Length of the character at the start of p[0..n): a valid UTF-8 sequence, else one byte.
std::size_t charLength(const unsigned char* p, std::size_t n) {
    const unsigned char c = p[0];
    const std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len <= 1 || c > 0xF4 || len > n) return 1;
    char32_t cp = len == 4 ? (c & 0x07) : len == 3 ? (c & 0x0F) : (c & 0x1F);
    for (std::size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 1;
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        return 1;
    }
    return len;
}

}  // namespace

std::string nodeText(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t at = 0;
    for (std::size_t chars = 0; at < text.size() && chars < maxNodeTextChars; ++chars) {
        at += charLength(p + at, text.size() - at);
    }
    if (at == text.size()) return escapeControl(text);
    std::string out = escapeControl(text.substr(0, at));
    out += fmt::format(" [... {} more bytes]", text.size() - at);
    return out;
}

}  // namespace qel
