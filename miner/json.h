// JSON of the node protocol: the request bodies we write and the replies we read.
//
// Writing: compact objects with their keys in ascending byte order, strings escaped so
// that they are safe inside HTML (<, >, & as \u003c, \u003e, \u0026), and numbers in the
// shortest form that reads back as the same double.
//
// Reading: exactly one value is read and whatever follows it is ignored. The whole value
// is validated before any field is filled; a member of the wrong kind fails the decoding
// but the other members are still filled; keys match exactly or case-insensitively.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "miner/replies.h"

namespace qel {

// A JSON string literal, quotes included. Bytes that are not valid UTF-8 become \ufffd.
std::string jsonString(std::string_view text);

// A JSON number: shortest round-trip digits, fixed notation for 1e-6 <= |x| < 1e21 and
// for zero, exponent notation otherwise. Not-a-number and infinities, which no caller
// produces, are written as 0 so that the body stays valid JSON.
std::string jsonNumber(double value);

// {"addr":...,"hashrate":...,"worker":...}
std::string heartbeatBody(std::string_view address, double hashrate, std::string_view workerName);

// {"id":...,"nonce":"<decimal>"}: the nonce travels as a string.
std::string submissionBody(std::string_view id, std::uint64_t nonce);

// What the one value of a reply turned out to be.
enum class replyKind { object, null, invalid };

// Decode one reply into a record. Returns false when the decoding failed; even then the
// members of the right kind have been filled, unless the body was not one complete,
// well-formed JSON object (then nothing is filled). The body null succeeds and fills
// nothing. `kind`, when given, receives what the value was.
bool decodeWork(std::string_view body, work& out);
bool decodeSubmitReply(std::string_view body, submitReply& out, replyKind* kind = nullptr);

// Deepest nesting of arrays and objects that a reply may have.
inline constexpr int maxJSONDepth = 10000;

}  // namespace qel
