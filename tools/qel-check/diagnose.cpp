#include "diagnose.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/shown.h"
#include "common/url.h"
#include "twfast/share.h"

namespace qelcheck {

namespace {

constexpr std::size_t addressLength = 44;
constexpr std::string_view addressPrefix = "qel1";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

finding note(std::string text) { return {severity::note, std::move(text)}; }
finding warning(std::string text) { return {severity::warning, std::move(text)}; }
finding problem(std::string text) { return {severity::problem, std::move(text)}; }

// The base URL as the miner reads it (common/url.h). A URL without "://" is checked no
// further, and for its proxy it names no host.
qel::urlParts partsOf(std::string_view url) { return qel::parseURL(url, qel::schemeRule::upToMark); }

const char* envValue(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// Whether a no_proxy list names the host: "*", the host itself, or a domain it is in.
bool noProxyMatches(std::string_view list, std::string_view host) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view entry = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
        if (entry == "*") return true;
        if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
        if (entry.empty()) continue;
        if (equalNoCase(host, entry)) return true;
        if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
            equalNoCase(host.substr(host.size() - entry.size()), entry)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string addressProblem(std::string_view a) {
    if (a.empty()) return "no address given (-addr)";
    if (a.size() < addressPrefix.size()) {
        return fmt::format("the address has {} characters: it must be \"qel1\" followed by 40 hex digits", a.size());
    }
    if (a.substr(0, addressPrefix.size()) != addressPrefix) {
        if (equalNoCase(a.substr(0, addressPrefix.size()), addressPrefix)) {
            return "the address must start with \"qel1\" in lower case";
        }
        return "the address does not start with \"qel1\"";
    }
    if (a.size() != addressLength) {
        return fmt::format("the address has {} characters: it must have 44, \"qel1\" followed by 40 hex digits",
                           a.size());
    }
    for (std::size_t i = addressPrefix.size(); i < a.size(); ++i) {
        if (!qel::isHexDigit(a[i])) {
            return fmt::format("character {} of the address, {}, is not a hex digit (0-9, a-f, A-F)", i + 1,
                               qel::escapeControl(a.substr(i, 1)));
        }
    }
    return {};
}

std::vector<finding> urlFindings(std::string_view url) {
    std::vector<finding> out;
    if (url.empty()) {
        out.push_back(problem("no node URL given (-node)"));
        return out;
    }
    if (url.find_first_of(" \t\r\n") != std::string_view::npos) {
        out.push_back(warning("the URL holds a blank or a line end (stray quotes or a pasted line end?)"));
    }
    const qel::urlParts p = partsOf(url);
    if (!p.HasScheme) {
        out.push_back(problem("the URL has no scheme: write http://host:port or https://host"));
        return out;
    }
    const std::string scheme = qel::lowerScheme(url);
    if (scheme != "http" && scheme != "https") {
        out.push_back(problem(fmt::format("the scheme \"{}\" is not used: only http:// and https:// URLs are",
                                          qel::escapeControl(p.Scheme))));
        return out;
    }
    if (p.Host.empty()) out.push_back(problem("the URL names no host"));
    // An empty port stands for the scheme's own; anything else must be a number from 1 to
    // 65535, or the client refuses the URL without saying which part it stumbled on.
    const std::string port(p.Port);
    const bool portDigits = !port.empty() &&
                            std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    const auto portStart = port.find_first_not_of('0');
    const bool portInRange = portDigits && portStart != std::string::npos && port.size() - portStart <= 5 &&
                             std::stoul(port.substr(portStart)) <= 65535;
    if (p.HasPort && !port.empty() && !portInRange) {
        out.push_back(problem(fmt::format("the port \"{}\" is not a port: it must be a number from 1 to 65535",
                                          qel::escapeControl(port))));
    }
    if (p.HasUserInfo) {
        out.push_back(note("the URL carries user information: it is sent to the node as HTTP basic authentication"));
    }
    const std::string_view rest = p.Rest;
    if (!rest.empty() && rest.back() == '/') {
        out.push_back(warning("the URL ends in \"/\": the miner appends \"/getwork\" as it stands, so the node sees "
                              "\"//getwork\", which many nodes do not serve; leave the slash off"));
    }
    if (rest.find_first_of("?#") != std::string_view::npos) {
        out.push_back(
            warning("the URL holds a query or a fragment (\"?\" or \"#\"): the miner appends \"/getwork?addr=...\" "
                    "after it, which the node will not read as meant; give the base URL alone"));
    }
    std::string path(rest.substr(0, rest.find_first_of("?#")));
    while (!path.empty() && path.back() == '/') path.pop_back();
    for (std::string_view endpoint : {"/getwork", "/submitwork", "/heartbeat"}) {
        if (path.size() >= endpoint.size() && path.substr(path.size() - endpoint.size()) == endpoint) {
            out.push_back(warning(fmt::format("the URL already ends in \"{}\": give the base URL, the miner appends "
                                              "\"/getwork\", \"/submitwork\" and \"/heartbeat\" itself",
                                              endpoint)));
        }
    }
    if (scheme == "http" && p.Host != "localhost" && p.Host != "127.0.0.1" && p.Host != "::1") {
        out.push_back(note("plain http: the exchanges with the node are not encrypted"));
    }
    return out;
}

std::string urlPassword(std::string_view url) {
    // Found as the miner finds it, with or without a scheme.
    const std::optional<qel::passwordSpan> password = qel::findPassword(url);
    return password ? std::string(url.substr(password->At, password->Len)) : std::string();
}

std::vector<finding> proxyFindings(std::string_view url) {
    std::vector<finding> out;
    const qel::urlParts p = partsOf(url);
    const std::string scheme = qel::lowerScheme(url);
    const std::string_view host = p.HasScheme ? p.Host : std::string_view();
    // libcurl reads http_proxy in lower case only, the others in either case.
    const char* name = nullptr;
    const char* value = nullptr;
    const std::vector<const char*> names =
        scheme == "https" ? std::vector<const char*>{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}
                          : std::vector<const char*>{"http_proxy", "all_proxy", "ALL_PROXY"};
    for (const char* n : names) {
        if ((value = envValue(n)) != nullptr) {
            name = n;
            break;
        }
    }
    if (scheme == "http" && name == nullptr && envValue("HTTP_PROXY") != nullptr) {
        out.push_back(warning("HTTP_PROXY is set but not used: for http:// URLs the proxy is taken from http_proxy, "
                              "in lower case, only"));
    }
    if (name == nullptr) {
        out.push_back(note("no proxy: none is set in the environment for this URL"));
        return out;
    }
    const char* noProxy = envValue("no_proxy");
    const char* noProxyName = "no_proxy";
    if (noProxy == nullptr) {
        noProxy = envValue("NO_PROXY");
        noProxyName = "NO_PROXY";
    }
    if (noProxy != nullptr && noProxyMatches(noProxy, host)) {
        out.push_back(note(fmt::format("no proxy: {} is set, but {} names this host", name, noProxyName)));
        return out;
    }
    out.push_back(note(fmt::format("through the proxy {} (from {})", qel::shownURL(value), name)));
    return out;
}

std::vector<finding> transportFindings(std::string_view e) {
    std::vector<finding> out;
    auto cause = [&](std::string text) { out.push_back(problem(std::move(text))); };
    if (contains(e, "unsupported protocol scheme")) {
        cause("the URL must start with http:// or https://");
    } else if (contains(e, "Could not resolve proxy")) {
        cause("the proxy's host name cannot be resolved: check the proxy variables in the environment");
    } else if (contains(e, "CONNECT tunnel failed, response 407")) {
        cause("the proxy wants credentials: put them in the proxy variable (http://user:password@proxy:port)");
    } else if (contains(e, "CONNECT tunnel failed")) {
        cause("the proxy would not open a tunnel to the node: the proxy refuses this host or port, or cannot reach it");
    } else if (contains(e, "Could not resolve host")) {
        cause("the host name cannot be resolved: a typing error in the URL, or no DNS on this machine");
    } else if (contains(e, "certificate") || contains(e, "SSL peer") || contains(e, "self-signed") ||
               contains(e, "self signed")) {
        cause("the node's TLS certificate is not trusted, has expired, or does not name this host: if the pool uses a "
              "private certificate authority, add it to the system's store (update-ca-certificates)");
    } else if (contains(e, "wrong version number") || contains(e, "packet length too long")) {
        cause("TLS was spoken to a port that answers plain HTTP: try http:// instead of https://, or the pool's TLS "
              "port");
    } else if (contains(e, "SSL") || contains(e, "TLS")) {
        cause("the TLS handshake failed: a port that does not speak TLS, a proxy or firewall that breaks TLS, or a "
              "server without a cipher that OpenSSL accepts");
    } else if (contains(e, "Empty reply from server") || contains(e, "Recv failure") || contains(e, "reset by peer")) {
        cause("the node closed the connection without a reply: http:// sent to a TLS port (try https://), or a "
              "firewall or pool that drops this client");
    } else if (contains(e, "Connection refused") || contains(e, "Couldn't connect") ||
               contains(e, "Failed to connect")) {
        cause("nothing accepts connections at that host and port: a wrong port, the node is down, or a firewall "
              "refuses it");
    } else if (contains(e, "timed out") || contains(e, "Timeout")) {
        cause("no complete reply within 15 seconds: a firewall that drops the packets, an unreachable proxy, or an "
              "overloaded node");
    } else if (contains(e, "redirects")) {
        cause("the node redirects in a loop or more than 9 times");
    } else if (contains(e, "Proxy") || contains(e, "proxy")) {
        cause("the proxy refused or failed the connection: check the proxy variables in the environment");
    } else {
        cause("the exchange failed before any reply came back");
    }
    return out;
}

std::vector<finding> statusFindings(long status) {
    std::vector<finding> out;
    if (status >= 200 && status < 300) return out;
    std::string why;
    switch (status) {
        case 400:
            why = "the node finds the request malformed: often an address or worker name it does not accept";
            break;
        case 401:
        case 403:
            why = "the node refuses this client: an address or worker it does not accept, credentials, or an IP "
                  "address it does not allow";
            break;
        case 404:
            why = "nothing at this path: a wrong base URL path, a trailing slash, or a URL that already ends "
                  "in /getwork";
            break;
        case 405: why = "the path does not take GET: probably not the pool's getwork base URL"; break;
        case 407:
            why = "the proxy wants credentials: put them in the proxy variable (http://user:password@proxy:port)";
            break;
        case 429: why = "the node limits the rate of requests from this address"; break;
        default:
            if (status >= 500) why = "the node or a proxy in front of it is in trouble (a temporary outage?)";
            else if (status >= 300 && status < 400) why = "a redirect without a place to go";
            else if (status >= 400) why = "the node refused the request";
            break;
    }
    if (!why.empty()) out.push_back(warning(fmt::format("HTTP {}: {}", status, why)));
    return out;
}

std::string nodeErrorText(std::string_view body) {
    const nlohmann::json j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (!j.is_object()) return {};
    std::string text;
    for (const char* key : {"error", "message", "msg", "reason"}) {
        for (const auto& [k, v] : j.items()) {
            if (!equalNoCase(k, key)) continue;
            if (v.is_string() && !v.get<std::string>().empty()) text = v.get<std::string>();
            if (v.is_object() && v.contains("message") && v["message"].is_string())
                text = v["message"].get<std::string>();
            if (!text.empty()) return qel::escapeControl(text);
        }
    }
    return {};
}

std::string bodySnippet(std::string_view body) {
    // The client stops reading as soon as the body cannot be a JSON object, so little of
    // it is at hand; its first character says the most.
    constexpr std::size_t maxShown = 200;
    const auto first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return "the body is empty";
    std::string shown = "it begins with \"" + qel::escapeControl(body.substr(first, maxShown)) + "\"";
    if (body.size() - first > maxShown) shown += "...";
    switch (body[first]) {
        case '<': shown += ": an HTML or XML page, from a web server, a proxy or a load balancer, not the node"; break;
        case '[': shown += ": a JSON array, not the object the node sends"; break;
        case '"': shown += ": a JSON string, not the object the node sends"; break;
        default: break;
    }
    return shown;
}

std::vector<finding> jobFindings(const qel::work& job) {
    std::vector<finding> out;
    std::array<std::uint8_t, twfast::HeaderLen> header{};
    if (!qel::decodeHexStrict(job.Header, header)) {
        const bool allHex = std::all_of(job.Header.begin(), job.Header.end(), qel::isHexDigit);
        out.push_back(problem(
            allHex
                ? fmt::format("the header has {} hex digits; the miner hashes only a header of 248 (124 bytes) and "
                              "waits on this job without hashing",
                              job.Header.size())
                : "the header holds characters that are not hex digits; the miner waits on this job without hashing"));
    }

    const std::vector<std::uint8_t> target = qel::decodeHexLenient(job.Target);
    if (target.size() * 2 != job.Target.size()) {
        out.push_back(warning(fmt::format("the target is not clean hex: the miner uses its first {} bytes and ignores "
                                          "the rest",
                                          target.size())));
    }
    const bool zero = std::all_of(target.begin(), target.end(), [](std::uint8_t b) { return b == 0; });
    if (zero) {
        out.push_back(problem("the target is zero or missing: no hash can meet it, so the miner would never submit"));
    } else {
        // Every hash meets a target whose value is at least 2^256 - 1.
        std::array<std::uint8_t, 32> top{};
        top.fill(0xFF);
        if (twfast::MeetsTarget(top, target)) {
            out.push_back(warning("the target is at or above the largest hash: every hash would be submitted"));
        }
    }
    const std::vector<std::uint8_t> seed = qel::decodeHexLenient(job.Seed);
    if (seed.size() * 2 != job.Seed.size()) {
        out.push_back(
            warning(fmt::format("the seed is not clean hex: the miner uses its first {} bytes", seed.size())));
    }
    if (job.Seed.empty()) out.push_back(warning("the job has no seed: the engine runs on an empty one"));
    if (job.ID.empty()) out.push_back(warning("the job has no id: submissions would carry an empty one"));
    return out;
}

}  // namespace qelcheck
