#include "miner/logger.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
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
        } else if (cp < 0xA0) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
            i += len;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace qel
