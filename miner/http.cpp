#include "miner/http.h"
#include "miner/http_testing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "common/shown.h"
#include "common/url.h"
#include "miner/json.h"
#include "miner/logger.h"

namespace qel {

namespace {

constexpr long defaultLimitMs = 15000;
// Requests per exchange: the first one and up to 9 redirects.
constexpr long maxRedirects = 9;
// After the reply's value is complete, a connection that neither ends the body nor sends
// more is given up after this long.
constexpr auto lingerAfterValue = std::chrono::milliseconds(200);

// The settings of the process's one HTTP client, which every exchange reads.
struct clientSettings {
    std::atomic<long> limitMs{defaultLimitMs};  // per exchange
    // Certificate authorities (PEM) trusted instead of the system's, for tests
    // (http_testing.h); empty in the program.
    std::mutex caMu;
    std::string testCAs;
    // TOV_QEL_CA_FILE and TOV_QEL_PINNED_KEY as start-up took them, empty when not set.
    // Written before any other thread starts, read-only afterwards.
    std::string caFile;
    std::string pinnedKey;
};
clientSettings client;

// One easy handle per thread, reused from exchange to exchange so that its connection
// cache can keep the connection to the node alive.
struct easyHandle {
    CURL* handle = curl_easy_init();
    easyHandle() = default;
    easyHandle(const easyHandle&) = delete;
    easyHandle& operator=(const easyHandle&) = delete;
    ~easyHandle() {
        if (handle != nullptr) curl_easy_cleanup(handle);
    }
};

CURL* threadHandle() {
    thread_local easyHandle easy;
    return easy.handle;
}

struct slistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using headerList = std::unique_ptr<curl_slist, slistDeleter>;

// Tells, byte by byte, when the one JSON value at the start of a reply body is complete,
// so that nothing after it has to be waited for. It does not validate; the decoder does.
struct valueScanner {
    enum class phase { lead, object, null, done };
    phase at = phase::lead;
    int depth = 0;
    bool inString = false;
    bool escape = false;
    int literalPos = 0;

    // Takes the next byte; true when the value is complete with it.
    bool feed(char c) {
        switch (at) {
            case phase::lead:
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
                if (c == '{') {
                    at = phase::object;
                    depth = 1;
                } else if (c == 'n') {
                    at = phase::null;
                    literalPos = 1;
                } else {
                    // Any other value is no object: its decoding fails whatever follows.
                    at = phase::done;
                }
                break;
            case phase::object:
                if (inString) {
                    if (escape) {
                        escape = false;
                    } else if (c == '\\') {
                        escape = true;
                    } else if (c == '"') {
                        inString = false;
                    }
                } else if (c == '"') {
                    inString = true;
                } else if (c == '{' || c == '[') {
                    if (++depth > maxJSONDepth) at = phase::done;  // too deep: fails anyway
                } else if (c == '}' || c == ']') {
                    if (--depth == 0) at = phase::done;
                }
                break;
            case phase::null:
                // The literal null ends with the byte after it (or the end of the body).
                if (literalPos == 4 || c != "null"[literalPos]) {
                    at = phase::done;
                } else {
                    ++literalPos;
                }
                break;
            case phase::done: break;
        }
        return at == phase::done;
    }
};

// What one request collects through curl's callbacks.
struct exchangeState {
    bool readReply = true;
    // True: redirects are not left to libcurl; a redirect ends the request with its
    // headers, and the caller decides whether to follow it.
    bool ownRedirects = false;
    // Header tracking: the status line and Location of the response being received.
    long status = 0;
    bool location = false;
    std::string locationValue;
    bool finalHeaders = false;  // the headers of the reply itself (not a redirect) are in
    bool stoppedAfterHeaders = false;
    bool redirect = false;     // ownRedirects: the response was a redirect to locationValue
    bool outOfMemory = false;  // a callback could not keep what it was given
    // Body.
    std::string body;
    std::size_t received = 0;  // body bytes handed over, kept or not
    valueScanner scanner;
    bool valueDone = false;
    std::chrono::steady_clock::time_point doneAt;
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
        if (a != prefix[i]) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

size_t onHeaderLine(exchangeState& x, char* data, size_t n) {
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new response: a redirect hop, an interim 1xx, or the reply itself.
        x.status = 0;
        x.location = false;
        x.locationValue.clear();
        x.finalHeaders = false;
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
                x.status = x.status * 10 + (line[i] - '0');
            }
        }
    } else if (trim(line).empty()) {
        // End of one response's headers. libcurl follows any 3xx that names a Location.
        const bool redirect = x.status >= 300 && x.status < 400 && x.location;
        if (redirect && x.ownRedirects) {
            x.redirect = true;
            return 0;  // the body of a redirect is of no use: end the request here
        }
        if (x.status >= 200 && !redirect && !x.finalHeaders) {
            x.finalHeaders = true;
            if (!x.readReply) {
                x.stoppedAfterHeaders = true;
                return 0;  // the reply is not wanted: end the exchange here
            }
        }
    } else if (startsWithNoCase(line, "location:")) {
        const std::string_view value = trim(line.substr(9));
        if (!value.empty() && !x.location) {
            x.location = true;
            if (x.ownRedirects) x.locationValue.assign(value);
        }
    }
    return n;
}

// libcurl's callbacks are called from C: nothing may be thrown through them. A failure
// to keep what arrived ends the request.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<exchangeState*>(user);
    try {
        return onHeaderLine(x, data, size * count);
    } catch (...) {
        x.outOfMemory = true;
        return 0;
    }
}

size_t onBodyPiece(exchangeState& x, char* data, size_t n) {
    x.received += n;
    if (x.valueDone) return 0;  // more after the value: stop reading
    for (size_t i = 0; i < n; ++i) {
        if (x.body.size() >= maxReplyBytes) return 0;  // over the limit: stop, undecodable
        x.body.push_back(data[i]);
        if (x.scanner.feed(data[i])) {
            x.valueDone = true;
            x.doneAt = std::chrono::steady_clock::now();
            return n;  // the rest of this piece is not needed, but the body may end normally
        }
    }
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<exchangeState*>(user);
    try {
        return onBodyPiece(x, data, size * count);
    } catch (...) {
        x.outOfMemory = true;
        return 0;
    }
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& x = *static_cast<exchangeState*>(user);
    // The value is in and the body neither ends nor goes on: do not wait for it.
    if (x.valueDone && std::chrono::steady_clock::now() - x.doneAt >= lingerAfterValue) return 1;
    return 0;
}

httpReply failedExchange(std::string_view method, const std::string& url, std::string_view reason) {
    httpReply r;
    r.error = failure{escapeControl(
        fmt::format("{} \"{}\": {}", method, redactedURL(url), withoutPassword(std::string(reason), url)))};
    return r;
}

bool descriptorShortage(long osError) { return osError == EMFILE || osError == ENFILE; }

// The outcome of one request, before it is judged as a reply.
struct requestOutcome {
    CURLcode rc = CURLE_OK;
    std::string error;  // libcurl's reason when rc is not CURLE_OK
    long code = 0;      // libcurl's idea of the status code
    exchangeState x;
};

// The settings of a request that do not depend on what it sends: the URL as given, the
// time limit, http and https only, whether libcurl follows redirects, and where it
// writes the reason of a failure.
void setTransfer(CURL* h, const std::string& url, long limit, bool ownRedirects, char* errbuf) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the node's URL is sent as given: no dot-segment removal
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limit);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, ownRedirects ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, maxRedirects);
}

// Verification of the server on https: its certificate and host name, against the
// authorities of the tests or of TOV_QEL_CA_FILE when given, and its key against
// TOV_QEL_PINNED_KEY when given.
void setTrust(CURL* h) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    {
        std::lock_guard lock(client.caMu);
        if (!client.testCAs.empty()) {
            curl_blob pem{client.testCAs.data(), client.testCAs.size(), CURL_BLOB_COPY};
            curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &pem);
        }
    }
    if (!client.caFile.empty()) {
        // The file's authorities in place of the system's: its bundle and its directory.
        curl_easy_setopt(h, CURLOPT_CAINFO, client.caFile.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (!client.pinnedKey.empty()) curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, client.pinnedKey.c_str());
}

// The callbacks that take the reply (its headers, its decoded body, the progress of the
// transfer) into `x`.
void setCallbacks(CURL* h, exchangeState& x) {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
}

// The body of a POST and its one header, in `headers`, which must outlive the request;
// false when the header list cannot be made.
bool setPostBody(CURL* h, std::string_view body, headerList& headers) {
    // The content type and nothing else: "Expect:" keeps libcurl from adding
    // "Expect: 100-continue".
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    if (!headers || curl_slist_append(headers.get(), "Expect:") == nullptr) return false;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    return true;
}

// The reason of a request that failed with `rc`: libcurl's, unless a callback ran out of
// memory or the process is out of file descriptors. `performErrno` is errno as the
// request left it.
std::string failureReason(CURL* h, CURLcode rc, const exchangeState& x, const char* errbuf, int performErrno) {
    std::string reason = x.outOfMemory ? "out of memory" : errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    // No descriptor for a socket: libcurl says that it could not connect, or, when its
    // own socket pair cannot be made, that it is out of memory. The line names the cause.
    long osError = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osError);
    const bool setUp = rc == CURLE_OUT_OF_MEMORY || rc == CURLE_FAILED_INIT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                       rc == CURLE_COULDNT_RESOLVE_PROXY;
    // libcurl notes no OS errno when the socket itself cannot be made: errno tells.
    const bool noSocket = osError == 0 && (setUp || rc == CURLE_COULDNT_CONNECT) && !x.outOfMemory &&
                          descriptorShortage(performErrno);
    if (descriptorShortage(osError) || noSocket) {
        return rc == CURLE_COULDNT_CONNECT ? fmt::format("out of file descriptors ({})", reason)
                                           : std::string("out of file descriptors");
    }
    return reason;
}

// One request to url, under `limit`. With ownRedirects, a redirect is not followed but
// reported in x.redirect and x.locationValue.
void request(CURL* h, const std::string& url, const std::string_view* postBody, postOptions options, long limit,
             bool ownRedirects, requestOutcome& out) {
    curl_easy_reset(h);  // keeps the handle's live connections
    char errbuf[CURL_ERROR_SIZE] = {0};
    exchangeState& x = out.x;
    x.readReply = options.readReply;
    x.ownRedirects = ownRedirects;
    setTransfer(h, url, limit, ownRedirects, errbuf);
    setTrust(h);
    setCallbacks(h, x);
    headerList headers;
    if (postBody != nullptr && !setPostBody(h, *postBody, headers)) {
        out.rc = CURLE_OUT_OF_MEMORY;
        out.error = "out of memory";
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        return;
    }
    if (options.freshConnection) {
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }

    errno = 0;
    out.rc = curl_easy_perform(h);
    const int performErrno = errno;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);  // errbuf goes out of scope
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);   // and so does the header list
    if (out.rc != CURLE_OK) out.error = failureReason(h, out.rc, x, errbuf, performErrno);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.code);
}

// The absolute URL that `location` names, seen from `base`; empty when it names none.
std::string resolveLocation(const std::string& base, const std::string& location) {
    struct urlDeleter {
        void operator()(CURLU* u) const { curl_url_cleanup(u); }
    };
    std::unique_ptr<CURLU, urlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, location.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
        return {};
    }
    char* full = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || full == nullptr) return {};
    std::string out(full);
    curl_free(full);
    return out;
}

// Where a redirect that a POST received leads, or why it is not followed.
struct redirectStep {
    std::string target;    // the absolute URL it names
    std::string resource;  // that URL normalised, as `tried` holds the URLs already tried
    std::optional<std::string> refusal;
};

// Judges the redirect that the request to `at` received (the `requests`-th of the
// exchange), given the resources the body was already sent to.
redirectStep judgeRedirect(const exchangeState& x, const std::string& at, const std::vector<std::string>& tried,
                           long requests) {
    redirectStep step;
    const long code = x.status;
    step.target = resolveLocation(at, x.locationValue);
    if (step.target.empty()) {
        step.refusal =
            fmt::format("redirect (HTTP {}) to an unusable location \"{}\"", code, shownNodeURL(x.locationValue));
        return step;
    }
    if (code != 307 && code != 308) {
        step.refusal = fmt::format(
            "redirect (HTTP {}) to \"{}\" not followed: it would resend the request as a GET without its body", code,
            shownNodeURL(step.target));
        return step;
    }
    if (!isHttpURL(step.target)) {
        step.refusal = fmt::format("redirect (HTTP {}) to \"{}\" not followed: unsupported protocol scheme \"{}\"",
                                   code, shownNodeURL(step.target), nodeText(lowerScheme(step.target)));
        return step;
    }
    step.resource = normalisedURL(step.target);
    if (std::find(tried.begin(), tried.end(), step.resource) != tried.end()) {
        step.refusal =
            fmt::format("redirect (HTTP {}) back to \"{}\", which was already tried", code, shownNodeURL(step.target));
    } else if (requests > maxRedirects) {
        step.refusal = fmt::format("stopped after {} redirects", maxRedirects);
    }
    return step;
}

// The reply that the last request of an exchange brought.
httpReply replyOf(std::string_view method, const std::string& url, requestOutcome& out) {
    exchangeState& x = out.x;
    if (out.rc != CURLE_OK && !x.finalHeaders) return failedExchange(method, url, out.error);
    httpReply r;
    r.status = x.finalHeaders && x.status != 0 ? x.status : out.code;
    r.body = std::move(x.body);
    r.received = x.received;
    // Complete: the body ended, or its value was complete before the exchange stopped, or
    // the reply was not to be read. Otherwise the time limit, a dropped connection or the
    // size limit cut it short.
    r.bodyComplete = out.rc == CURLE_OK || x.valueDone || x.stoppedAfterHeaders;
    return r;
}

httpReply perform(std::string_view method, const std::string& url, const std::string_view* postBody,
                  postOptions options) {
    if (!isHttpURL(url)) {
        return failedExchange(method, url,
                              fmt::format("unsupported protocol scheme \"{}\" (only http and https are allowed)",
                                          lowerScheme(url)));
    }
    CURL* h = threadHandle();
    if (h == nullptr) return failedExchange(method, url, "the HTTP client could not be set up");

    // A POST follows its redirects here rather than in libcurl: it is never turned into a
    // GET that leaves its body behind (a 301, 302 or 303 fails it), and its body reaches
    // each URL at most once (a redirect back to a URL already tried fails it).
    const bool ownRedirects = postBody != nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(client.limitMs.load());
    std::string at = url;
    // The URLs the body has been sent to, resolved by libcurl and normalised, so that two
    // spellings of one resource count as one.
    std::vector<std::string> tried;
    if (ownRedirects) {
        const std::string canonical = resolveLocation(url, url);
        tried.push_back(normalisedURL(canonical.empty() ? url : canonical));
    }
    requestOutcome out;
    for (long requests = 1;; ++requests) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return failedExchange(method, url, "time limit reached while following redirects");
        out = requestOutcome{};
        request(h, at, postBody, options, static_cast<long>(left), ownRedirects, out);
        if (!out.x.redirect) break;
        redirectStep step = judgeRedirect(out.x, at, tried, requests);
        if (step.refusal) return failedExchange(method, url, *step.refusal);
        tried.push_back(std::move(step.resource));
        at = std::move(step.target);
    }
    return replyOf(method, url, out);
}

// The whole of the file at `path`, or the reason it cannot be read.
struct fileText {
    std::string text;
    std::string error;
};

fileText readFile(const std::string& path) {
    fileText out;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) {
        out.error = std::strerror(errno);
        return out;
    }
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) out.text.append(buf, n);
    if (std::ferror(f.get()) != 0) out.error = errno != 0 ? std::strerror(errno) : "read error";
    return out;
}

std::string unreadable(std::string_view variable, const std::string& path, const std::string& reason) {
    return fmt::format("{}: cannot read \"{}\" ({}) - every https exchange will fail until it can be read", variable,
                       escapeControl(path), reason);
}

}  // namespace

std::vector<std::string> useTLSSettings(std::string_view caFileValue, std::string_view pinnedKeyValue) {
    client.caFile.assign(caFileValue);
    client.pinnedKey.assign(pinnedKeyValue);
    std::vector<std::string> lines;
    if (!client.caFile.empty()) {
        errno = 0;
        const fileText file = readFile(client.caFile);
        if (!file.error.empty()) {
            lines.push_back(unreadable(caFileVariable, client.caFile, file.error));
        } else if (file.text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
            lines.push_back(
                fmt::format("{}: \"{}\" holds no PEM certificate - every https exchange will fail until it holds one",
                            caFileVariable, escapeControl(client.caFile)));
        } else {
            lines.push_back(
                fmt::format("CA file: {} (in place of the system's authorities)", escapeControl(client.caFile)));
        }
    }
    if (!client.pinnedKey.empty()) {
        // Anything but hashes names a key file, which libcurl reads at each connection.
        if (!client.pinnedKey.starts_with("sha256//")) {
            errno = 0;
            const fileText file = readFile(client.pinnedKey);
            if (!file.error.empty()) {
                lines.push_back(unreadable(pinnedKeyVariable, client.pinnedKey, file.error));
                return lines;
            }
        }
        lines.push_back(fmt::format("pinned key: {}", escapeControl(client.pinnedKey)));
    }
    return lines;
}

void initHttp() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_ALL);
        std::signal(SIGPIPE, SIG_IGN);
    });
}

httpReply httpGet(const std::string& url) { return perform("Get", url, nullptr, postOptions{}); }

httpReply httpPostJSON(const std::string& url, std::string_view body, postOptions options) {
    return perform("Post", url, &body, options);
}

void setHttpTimeoutForTests(long milliseconds) {
    client.limitMs.store(milliseconds > 0 ? milliseconds : defaultLimitMs);
}

void setTrustedCAsForTests(const std::string& pem) {
    std::lock_guard lock(client.caMu);
    client.testCAs = pem;
}

}  // namespace qel
