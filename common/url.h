// URLs as this system reads them: one parser that splits a URL into its parts, the form
// in which two URLs are compared, and the redaction of a URL's password.
//
// The parser never fails: it splits any text, and each caller judges the parts (an
// http:// or https:// URL for the HTTP client and the backup list, a port from 1 to 65535
// for qel-check). It does not decode percent escapes and does not check characters.
// A URL is read as scheme "://" authority rest, where the authority runs to the first
// "/", "?" or "#" and the rest is the path, query and fragment from there on. The user
// information is what stands before the authority's last "@", and its password what
// follows the first ":" of that; the host and port follow the last "@". A host between
// "[" and "]" is an IPv6 literal, whose port follows the "]:"; any other host's port
// follows its last ":".
//
// Two readings of the scheme, by schemeRule; every other rule is the same for both.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

enum class schemeRule {
    // The scheme is everything before the first "://", whatever it holds; a URL without
    // "://" has none and starts with its authority. How the HTTP client, the backup list
    // and qel-check read the URLs they send to or check: what this reading does not find
    // to be http or https is refused.
    upToMark,
    // The scheme is a letter, then letters, digits, "+", "-" or ".", right before "://";
    // without one, a leading "//" opens the authority, and otherwise the URL starts with
    // it. How a password is found for redaction, so that text such as
    // "user:password@host/p?next=http://x" has its password found even without a scheme.
    strict,
};

// The parts of one URL, as views into the text given to parseURL (which must outlive
// them), with their offsets where a caller edits the text in place.
struct urlParts {
    bool HasScheme = false;
    std::string_view Scheme;  // as written, without "://"
    std::size_t AuthorityAt = 0;
    std::string_view Authority;  // user information, host and port
    bool HasUserInfo = false;
    std::string_view UserInfo;  // before the authority's last "@"
    bool HasPassword = false;
    std::size_t PasswordAt = 0;
    std::string_view Password;  // after the user information's first ":"; may be empty
    std::size_t HostAt = 0;
    std::string_view HostAndPort;  // after the authority's last "@", brackets included
    std::string_view Host;         // without the brackets of an IPv6 literal and the port
    bool HasPort = false;
    std::string_view Port;  // as written after the host's ":"; may be empty
    std::string_view Rest;  // path, query and fragment, from the first "/", "?" or "#" on
};

urlParts parseURL(std::string_view url, schemeRule rule);

// The scheme of the URL (upToMark) with its ASCII letters in lower case; empty when it
// has none.
std::string lowerScheme(std::string_view url);

// Whether the URL (upToMark) has the scheme http or https, in any case: the only URLs
// the HTTP client sends requests to.
bool isHttpURL(std::string_view url);

// One spelling for each resource, so that URLs can be compared (the redirects a POST has
// already been sent to): the scheme, and the host with its port, in lower case;
// percent-encoded letters, digits and "-", ".", "_", "~" decoded (and then in lower case
// within the host); the hex digits of every other percent-encoded byte in upper case.
// Everything else is kept as written. Read by upToMark: the HTTP client compares only
// http and https URLs, where both rules agree.
std::string normalisedURL(std::string_view url);

// Where the password of a URL's user information lies (strict reading), as an offset
// and a length (the length may be 0); nothing when there is none.
struct passwordSpan {
    std::size_t At = 0;
    std::size_t Len = 0;
};
std::optional<passwordSpan> findPassword(std::string_view url);

// The URL with the password of its user information, if any, shown as "xxxxx"; for
// every place where a URL is shown (the start-up line, the monitoring, error texts,
// qel-check). Nothing else changes.
std::string redactedURL(std::string_view url);

// `text` (a failure's reason, which may quote the URL it failed on) with every
// appearance of the URL's password shown as "xxxxx". A password of one or two bytes is
// left alone: it is no secret worth garbling the text for.
std::string withoutPassword(std::string text, std::string_view url);

}  // namespace qel
