/*
 * Splits URL text into views and offsets with one parser, parseURL, which fixes the scheme by a
 * schemeRule, cuts the authority at the first "/", "?" or "#", and then splits the user
 * information from the host and port. lowerScheme and isHttpURL read the scheme by upToMark.
 * normalisedURL walks the text against the parsed offsets. findPassword's strict offsets drive
 * both redactedURL and withoutPassword.
 */
#include "common/url.h"

#include "common/hex.h"

namespace qel {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// The scheme of a URL and where its authority starts, by `rule`.
void readScheme(std::string_view url, schemeRule rule, urlParts& p) {
    if (rule == schemeRule::upToMark) {
        const std::size_t mark = url.find("://");
        if (mark == std::string_view::npos) return;
        p.HasScheme = true;
        p.Scheme = url.substr(0, mark);
        p.AuthorityAt = mark + 3;
        return;
    }
    // Strict reading: scheme characters are scanned from a leading letter. In "user:pw@host" the
    // scan stops at the ":" after "user", which is not "://", so there is no scheme, and without a
    // leading "//" the authority starts at offset 0.
    if (!url.empty() && isAlpha(url[0])) {
        std::size_t i = 1;
        while (i < url.size() && (isAlpha(url[i]) || (url[i] >= '0' && url[i] <= '9') || url[i] == '+' ||
                                  url[i] == '-' || url[i] == '.')) {
            ++i;
        }
        if (url.substr(i, 3) == "://") {
            p.HasScheme = true;
            p.Scheme = url.substr(0, i);
            p.AuthorityAt = i + 3;
            return;
        }
    }
    // A scheme-relative "//host" skips its two slashes; anything else leaves AuthorityAt at 0.
    if (url.starts_with("//")) p.AuthorityAt = 2;
}

// The host and the port of p.HostAndPort.
void readHost(urlParts& p) {
    const std::string_view hostAndPort = p.HostAndPort;
    if (!hostAndPort.empty() && hostAndPort.front() == '[') {
        // An IPv6 literal; without its "]" it runs to the end and has no port.
        const std::size_t close = hostAndPort.find(']');
        if (close == std::string_view::npos) {
            p.Host = hostAndPort.substr(1);
            return;
        }
        p.Host = hostAndPort.substr(1, close - 1);
        const std::string_view after = hostAndPort.substr(close + 1);
        if (!after.empty() && after.front() == ':') {
            p.HasPort = true;
            p.Port = after.substr(1);
        }
        return;
    }
    // Last colon, so "h:80" gives host "h" and port "80", and "h:" gives HasPort with an empty
    // port.
    const std::size_t colon = hostAndPort.rfind(':');
    if (colon == std::string_view::npos) {
        p.Host = hostAndPort;
        return;
    }
    p.HasPort = true;
    p.Port = hostAndPort.substr(colon + 1);
    p.Host = hostAndPort.substr(0, colon);
}

}  // namespace

urlParts parseURL(std::string_view url, schemeRule rule) {
    urlParts p;
    readScheme(url, rule, p);
    std::size_t authorityEnd = url.find_first_of("/?#", p.AuthorityAt);
    if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
    p.Authority = url.substr(p.AuthorityAt, authorityEnd - p.AuthorityAt);
    p.Rest = url.substr(authorityEnd);

    p.HostAt = p.AuthorityAt;
    const std::size_t at = p.Authority.rfind('@');
    if (at != std::string_view::npos) {
        p.HasUserInfo = true;
        p.UserInfo = p.Authority.substr(0, at);
        const std::size_t colon = p.UserInfo.find(':');
        if (colon != std::string_view::npos) {
            p.HasPassword = true;
            p.PasswordAt = p.AuthorityAt + colon + 1;
            p.Password = p.UserInfo.substr(colon + 1);
        }
        p.HostAt = p.AuthorityAt + at + 1;
    }
    p.HostAndPort = url.substr(p.HostAt, authorityEnd - p.HostAt);
    readHost(p);
    return p;
}

std::string lowerScheme(std::string_view url) {
    std::string scheme(parseURL(url, schemeRule::upToMark).Scheme);
    for (char& c : scheme) c = lowerASCII(c);
    return scheme;
}

bool isHttpURL(std::string_view url) {
    // A URL without a scheme has an empty one.
    const std::string scheme = lowerScheme(url);
    return scheme == "http" || scheme == "https";
}

std::string normalisedURL(std::string_view url) {
    const urlParts p = parseURL(url, schemeRule::upToMark);
    const std::size_t schemeEnd = p.HasScheme ? p.Scheme.size() : 0;
    const std::size_t authorityEnd = p.AuthorityAt + p.Authority.size();
    std::string out;
    out.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        // Lower case applies to the scheme and to host and port (HostAt to the authority's end),
        // never to user information, path, query or fragment.
        const bool caseless = i < schemeEnd || (i >= p.HostAt && i < authorityEnd);
        const auto lowerIf = [caseless](char c) { return caseless ? lowerASCII(c) : c; };
        // An escape needs two hex digits after the "%"; a lone or malformed "%" is copied as
        // written.
        if (url[i] == '%' && i + 2 < url.size() && isHexDigit(url[i + 1]) && isHexDigit(url[i + 2])) {
            const auto c = static_cast<char>(hexDigitValue(url[i + 1]) * 16 + hexDigitValue(url[i + 2]));
            const bool unreserved = isAlpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                    c == '~';
            // "%7e" becomes "~" and "%41" within the host becomes "a", while "%2f" stays escaped
            // as "%2F".
            if (unreserved) {
                out.push_back(lowerIf(c));
            } else {
                out.push_back('%');
                out.push_back(upperASCII(url[i + 1]));
                out.push_back(upperASCII(url[i + 2]));
            }
            i += 2;
        } else {
            out.push_back(lowerIf(url[i]));
        }
    }
    return out;
}

std::optional<passwordSpan> findPassword(std::string_view url) {
    const urlParts p = parseURL(url, schemeRule::strict);
    if (!p.HasPassword) return std::nullopt;
    return passwordSpan{.At = p.PasswordAt, .Len = p.Password.size()};
}

std::string redactedURL(std::string_view url) {
    const std::optional<passwordSpan> password = findPassword(url);
    if (!password) return std::string(url);
    std::string out(url);
    // An empty password (Len 0) is still marked, because replace inserts "xxxxx" at its offset.
    out.replace(password->At, password->Len, "xxxxx");
    return out;
}

std::string withoutPassword(std::string text, std::string_view url) {
    const std::optional<passwordSpan> span = findPassword(url);
    if (!span || span->Len < 3) return text;
    // The offsets come from the strict parse of url, so the password is cut from url, not from
    // text.
    const std::string_view password = url.substr(span->At, span->Len);
    // The search resumes just past the five inserted x's, so the replacement itself is never
    // rescanned.
    for (auto at = text.find(password); at != std::string::npos; at = text.find(password, at + 5)) {
        text.replace(at, password.size(), "xxxxx");
    }
    return text;
}

}  // namespace qel
