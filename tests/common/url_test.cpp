// The URL parser, the comparison form of a URL and the redaction of its password
// (common/url.h).
#include "common/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using qel::schemeRule;

struct partsCase {
    std::string Url;
    schemeRule Rule;
    std::optional<std::string> Scheme;  // nothing: no scheme
    std::string Authority;
    std::optional<std::string> UserInfo;
    std::optional<std::string> Password;
    std::string Host;
    std::optional<std::string> Port;
    std::string Rest;
};

TEST(ParseURL, SplitsEveryPart) {
    constexpr auto upTo = schemeRule::upToMark;
    constexpr auto strict = schemeRule::strict;
    const auto none = std::nullopt;
    const partsCase cases[] = {
        // Schemes.
        {"http://h", upTo, "http", "h", none, none, "h", none, ""},
        {"HTTPS://H:8443/p", upTo, "HTTPS", "H:8443", none, none, "H", "8443", "/p"},
        {"ftp://h/x", upTo, "ftp", "h", none, none, "h", none, "/x"},
        {"http://", upTo, "http", "", none, none, "", none, ""},
        {"h:80/p", upTo, none, "h:80", none, none, "h", "80", "/p"},
        {"", upTo, none, "", none, none, "", none, ""},
        // Everything before the first "://" is the scheme by one rule, and nothing is by
        // the other, which finds the password of a URL without a scheme.
        {"u:p@h/x://y", upTo, "u:p@h/x", "y", none, none, "y", none, ""},
        {"u:p@h/x://y", strict, none, "u:p@h", "u:p", "p", "h", none, "/x://y"},
        {"1a://u:p@h", upTo, "1a", "u:p@h", "u:p", "p", "h", none, ""},
        {"1a://u:p@h", strict, none, "1a:", none, none, "1a", "", "//u:p@h"},
        {"a+b-c.d://h", strict, "a+b-c.d", "h", none, none, "h", none, ""},
        {"//u:p@h/x", strict, none, "u:p@h", "u:p", "p", "h", none, "/x"},
        {"//u:p@h/x", upTo, none, "", none, none, "", none, "//u:p@h/x"},
        {"http:alice:Secret9@host", strict, none, "http:alice:Secret9@host", "http:alice:Secret9", "alice:Secret9",
         "host", none, ""},
        // Ports, as written.
        {"http://h:", upTo, "http", "h:", none, none, "h", "", ""},
        {"http://h:99999", upTo, "http", "h:99999", none, none, "h", "99999", ""},
        {"http://h:x1?q", upTo, "http", "h:x1", none, none, "h", "x1", "?q"},
        // User information: to the last "@", its password from the first ":".
        {"http://user@host/x", upTo, "http", "user@host", "user", none, "host", none, "/x"},
        {"http://user:@host", upTo, "http", "user:@host", "user:", "", "host", none, ""},
        {"http://a:b:c@host", upTo, "http", "a:b:c@host", "a:b:c", "b:c", "host", none, ""},
        {"http://a:b@c@host:1/p?q=x@y#f", upTo, "http", "a:b@c@host:1", "a:b@c", "b@c", "host", "1", "/p?q=x@y#f"},
        {"http://host/p?u=a:b@c", upTo, "http", "host", none, none, "host", none, "/p?u=a:b@c"},
        {"http://host#a:b@c", upTo, "http", "host", none, none, "host", none, "#a:b@c"},
        // IPv6 hosts: the port follows the "]".
        {"http://[::1]:8080/p", upTo, "http", "[::1]:8080", none, none, "::1", "8080", "/p"},
        {"http://u:p@[::1]/", upTo, "http", "u:p@[::1]", "u:p", "p", "::1", none, "/"},
        {"https://[fe80::1%25eth0]:1", upTo, "https", "[fe80::1%25eth0]:1", none, none, "fe80::1%25eth0", "1", ""},
        {"http://[::1]:", upTo, "http", "[::1]:", none, none, "::1", "", ""},
        {"http://[::1]x:80", upTo, "http", "[::1]x:80", none, none, "::1", none, ""},
        {"http://[::1", upTo, "http", "[::1", none, none, "::1", none, ""},
        {"[::1]:8080", upTo, none, "[::1]:8080", none, none, "::1", "8080", ""},
        {"http://::1:8080", upTo, "http", "::1:8080", none, none, "::1", "8080", ""},
    };
    for (const partsCase& c : cases) {
        SCOPED_TRACE(c.Url + (c.Rule == upTo ? " (up to the mark)" : " (strict)"));
        const qel::urlParts p = qel::parseURL(c.Url, c.Rule);
        EXPECT_EQ(p.HasScheme, c.Scheme.has_value());
        if (c.Scheme) {
            EXPECT_EQ(p.Scheme, *c.Scheme);
        }
        EXPECT_EQ(p.Authority, c.Authority);
        EXPECT_EQ(c.Url.substr(p.AuthorityAt, p.Authority.size()), c.Authority);
        EXPECT_EQ(p.HasUserInfo, c.UserInfo.has_value());
        if (c.UserInfo) {
            EXPECT_EQ(p.UserInfo, *c.UserInfo);
        }
        EXPECT_EQ(p.HasPassword, c.Password.has_value());
        if (c.Password) {
            EXPECT_EQ(p.Password, *c.Password);
            EXPECT_EQ(c.Url.substr(p.PasswordAt, p.Password.size()), *c.Password);
        }
        EXPECT_EQ(p.Host, c.Host);
        EXPECT_EQ(c.Url.substr(p.HostAt, p.HostAndPort.size()), p.HostAndPort);
        EXPECT_EQ(p.HasPort, c.Port.has_value());
        if (c.Port) {
            EXPECT_EQ(p.Port, *c.Port);
        }
        EXPECT_EQ(p.Rest, c.Rest);
    }
}

TEST(ParseURL, OnlyHttpAndHttpsAreHttpURLs) {
    struct schemeCase {
        std::string Url;
        std::string Scheme;
        bool Http;
    };
    const schemeCase cases[] = {
        {"http://h", "http", true},
        {"https://h", "https", true},
        {"HtTpS://h", "https", true},
        {"http://", "http", true},
        {"ftp://h", "ftp", false},
        {"httpx://h", "httpx", false},
        {"http:/h", "", false},
        {"h:80", "", false},
        {"", "", false},
        {" http://h", " http", false},
        {"HTTP\xc3\x89://h", "http\xc3\x89", false},  // only ASCII letters change case
        {"x/http://h", "x/http", false},
    };
    for (const schemeCase& c : cases) {
        EXPECT_EQ(qel::lowerScheme(c.Url), c.Scheme) << c.Url;
        EXPECT_EQ(qel::isHttpURL(c.Url), c.Http) << c.Url;
    }
}

TEST(NormalisedURL, OneSpellingForEachResource) {
    struct normCase {
        std::string Url, Want;
    };
    const normCase cases[] = {
        {"http://h/p", "http://h/p"},
        {"HTTP://Ex.COM:80/A/B?Q#F", "http://ex.com:80/A/B?Q#F"},
        {"http://U:P@H/X", "http://U:P@h/X"},
        {"http://h/%41%62%2d%2E%5f%7E", "http://h/Ab-._~"},
        {"http://h/%2f%3a%c3%a9", "http://h/%2F%3A%C3%A9"},
        {"http://%41b.COM/%41", "http://ab.com/A"},
        {"http://[FE80::A%25ETH0]:1/", "http://[fe80::a%25eth0]:1/"},
        {"http://h/%4", "http://h/%4"},
        {"http://h/%zz%", "http://h/%zz%"},
        {"http://h/%%41", "http://h/%A"},
    };
    for (const normCase& c : cases) EXPECT_EQ(qel::normalisedURL(c.Url), c.Want) << c.Url;
    // Two spellings of one resource meet.
    EXPECT_EQ(qel::normalisedURL("HTTPS://Pool.Example/a%2fb"), qel::normalisedURL("https://pool.example/a%2Fb"));
    EXPECT_NE(qel::normalisedURL("https://pool.example/A"), qel::normalisedURL("https://pool.example/a"));
}

TEST(Redaction, HidesThePasswordAndNothingElse) {
    struct redactCase {
        std::string Url, Want;
    };
    const redactCase cases[] = {
        {"https://user:secret@pool.example.com:8443/p", "https://user:xxxxx@pool.example.com:8443/p"},
        {"http://user:@host", "http://user:xxxxx@host"},
        {"http://user@host/x", "http://user@host/x"},
        {"http://a:b@c@host:1/p?q=x@y#f", "http://a:xxxxx@host:1/p?q=x@y#f"},
        {"http://alice:Secret9@[::1]:8080/p", "http://alice:xxxxx@[::1]:8080/p"},
        {"u:p@host/x://y", "u:xxxxx@host/x://y"},
        {"//u:p@host/x", "//u:xxxxx@host/x"},
        {"http:alice:Secret9@host", "http:xxxxx@host"},
        {"http://host/p?u=a:b@c", "http://host/p?u=a:b@c"},
        {"http://h\n:pw\x1b@host", "http://h\n:xxxxx@host"},  // control bytes are not escaped here
        {"", ""},
    };
    for (const redactCase& c : cases) {
        EXPECT_EQ(qel::redactedURL(c.Url), c.Want) << c.Url;
        const std::optional<qel::passwordSpan> span = qel::findPassword(c.Url);
        EXPECT_EQ(span.has_value(), c.Url != c.Want) << c.Url;
        if (span) {
            std::string redacted = c.Url;
            redacted.replace(span->At, span->Len, "xxxxx");
            EXPECT_EQ(redacted, c.Want) << c.Url;
        }
    }
    // A long password goes whole.
    const std::string longPassword(100000, 'p');
    EXPECT_EQ(qel::redactedURL("http://u:" + longPassword + "@h/"), "http://u:xxxxx@h/");
}

TEST(Redaction, TakesThePasswordOutOfAFailuresReason) {
    struct reasonCase {
        std::string Url, Reason, Want;
    };
    const reasonCase cases[] = {
        {"http://u:secret@h/", "bad URL http://u:secret@h/ (secret)", "bad URL http://u:xxxxx@h/ (xxxxx)"},
        {"http://u:ab@h/", "ab: no ab", "ab: no ab"},  // too short to be worth it
        {"http://u:abc@h/", "abcabc", "xxxxxxxxxx"},
        {"http://u:aaa@h/", "aaaaaaa", "xxxxxxxxxxa"},
        {"http://u:xxxxx@h/", "xxxxx", "xxxxx"},
        {"http://u@h/", "u@h refused", "u@h refused"},
        {"http://h/", "", ""},
    };
    for (const reasonCase& c : cases) EXPECT_EQ(qel::withoutPassword(c.Reason, c.Url), c.Want) << c.Reason;
}

}  // namespace
