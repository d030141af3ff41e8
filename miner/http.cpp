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
    std::atomic<long> LimitMs{defaultLimitMs};  // per exchange
    // Certificate authorities (PEM) trusted instead of the system's, for tests
    // (http_testing.h); empty in the program.
    std::mutex CaMu;
    std::string TestCAs;
    // TOV_QEL_CA_FILE and TOV_QEL_PINNED_KEY as start-up took them, empty when not set.
    // Written before any other thread starts, read-only afterwards.
    std::string CaFile;
    std::string PinnedKey;
};
clientSettings client;

// One easy handle per thread, reused from exchange to exchange so that its connection
// cache can keep the connection to the node alive.
struct easyHandle {
    CURL* Handle = curl_easy_init();
    easyHandle() = default;
    easyHandle(const easyHandle&) = delete;
    easyHandle& operator=(const easyHandle&) = delete;
    ~easyHandle() {
        if (Handle != nullptr) curl_easy_cleanup(Handle);
    }
};

CURL* threadHandle() {
    thread_local easyHandle easy;
    return easy.Handle;
}

struct slistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using headerList = std::unique_ptr<curl_slist, slistDeleter>;

// Tells, byte by byte, when the one JSON value at the start of a reply body is complete,
// so that nothing after it has to be waited for. It does not validate; the decoder does.
struct valueScanner {
    enum class phase { lead, object, null, done };
    phase At = phase::lead;
    int Depth = 0;
    bool InString = false;
    bool Escape = false;
    int LiteralPos = 0;

    // Takes the next byte; true when the value is complete with it.
    bool feed(char c) {
        switch (At) {
            case phase::lead:
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
                if (c == '{') {
                    At = phase::object;
                    Depth = 1;
                } else if (c == 'n') {
                    At = phase::null;
                    LiteralPos = 1;
                } else {
                    // Any other value is no object: its decoding fails whatever follows.
                    At = phase::done;
                }
                break;
            case phase::object:
                if (InString) {
                    if (Escape) {
                        Escape = false;
                    } else if (c == '\\') {
                        Escape = true;
                    } else if (c == '"') {
                        InString = false;
                    }
                } else if (c == '"') {
                    InString = true;
                } else if (c == '{' || c == '[') {
                    if (++Depth > maxJSONDepth) At = phase::done;  // too deep: fails anyway
                } else if (c == '}' || c == ']') {
                    if (--Depth == 0) At = phase::done;
                }
                break;
            case phase::null:
                // The literal null ends with the byte after it (or the end of the body).
                if (LiteralPos == 4 || c != "null"[LiteralPos]) {
                    At = phase::done;
                } else {
                    ++LiteralPos;
                }
                break;
            case phase::done: break;
        }
        return At == phase::done;
    }
};

// What one request collects through curl's callbacks.
struct exchangeState {
    bool ReadReply = true;
    // True: redirects are not left to libcurl; a redirect ends the request with its
    // headers, and the caller decides whether to follow it.
    bool OwnRedirects = false;
    // Header tracking: the status line and Location of the response being received.
    long Status = 0;
    bool Location = false;
    std::string LocationValue;
    bool FinalHeaders = false;  // the headers of the reply itself (not a redirect) are in
    bool StoppedAfterHeaders = false;
    bool Redirect = false;     // ownRedirects: the response was a redirect to LocationValue
    bool OutOfMemory = false;  // a callback could not keep what it was given
    // Body.
    std::string Body;
    std::size_t Received = 0;  // body bytes handed over, kept or not
    valueScanner Scanner;
    bool ValueDone = false;
    std::chrono::steady_clock::time_point DoneAt;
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
        x.Status = 0;
        x.Location = false;
        x.LocationValue.clear();
        x.FinalHeaders = false;
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
                x.Status = x.Status * 10 + (line[i] - '0');
            }
        }
    } else if (trim(line).empty()) {
        // End of one response's headers. libcurl follows any 3xx that names a Location.
        const bool redirect = x.Status >= 300 && x.Status < 400 && x.Location;
        if (redirect && x.OwnRedirects) {
            x.Redirect = true;
            return 0;  // the body of a redirect is of no use: end the request here
        }
        if (x.Status >= 200 && !redirect && !x.FinalHeaders) {
            x.FinalHeaders = true;
            if (!x.ReadReply) {
                x.StoppedAfterHeaders = true;
                return 0;  // the reply is not wanted: end the exchange here
            }
        }
    } else if (startsWithNoCase(line, "location:")) {
        const std::string_view value = trim(line.substr(9));
        if (!value.empty() && !x.Location) {
            x.Location = true;
            if (x.OwnRedirects) x.LocationValue.assign(value);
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
        x.OutOfMemory = true;
        return 0;
    }
}

size_t onBodyPiece(exchangeState& x, char* data, size_t n) {
    x.Received += n;
    if (x.ValueDone) return 0;  // more after the value: stop reading
    for (size_t i = 0; i < n; ++i) {
        if (x.Body.size() >= maxReplyBytes) return 0;  // over the limit: stop, undecodable
        x.Body.push_back(data[i]);
        if (x.Scanner.feed(data[i])) {
            x.ValueDone = true;
            x.DoneAt = std::chrono::steady_clock::now();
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
        x.OutOfMemory = true;
        return 0;
    }
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& x = *static_cast<exchangeState*>(user);
    // The value is in and the body neither ends nor goes on: do not wait for it.
    if (x.ValueDone && std::chrono::steady_clock::now() - x.DoneAt >= lingerAfterValue) return 1;
    return 0;
}

httpReply failedExchange(std::string_view method, const std::string& url, std::string_view reason) {
    httpReply r;
    r.Error = failure{escapeControl(
        fmt::format("{} \"{}\": {}", method, redactedURL(url), withoutPassword(std::string(reason), url)))};
    return r;
}

bool descriptorShortage(long osError) { return osError == EMFILE || osError == ENFILE; }

// The outcome of one request, before it is judged as a reply.
struct requestOutcome {
    CURLcode Rc = CURLE_OK;
    std::string Error;  // libcurl's reason when rc is not CURLE_OK
    long Code = 0;      // libcurl's idea of the status code
    exchangeState X;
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
        std::lock_guard lock(client.CaMu);
        if (!client.TestCAs.empty()) {
            curl_blob pem{client.TestCAs.data(), client.TestCAs.size(), CURL_BLOB_COPY};
            curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &pem);
        }
    }
    if (!client.CaFile.empty()) {
        // The file's authorities in place of the system's: its bundle and its directory.
        curl_easy_setopt(h, CURLOPT_CAINFO, client.CaFile.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (!client.PinnedKey.empty()) curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, client.PinnedKey.c_str());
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
    std::string reason = x.OutOfMemory ? "out of memory" : errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    // No descriptor for a socket: libcurl says that it could not connect, or, when its
    // own socket pair cannot be made, that it is out of memory. The line names the cause.
    long osError = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osError);
    const bool setUp = rc == CURLE_OUT_OF_MEMORY || rc == CURLE_FAILED_INIT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                       rc == CURLE_COULDNT_RESOLVE_PROXY;
    // libcurl notes no OS errno when the socket itself cannot be made: errno tells.
    const bool noSocket = osError == 0 && (setUp || rc == CURLE_COULDNT_CONNECT) && !x.OutOfMemory &&
                          descriptorShortage(performErrno);
    if (descriptorShortage(osError) || noSocket) {
        return rc == CURLE_COULDNT_CONNECT ? fmt::format("out of file descriptors ({})", reason)
                                           : std::string("out of file descriptors");
    }
    return reason;
}

// One request to url, under `limit`. With ownRedirects, a redirect is not followed but
// reported in x.Redirect and x.LocationValue.
void request(CURL* h, const std::string& url, const std::string_view* postBody, postOptions options, long limit,
             bool ownRedirects, requestOutcome& out) {
    curl_easy_reset(h);  // keeps the handle's live connections
    char errbuf[CURL_ERROR_SIZE] = {0};
    exchangeState& x = out.X;
    x.ReadReply = options.ReadReply;
    x.OwnRedirects = ownRedirects;
    setTransfer(h, url, limit, ownRedirects, errbuf);
    setTrust(h);
    setCallbacks(h, x);
    headerList headers;
    if (postBody != nullptr && !setPostBody(h, *postBody, headers)) {
        out.Rc = CURLE_OUT_OF_MEMORY;
        out.Error = "out of memory";
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        return;
    }
    if (options.FreshConnection) {
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }

    errno = 0;
    out.Rc = curl_easy_perform(h);
    const int performErrno = errno;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);  // errbuf goes out of scope
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);   // and so does the header list
    if (out.Rc != CURLE_OK) out.Error = failureReason(h, out.Rc, x, errbuf, performErrno);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.Code);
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
    std::string Target;    // the absolute URL it names
    std::string Resource;  // that URL normalised, as `tried` holds the URLs already tried
    std::optional<std::string> Refusal;
};

// Judges the redirect that the request to `at` received (the `requests`-th of the
// exchange), given the resources the body was already sent to.
redirectStep judgeRedirect(const exchangeState& x, const std::string& at, const std::vector<std::string>& tried,
                           long requests) {
    redirectStep step;
    const long code = x.Status;
    step.Target = resolveLocation(at, x.LocationValue);
    if (step.Target.empty()) {
        step.Refusal =
            fmt::format("redirect (HTTP {}) to an unusable location \"{}\"", code, shownNodeURL(x.LocationValue));
        return step;
    }
    if (code != 307 && code != 308) {
        step.Refusal = fmt::format(
            "redirect (HTTP {}) to \"{}\" not followed: it would resend the request as a GET without its body", code,
            shownNodeURL(step.Target));
        return step;
    }
    if (!isHttpURL(step.Target)) {
        step.Refusal = fmt::format("redirect (HTTP {}) to \"{}\" not followed: unsupported protocol scheme \"{}\"",
                                   code, shownNodeURL(step.Target), nodeText(lowerScheme(step.Target)));
        return step;
    }
    step.Resource = normalisedURL(step.Target);
    if (std::find(tried.begin(), tried.end(), step.Resource) != tried.end()) {
        step.Refusal =
            fmt::format("redirect (HTTP {}) back to \"{}\", which was already tried", code, shownNodeURL(step.Target));
    } else if (requests > maxRedirects) {
        step.Refusal = fmt::format("stopped after {} redirects", maxRedirects);
    }
    return step;
}

// The reply that the last request of an exchange brought.
httpReply replyOf(std::string_view method, const std::string& url, requestOutcome& out) {
    exchangeState& x = out.X;
    if (out.Rc != CURLE_OK && !x.FinalHeaders) return failedExchange(method, url, out.Error);
    httpReply r;
    r.Status = x.FinalHeaders && x.Status != 0 ? x.Status : out.Code;
    r.Body = std::move(x.Body);
    r.Received = x.Received;
    // Complete: the body ended, or its value was complete before the exchange stopped, or
    // the reply was not to be read. Otherwise the time limit, a dropped connection or the
    // size limit cut it short.
    r.BodyComplete = out.Rc == CURLE_OK || x.ValueDone || x.StoppedAfterHeaders;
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(client.LimitMs.load());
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
        if (!out.X.Redirect) break;
        redirectStep step = judgeRedirect(out.X, at, tried, requests);
        if (step.Refusal) return failedExchange(method, url, *step.Refusal);
        tried.push_back(std::move(step.Resource));
        at = std::move(step.Target);
    }
    return replyOf(method, url, out);
}

// The whole of the file at `path`, or the reason it cannot be read.
struct fileText {
    std::string Text;
    std::string Error;
};

fileText readFile(const std::string& path) {
    fileText out;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) {
        out.Error = std::strerror(errno);
        return out;
    }
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) out.Text.append(buf, n);
    if (std::ferror(f.get()) != 0) out.Error = errno != 0 ? std::strerror(errno) : "read error";
    return out;
}

std::string unreadable(std::string_view variable, const std::string& path, const std::string& reason) {
    return fmt::format("{}: cannot read \"{}\" ({}) - every https exchange will fail until it can be read", variable,
                       escapeControl(path), reason);
}

}  // namespace

std::vector<std::string> useTLSSettings(std::string_view caFileValue, std::string_view pinnedKeyValue) {
    client.CaFile.assign(caFileValue);
    client.PinnedKey.assign(pinnedKeyValue);
    std::vector<std::string> lines;
    if (!client.CaFile.empty()) {
        errno = 0;
        const fileText file = readFile(client.CaFile);
        if (!file.Error.empty()) {
            lines.push_back(unreadable(caFileVariable, client.CaFile, file.Error));
        } else if (file.Text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
            lines.push_back(
                fmt::format("{}: \"{}\" holds no PEM certificate - every https exchange will fail until it holds one",
                            caFileVariable, escapeControl(client.CaFile)));
        } else {
            lines.push_back(
                fmt::format("CA file: {} (in place of the system's authorities)", escapeControl(client.CaFile)));
        }
    }
    if (!client.PinnedKey.empty()) {
        // Anything but hashes names a key file, which libcurl reads at each connection.
        if (!client.PinnedKey.starts_with("sha256//")) {
            errno = 0;
            const fileText file = readFile(client.PinnedKey);
            if (!file.Error.empty()) {
                lines.push_back(unreadable(pinnedKeyVariable, client.PinnedKey, file.Error));
                return lines;
            }
        }
        lines.push_back(fmt::format("pinned key: {}", escapeControl(client.PinnedKey)));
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
    client.LimitMs.store(milliseconds > 0 ? milliseconds : defaultLimitMs);
}

void setTrustedCAsForTests(const std::string& pem) {
    std::lock_guard lock(client.CaMu);
    client.TestCAs = pem;
}

}  // namespace qel
