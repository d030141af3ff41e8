// Text from outside (the node, the network, the operator's command line and
// environment) as this system shows it: one function for each way of showing it, by
// where it is shown. Each rule keeps the text from forging a line or from making one
// read as something else (the characters of disguisesText in common/utf8.h); they differ
// in what they do with such a character and with a byte that is not UTF-8, because what
// reads the output differs:
//
//   rule          for                 quotes added        disguising character  byte not UTF-8
//   escapeControl log lines           none                \n \r \t \xHH \uHHHH  \xHH
//   nodeText      log lines (node)    none                as escapeControl, cut after maxNodeTextChars
//   quoted        option messages     "...", \" and \\    \a..\v \xHH \uHHHH    \xHH
//                                     (and \uHHHH or \UHHHHHHHH for every character that does not print)
//   shownText     JSON summary        none                U+FFFD                U+FFFD
//   label         Prometheus labels   "...", \" and \\    U+FFFD                U+FFFD
//   quoteText     devnode log         a JSON string       JSON's escapes        U+FFFD
//                                     (\" \\ \b \f \n \r \t \u00hh), then \uHHHH for the others
//
// Every other character, UTF-8 included, is kept as it is. None of them fails or
// throws anything but std::bad_alloc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel {

// For log lines, and for qel-check's report, of text from the node or the operator's
// environment: control characters escaped (\n, \r, \t, \xHH for the other C0 controls
// and DEL, \uHHHH for C1 controls), and so are the line and paragraph separators and the
// bidirectional controls (\uHHHH); a byte that starts no valid UTF-8 sequence is \xHH.
// Adds no quotes: a line that quotes such text writes "\"{}\"" around it.
std::string escapeControl(std::string_view text);

// Most characters of node text that one log line shows.
inline constexpr std::size_t maxNodeTextChars = 200;

// For log lines of text the node sent (error texts, verdicts, reply bodies): its first
// maxNodeTextChars characters (a valid UTF-8 sequence is one character, any other byte
// one as well), followed, when there is more, by " [... N more bytes]"; then escaped as
// escapeControl does. Text of up to maxNodeTextChars characters is only escaped.
std::string nodeText(std::string_view text);

// For log lines and qel-check's report, of a URL the operator gave (the node, a backup,
// a proxy): redactedURL (common/url.h), then escapeControl.
std::string shownURL(std::string_view url);

// For log lines of a URL the node sent (a redirect's target): redactedURL, then nodeText.
std::string shownNodeURL(std::string_view url);

// For the messages about a refused option or environment value (the command line,
// TOV_QEL_MONITOR): double-quoted, with \" and \\; \a \b \f \n \r \t \v; \xhh for the
// other control bytes and for bytes that are not valid UTF-8; \uhhhh or \Uhhhhhhhh for
// every other character that does not print (controls, separators other than the blank,
// format characters, private use, noncharacters, unassigned planes). Printable
// characters are kept. Stricter than escapeControl, which keeps quotes, backslashes and
// the format and private-use characters as they are.
std::string quoted(std::string_view text);

// For the values of the JSON summary of the monitoring: well-formed UTF-8 without the
// characters that disguise a line; every byte that breaks the first rule and every
// character that breaks the second becomes U+FFFD. Nothing is escaped: the JSON writer
// does that.
std::string shownText(std::string_view text);

// For a Prometheus label value: shownText between double quotes, with backslash and
// double quote escaped.
std::string label(std::string_view value);

// For the development node's log, of text from the network (a worker's name, a path, a
// job id): a JSON string as the JSON library writes it (quote, backslash and C0
// controls escaped; what is not UTF-8 replaced by U+FFFD, the bytes of a sequence cut
// short by one U+FFFD in all, where shownText puts one per byte), with every other
// character that disguises a line written \uhhhh, as JSON reads it back.
std::string quoteText(std::string_view text);

}  // namespace qel
