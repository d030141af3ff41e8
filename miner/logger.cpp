#include "miner/logger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits.h>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include "common/stamp.h"

namespace qel {

namespace {

std::atomic<int> logFd{2};
std::once_flag tzOnce;

// The pieces of one line, as logLine and logParts hand them on: the prefix, at most
// maxParts parts of the message and a line end.
constexpr std::size_t maxParts = 14;
struct linePieces {
    iovec Iov[maxParts + 2];
    std::size_t Count = 0;
    std::size_t Bytes = 0;

    void add(const char* data, std::size_t size) noexcept {
        Iov[Count++] = {const_cast<char*>(data), size};
        Bytes += size;
    }
};

// The queue of lines that wait for the writer thread: their bytes, whole lines one behind
// the other, in a ring. Everything in it is guarded by `mu`, which no one holds while the
// writer writes. Before the writer runs, `mu` keeps each line whole around its own write
// instead.
struct logQueue {
    std::mutex Mu;
    std::condition_variable Wake;     // to the writer: a line came, or stopLogWriter asks it to end
    std::condition_variable Written;  // from the writer: bytes were written, or it ended
    bool Running = false;             // the writer thread takes the lines
    bool Stopping = false;            // it is to end once the queue is empty
    std::size_t Head = 0;             // where the first byte not yet written is
    std::size_t Used = 0;             // bytes queued, those being written included
    std::uint64_t QueuedBytes = 0;    // bytes ever queued
    std::uint64_t WrittenBytes = 0;   // bytes ever written, or given up on
    std::uint64_t Dropped = 0;        // lines dropped since the last line that said so
    char Ring[logQueueBytes];
};

// Made in place and never destroyed: a thread may log, and the writer may wait for lines,
// while the process exits.
logQueue& queue() noexcept {
    alignas(logQueue) static unsigned char storage[sizeof(logQueue)];
    static logQueue* const q = new (storage) logQueue;
    return *q;
}

// Writes the pieces out, going on after short and interrupted writes; gives up silently on
// any other failure (there is nowhere left to report it). Writes of up to PIPE_BUF bytes
// reach a pipe whole even when another program writes to it as well.
void writePieces(int fd, iovec* at, std::size_t count) noexcept {
    while (count > 0) {
        ssize_t w = ::writev(fd, at, static_cast<int>(count));
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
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
}

// Copies `size` bytes behind the queued ones; the caller saw that they fit.
void put(logQueue& q, const char* data, std::size_t size) noexcept {
    std::size_t at = (q.Head + q.Used) % logQueueBytes;
    q.Used += size;
    q.QueuedBytes += size;
    while (size > 0) {
        const std::size_t run = std::min(size, logQueueBytes - at);
        std::memcpy(q.Ring + at, data, run);
        data += run;
        size -= run;
        at = 0;
    }
}

// The line that says how many lines were dropped, stamped now.
struct dropNoteBuffer {
    logStampBuffer Stamp;
    char Text[160];
};
std::string_view dropNote(std::uint64_t dropped, dropNoteBuffer& buf) noexcept {
    const std::string_view stamp = logStamp(std::time(nullptr), buf.Stamp);
    char* out = buf.Text;
    char* const end = buf.Text + sizeof buf.Text;
    const auto append = [&](std::string_view s) { out = std::copy(s.begin(), s.end(), out); };
    append(stamp);
    append(stamp.empty() ? "log: " : " log: ");
    out = std::to_chars(out, end, dropped).ptr;
    append(" lines dropped while the output was not being read\n");
    return {buf.Text, static_cast<std::size_t>(out - buf.Text)};
}

// Queues the line, with `mu` held, behind the line that says how many were dropped before
// it when some were; drops it (and counts it) when the two do not fit.
void queueLine(logQueue& q, const linePieces& line) noexcept {
    dropNoteBuffer noteBuf;
    const std::string_view note = q.Dropped > 0 ? dropNote(q.Dropped, noteBuf) : std::string_view();
    if (logQueueBytes - q.Used < note.size() + line.Bytes) {
        ++q.Dropped;
        return;
    }
    if (!note.empty()) {
        put(q, note.data(), note.size());
        q.Dropped = 0;
    }
    for (std::size_t i = 0; i < line.Count; ++i)
        put(q, static_cast<const char*>(line.Iov[i].iov_base), line.Iov[i].iov_len);
}

// The line goes into the queue when the writer runs, or else out at once.
void emit(linePieces& line) noexcept {
    logQueue& q = queue();
    // Locking can only fail on a broken mutex; the line then goes out unguarded.
    std::unique_lock<std::mutex> lock;
    try {
        lock = std::unique_lock(q.Mu);
    } catch (...) {
    }
    if (lock.owns_lock() && q.Running) {
        queueLine(q, line);
        lock.unlock();
        q.Wake.notify_one();
        return;
    }
    writePieces(logFd.load(), line.Iov, line.Count);
}

// How many bytes from the head the next write takes: all that is queued when it is no more
// than PIPE_BUF, else the whole lines within the first PIPE_BUF bytes (a longer line alone).
std::size_t nextWrite(const logQueue& q) noexcept {
    if (q.Used <= PIPE_BUF) return q.Used;
    const auto byteAt = [&](std::size_t i) { return q.Ring[(q.Head + i) % logQueueBytes]; };
    for (std::size_t n = PIPE_BUF; n > 0; --n)
        if (byteAt(n - 1) == '\n') return n;
    for (std::size_t n = PIPE_BUF + 1; n < q.Used; ++n)
        if (byteAt(n - 1) == '\n') return n;
    return q.Used;
}

// The writer thread: writes the queue out, without holding `mu` while it writes.
void writeQueue() noexcept {
    logQueue& q = queue();
    try {
        ::pthread_setname_np(::pthread_self(), "qel-log");
        std::unique_lock lock(q.Mu);
        for (;;) {
            q.Wake.wait(lock, [&] { return q.Used > 0 || q.Dropped > 0 || q.Stopping; });
            // The queue is empty after lines were dropped: the output takes lines again,
            // and the first says how many were lost.
            if (q.Used == 0 && q.Dropped > 0) {
                dropNoteBuffer noteBuf;
                const std::string_view note = dropNote(q.Dropped, noteBuf);
                put(q, note.data(), note.size());
                q.Dropped = 0;
            }
            if (q.Used == 0) break;  // stopping, with nothing left
            const std::size_t n = nextWrite(q);
            // The bytes stay where they are until written: lines are only ever put behind them.
            iovec iov[2];
            const std::size_t first = std::min(n, logQueueBytes - q.Head);
            iov[0] = {q.Ring + q.Head, first};
            iov[1] = {q.Ring, n - first};
            const int fd = logFd.load();
            lock.unlock();
            writePieces(fd, iov, n > first ? 2 : 1);
            lock.lock();
            q.Head = (q.Head + n) % logQueueBytes;
            q.Used -= n;
            q.WrittenBytes += n;
            q.Written.notify_all();
        }
        q.Running = false;
        q.Stopping = false;
        q.Written.notify_all();
    } catch (...) {
        // Only locking a broken mutex throws; the lines still queued are lost.
    }
}

// The writer's stack: it calls no deeper than the clock and writev, where the system's
// default would reserve 8 MiB of address space.
constexpr std::size_t writerStackBytes = std::size_t{128} << 10;

void* runWriter(void*) {
    writeQueue();
    return nullptr;
}

// Starts the writer on a detached thread of writerStackBytes; false when the system
// refuses the thread.
bool startWriterThread() noexcept {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    const std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> attrGuard(&attr, ::pthread_attr_destroy);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attr, writerStackBytes);  // refused below the system's least: the default stays
    pthread_t thread;
    return ::pthread_create(&thread, &attr, runWriter, nullptr) == 0;
}

}  // namespace

void setLogOutput(int fd) { logFd.store(fd); }

bool startLogWriter() noexcept {
    logQueue& q = queue();
    try {
        // Held until the thread runs, so that there is never more than one.
        std::lock_guard lock(q.Mu);
        if (q.Running) return true;
        // The thread inherits the mask: with every signal blocked it never takes one that
        // another thread waits for.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        q.Running = startWriterThread();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return q.Running;
    } catch (...) {
        return false;
    }
}

bool flushLog(std::chrono::milliseconds limit) noexcept {
    logQueue& q = queue();
    try {
        std::unique_lock lock(q.Mu);
        const std::uint64_t target = q.QueuedBytes;
        return q.Written.wait_for(lock, limit, [&] { return !q.Running || q.WrittenBytes >= target; });
    } catch (...) {
        return false;
    }
}

void stopLogWriter() noexcept {
    logQueue& q = queue();
    try {
        std::unique_lock lock(q.Mu);
        if (!q.Running) return;
        q.Stopping = true;
        q.Wake.notify_one();
        q.Written.wait(lock, [&] { return !q.Running; });
    } catch (...) {
    }
}

void logLine(std::string_view message) {
    std::call_once(tzOnce, [] { ::tzset(); });
    logStampBuffer prefix;
    const std::string_view stamp = logStamp(std::time(nullptr), prefix);
    linePieces line;
    if (!stamp.empty()) {
        prefix[stamp.size()] = ' ';  // the stamp always leaves room behind it
        line.add(prefix.data(), stamp.size() + 1);
    }
    if (!message.empty()) line.add(message.data(), message.size());
    static const char lineEnd = '\n';
    if (message.empty() || message.back() != '\n') line.add(&lineEnd, 1);
    emit(line);
}

void logParts(std::initializer_list<std::string_view> parts) noexcept {
    // The prefix is made on the stack; the pieces go out with one writev, or are copied
    // into the queue, without an allocation either way.
    logStampBuffer prefix;
    const std::string_view stamp = logStamp(std::time(nullptr), prefix);
    linePieces line;
    if (!stamp.empty()) {
        prefix[stamp.size()] = ' ';
        line.add(prefix.data(), stamp.size() + 1);
    }
    bool endsLine = false;
    std::size_t taken = 0;
    for (const std::string_view part : parts) {
        if (taken == maxParts) break;
        if (part.empty()) continue;
        line.add(part.data(), part.size());
        ++taken;
        endsLine = part.back() == '\n';
    }
    static const char lineEnd = '\n';
    if (!endsLine) line.add(&lineEnd, 1);
    emit(line);
}

}  // namespace qel
