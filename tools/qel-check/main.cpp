// qel-check: makes one getwork against a node, exactly as the miner makes it, and reports
// what it found: the URL's shape, the address, the proxy and certificates in use, the
// HTTP status, the node's own error text and whether the job is one the miner can mine.
//
// It takes the miner's own options, so a miner's command line can be checked by putting
// qel-check in place of tov-qel-engine. Exit status: 0 when a usable job came back, 1
// otherwise, 2 after a bad option. A password in the URL is never printed.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/shown.h"
#include "common/url.h"
#include "diagnose.h"
#include "miner/http.h"
#include "miner/json.h"
#include "miner/logger.h"
#include "miner/node.h"
#include "miner/options.h"
#include "miner/startup.h"
#include "miner/state.h"

using namespace qelcheck;

namespace {

constexpr std::string_view usage =
    "Usage: qel-check -node URL -addr ADDRESS [-worker NAME]\n"
    "\n"
    "Makes one getwork against the node, as tov-qel-engine does, and reports what it found:\n"
    "the URL's shape, what is wrong with the address, the proxy and certificates in use,\n"
    "the HTTP status, the node's own error text and whether the job is usable.\n"
    "The miner's options are all accepted (-threads and -mode are ignored), so a miner\n"
    "command line can be checked by putting qel-check in place of tov-qel-engine.\n"
    "\n"
    "Exit status: 0 when a usable job came back, 1 otherwise, 2 after a bad option.\n";

struct report {
    std::string Password;  // kept out of every line
    int Problems = 0;

    void line(std::string_view label, std::string text) {
        if (Password.size() >= 3) {
            for (auto at = text.find(Password); at != std::string::npos; at = text.find(Password, at + 5)) {
                text.replace(at, Password.size(), "xxxxx");
            }
        }
        if (label.empty()) {
            std::printf("          %s\n", text.c_str());
        } else {
            std::printf("%-9s %s\n", (std::string(label) + ":").c_str(), text.c_str());
        }
    }

    // The findings, one a line; the first on the label's line when a label is given.
    void findings(const std::vector<finding>& list, std::string_view label = {}) {
        for (const finding& f : list) {
            const char* word = f.Level == severity::problem   ? "problem: "
                               : f.Level == severity::warning ? "warning: "
                                                              : "";
            if (f.Level == severity::problem) ++Problems;
            line(label, word + f.Text);
            label = {};
        }
    }
};

// Where libcurl takes the trusted certificates from for HTTPS.
std::string certificateStore() {
    CURL* h = curl_easy_init();
    if (h == nullptr) return "unknown";
    char* file = nullptr;
    char* dir = nullptr;
    std::string out;
#if LIBCURL_VERSION_NUM >= 0x075400  // 7.84
    curl_easy_getinfo(h, CURLINFO_CAINFO, &file);
    curl_easy_getinfo(h, CURLINFO_CAPATH, &dir);
#endif
    if (file != nullptr) out = fmt::format("the bundle {}", file);
    if (dir != nullptr) out += fmt::format("{}the folder {}", out.empty() ? "" : " and ", dir);
    curl_easy_cleanup(h);
    return out.empty() ? "the TLS library's defaults" : out;
}

// The exit status when the options end the run here: after a help request, with the
// usage on standard output; after a bad option, with the parser's message line and this
// tool's usage on standard error.
std::optional<int> optionsExit(const qel::parseResult& parsed) {
    if (!parsed.ExitStatus) return std::nullopt;
    if (*parsed.ExitStatus == 0) {
        std::fputs(std::string(usage).c_str(), stdout);
        return 0;
    }
    // The parser's own message line, then this tool's usage.
    const std::string message = parsed.ErrorText.substr(0, parsed.ErrorText.find('\n') + 1);
    std::fprintf(stderr, "%s%s", message.c_str(), std::string(usage).c_str());
    return *parsed.ExitStatus;
}

bool noProblem(const std::vector<finding>& list) {
    return std::none_of(list.begin(), list.end(), [](const finding& f) { return f.Level == severity::problem; });
}

// The node, address and worker lines with what is wrong with them; true when the URL is
// one a request can be made to.
bool reportGiven(report& r, const qel::options& o) {
    r.line("node", o.Node.empty() ? "(none)" : qel::shownURL(o.Node));
    const std::vector<finding> url = urlFindings(o.Node);
    r.findings(url);

    r.line("address", o.addr.empty() ? "(none)" : qel::escapeControl(o.addr));
    std::string why = addressProblem(o.addr);
    if (why.empty() && !qel::validAddr(o.addr)) why = "the miner's address test refuses it";
    if (!why.empty()) {
        r.findings({{severity::problem, why + " - the miner would print its usage line and exit"}});
    }
    r.line("worker", o.worker.empty() ? "(none: the getwork carries no worker name)" : qel::escapeControl(o.worker));
    return noProblem(url);
}

// The proxy lines, and for HTTPS where the certificates come from.
void reportPath(report& r, const std::string& node) {
    r.findings(proxyFindings(node), "proxy");
    if (qel::lowerScheme(node) == "https") {
        r.line("TLS", "the node's certificate is checked against " + certificateStore());
    }
}

// A getwork's reply and how long it took.
struct timedReply {
    qel::httpReply Reply;
    double Seconds = 0;
};

// The request line, then the getwork itself, made as the miner makes it.
timedReply makeGetwork(report& r, const qel::options& o) {
    qel::initHttp();
    qel::minerState rig;
    rig.nodeURL = o.Node;
    rig.addr = o.addr;
    rig.worker = o.worker;
    const std::string request = qel::getworkURL(rig);
    r.line("request", "GET " + qel::shownURL(request));

    const auto started = std::chrono::steady_clock::now();
    timedReply out{qel::httpGet(request)};
    out.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return out;
}

// The job lines of a reply that arrived, or what is wrong with its body; true when it
// carries a job the miner can mine.
bool reportJob(report& r, const qel::httpReply& reply) {
    qel::work job;
    if (!reply.BodyComplete || !qel::decodeWork(reply.Body, job)) {
        r.findings(
            {{severity::problem, reply.BodyComplete ? "the reply is not a JSON job: " + bodySnippet(reply.Body)
                                                    : "the reply's body did not arrive whole within the time limit"}});
        return false;
    }
    if (job.Header.empty()) {
        r.findings({{severity::problem,
                     "the node returned no work (no header): a wrong path, a trailing slash, a pool that refuses "
                     "this address or worker, or a node that has no job yet"}});
        return false;
    }
    r.line("job", fmt::format("id \"{}\", height {}, epoch {}, extranonce {}", qel::escapeControl(job.ID), job.Height,
                              job.Epoch, job.Extranonce));
    r.line("", "target " + qel::escapeControl(job.Target));
    r.line("", "seed " + (job.Seed.empty() ? std::string("(empty)") : qel::escapeControl(job.Seed)));
    const std::vector<finding> jobIssues = jobFindings(job);
    r.findings(jobIssues);
    return noProblem(jobIssues);
}

// The reply lines: none and why, or the status, the node's own words and the job; true
// when a usable job came back.
bool reportReply(report& r, const timedReply& got) {
    const qel::httpReply& reply = got.Reply;
    if (reply.Error) {
        r.line("reply", fmt::format("none, after {:.2f} s: {}", got.Seconds, reply.Error->Message));
        r.findings(transportFindings(reply.Error->Message));
        return false;
    }
    r.line("reply", fmt::format("HTTP {} in {:.2f} s, {} bytes{}", reply.Status, got.Seconds, reply.Received,
                                reply.BodyComplete ? "" : " (cut short)"));
    r.findings(statusFindings(reply.Status));
    const std::string nodeSays = nodeErrorText(reply.Body);
    if (!nodeSays.empty()) r.line("", "the node says: " + nodeSays);
    return reportJob(r, reply);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const qel::parseResult parsed = qel::parseOptions("qel-check", args);
    if (const std::optional<int> status = optionsExit(parsed)) return *status;
    const qel::options& o = parsed.Values;

    report r;
    r.Password = urlPassword(o.Node);
    std::printf("qel-check %s: one getwork, as tov-qel-engine makes it\n", std::string(qel::version).c_str());
    if (!reportGiven(r, o)) {
        r.line("result", fmt::format("FAILED: {} problem{}, no request made", r.Problems, r.Problems == 1 ? "" : "s"));
        return 1;
    }
    reportPath(r, o.Node);
    const bool usable = reportReply(r, makeGetwork(r, o));
    if (usable && r.Problems == 0) {
        r.line("result", "OK: a usable job came back");
        return 0;
    }
    r.line("result", fmt::format("FAILED: {} problem{}", r.Problems, r.Problems == 1 ? "" : "s"));
    return 1;
}
