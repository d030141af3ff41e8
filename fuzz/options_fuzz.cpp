// The command-line parser on arbitrary argument lists, and the pieces it is made of:
// the number reader of -threads, the quoting of refused values and the address test.
//
// The input is split at NUL bytes into arguments. Invariants: the parser either goes
// on (no exit status, nothing to print), asks for exit status 0 with exactly the usage
// listing, or asks for exit status 2 with one of its four messages followed by the
// listing. The whole input, read as one number, agrees with std::from_chars wherever
// both apply; a quoted text is valid UTF-8 without control characters.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "miner/options.h"

namespace {

const std::string program = "tov-qel-engine";

void checkParse(std::string_view input) {
    const auto args = fuzzsupport::splitAtNul(input, 64);
    const qel::parseResult r = qel::parseOptions(program, args);
    const std::string listing = qel::usageListing(program);
    if (!r.ExitStatus) {
        FUZZ_CHECK(r.ErrorText.empty());
        return;
    }
    if (*r.ExitStatus == 0) {
        FUZZ_CHECK(r.ErrorText == listing);
        return;
    }
    FUZZ_CHECK(*r.ExitStatus == 2);
    FUZZ_CHECK(r.ErrorText.size() > listing.size());
    FUZZ_CHECK(std::string_view(r.ErrorText).ends_with("\n" + listing));
    const std::string_view message(r.ErrorText);
    FUZZ_CHECK(message.starts_with("flag provided but not defined: -") ||
               message.starts_with("flag needs an argument: -") || message.starts_with("invalid value \"") ||
               message.starts_with("bad flag syntax: -"));
}

// The value of a number written without underscores, by std::from_chars: none, syntax
// or range, like parseInt64.
qel::intError reference(std::string_view text, std::int64_t& out) {
    out = 0;
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() >= 3 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 3 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s.remove_prefix(2);
    } else if (s.size() >= 3 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
        base = 8;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        base = 8;
        s.remove_prefix(1);
    }
    // from_chars takes no sign of its own here: the digits alone.
    if (s.empty() || s[0] == '+' || s[0] == '-') return qel::intError::syntax;
    std::uint64_t magnitude = 0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    if (res.ptr != s.data() + s.size()) {
        // A bad digit after an overflow still counts as a syntax error here; the callers
        // only compare where the digits are all good.
        return res.ec == std::errc::result_out_of_range ? qel::intError::range : qel::intError::syntax;
    }
    if (res.ec == std::errc::result_out_of_range) {
        out = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        return qel::intError::range;
    }
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    if ((!negative && magnitude >= limit) || (negative && magnitude > limit)) {
        out = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        return qel::intError::range;
    }
    out = negative ? static_cast<std::int64_t>(std::uint64_t{0} - magnitude) : static_cast<std::int64_t>(magnitude);
    return qel::intError::none;
}

bool digitsOnlyAfterPrefix(std::string_view text) {
    // Letters and digits only (after an optional sign and base prefix), so that the
    // first faulty character, if any, cannot hide behind an overflow differently.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    if (text.empty()) return false;
    for (const char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return false;
    }
    return true;
}

void checkNumber(std::string_view text) {
    std::int64_t got = 0;
    const qel::intError err = qel::parseInt64(text, got);
    if (err != qel::intError::none) {
        if (err == qel::intError::syntax) FUZZ_CHECK(got == 0);
    }
    if (text.find('_') == std::string_view::npos && digitsOnlyAfterPrefix(text)) {
        std::int64_t want = 0;
        const qel::intError wantErr = reference(text, want);
        // Both read every digit; they must agree on the verdict, and on the value when
        // there is one.
        if (wantErr == qel::intError::none || err == qel::intError::none) {
            FUZZ_CHECK(err == wantErr);
            FUZZ_CHECK(got == want);
        }
    }
    if (err == qel::intError::none && text.find('_') != std::string_view::npos) {
        // Underscores change nothing but the spelling.
        std::string plain;
        for (const char c : text) {
            if (c != '_') plain.push_back(c);
        }
        std::int64_t again = 0;
        FUZZ_CHECK(qel::parseInt64(plain, again) == qel::intError::none);
        FUZZ_CHECK(again == got);
    }
}

void checkQuoted(std::string_view text) {
    const std::string q = qel::quoted(text);
    FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
    FUZZ_CHECK(fuzzsupport::validUTF8(q));
    for (const char c : q) {
        const auto b = static_cast<unsigned char>(c);
        FUZZ_CHECK(b >= 0x20 && b != 0x7F);
    }
    // Quotes inside are always escaped.
    for (std::size_t i = 1; i + 1 < q.size(); ++i) {
        if (q[i] == '"') {
            std::size_t slashes = 0;
            for (std::size_t k = i; k > 1 && q[k - 1] == '\\'; --k) ++slashes;
            FUZZ_CHECK(slashes % 2 == 1);
        }
    }
}

void checkAddress(std::string_view text) {
    bool want = text.size() == 44 && text.starts_with("qel1");
    for (std::size_t i = 4; want && i < text.size(); ++i) {
        const char c = text[i];
        want = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    FUZZ_CHECK(qel::validAddr(text) == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkParse(input);
    checkNumber(input);
    checkQuoted(input);
    checkAddress(input);
    return 0;
}
