// The one HTTP client of the process (libcurl). Every exchange:
//  - is bounded by one overall limit of 15 seconds (connecting, redirects, reply body);
//  - follows redirects over http and https only, 10 requests at most in all; a POST
//    follows only 307 and 308, which keep its body, and never goes back to a URL it has
//    already been sent to: any other redirect, or a loop, fails the exchange;
//  - verifies the server's certificate on https, against the authorities of
//    TOV_QEL_CA_FILE when set, checks its public key against TOV_QEL_PINNED_KEY when set,
//    and keeps no cookies;
//  - reads at most 1 MiB of reply body, and stops reading as soon as the one JSON value
//    the reply carries is complete.
// Safe to use from any number of threads at once: each thread has its own curl handle,
// kept for connection reuse.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.h"  // redactedURL, for every place that shows a URL it was given
#include "miner/error.h"
#include "miner/settings.h"

namespace qel {

// Sets up libcurl for the whole process and ignores SIGPIPE (a peer that hangs up must
// not kill the miner). Call once, before any other thread starts; later calls do nothing.
void initHttp();

// Most reply body bytes (after content decoding) that are kept.
inline constexpr std::size_t maxReplyBytes = 1 << 20;

struct httpReply {
    // Set when the exchange failed before a reply arrived (no connection, the time limit,
    // an unusable URL, too many redirects, a redirect a POST does not follow):
    // `Get "URL": reason` or `Post "URL": reason`, control characters escaped and node
    // text cut short. The other members are then meaningless.
    std::optional<failure> Error;
    long Status = 0;   // status code of the final reply
    std::string Body;  // what was read of its body, at most maxReplyBytes
    // Body bytes that arrived (after content decoding), those not kept in `body` included:
    // reading stops soon after a value that cannot be a JSON object begins.
    std::size_t Received = 0;
    // False when the body could not be read whole: the time limit or a dropped connection
    // after the headers, or a value not complete within maxReplyBytes. Such a body is not
    // to be decoded.
    bool BodyComplete = false;
};

// GET with no body and no content type.
httpReply httpGet(const std::string& url);

struct postOptions {
    // False: the reply body is not read at all; the exchange ends with the reply's headers.
    bool ReadReply = true;
    // True: the request goes out on a new connection that is closed afterwards. A request
    // on a reused connection that turns out dead would be resent by libcurl; a request
    // that must reach the node at most once uses this.
    bool FreshConnection = false;
};

// POST of a JSON body with the one header "Content-Type: application/json".
httpReply httpPostJSON(const std::string& url, std::string_view body, postOptions options);

// The environment variables of the TLS settings, which hold for every node, the backups
// included, and every exchange with it: a PEM file of the certificate authorities trusted
// on https in place of the system's, and libcurl's pinned public key ("sha256//" and a
// base64 SHA-256 of the key's DER SubjectPublicKeyInfo, several separated by ";", or the
// path of a PEM or DER public key file).

// Takes the values of those variables for every later exchange; an empty one leaves its
// setting off. Returns the start-up lines: one for each setting in force, or, for a file
// that cannot be read or a CA file that holds no PEM certificate, one that says so. Such
// a setting stays in force all the same: https exchanges then fail with libcurl's reason,
// and never fall back to the system's authorities or to no pin; a file put right later
// is read by the next connection. Call once, before any other thread starts.
std::vector<std::string> useTLSSettings(std::string_view caFile, std::string_view pinnedKey);

}  // namespace qel
