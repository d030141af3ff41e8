#include "miner/json.h"

#include <charconv>
#include <cmath>
#include <span>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/utf8.h"

namespace qel {

namespace {

// ---- Reading -----------------------------------------------------------------------

// The JSON lexer we hand replies to is stricter than the protocol in a few places: it
// rejects invalid UTF-8 and lone surrogate escapes inside strings (which must become
// U+FFFD), fails on numbers too large for a double (which must merely be of the wrong
// kind for every field), and skips a leading byte order mark (which must be an error).
// This pass rewrites exactly those spots and leaves everything else to the lexer.

bool isNumberByte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool validNumber(std::string_view t) {
    std::size_t i = 0, n = t.size();
    if (i < n && t[i] == '-') ++i;
    if (i >= n || !isDigit(t[i])) return false;
    if (t[i] == '0') {
        ++i;
    } else {
        while (i < n && isDigit(t[i])) ++i;
    }
    if (i < n && t[i] == '.') {
        ++i;
        if (i >= n || !isDigit(t[i])) return false;
        while (i < n && isDigit(t[i])) ++i;
    }
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        if (i >= n || !isDigit(t[i])) return false;
        while (i < n && isDigit(t[i])) ++i;
    }
    return i == n;
}

// A whole number from 0 to 18446744073709551615 written without sign, fraction or exponent.
bool plainUnsigned(std::string_view t) {
    if (t.empty() || t.size() > 20) return false;
    for (char c : t) {
        if (!isDigit(c)) return false;
    }
    if (t.size() > 1 && t[0] == '0') return false;
    return t.size() < 20 || t <= "18446744073709551615";
}

int hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return -1;
    int v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        const int d = hexDigitValue(s[k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// Copies the string body that starts at `i` (just after its opening quote) and returns the
// position after its closing quote (or the end of the text).
std::size_t normaliseString(std::string_view in, std::size_t i, std::string& out) {
    const std::size_t n = in.size();
    while (i < n) {
        const char c = in[i];
        if (c == '"') {
            out.push_back('"');
            return i + 1;
        }
        if (c == '\\') {
            if (i + 1 < n && in[i + 1] == 'u') {
                const int cp = hex4(in, i + 2);
                if (cp >= 0xD800 && cp < 0xDC00) {
                    const int low = i + 7 < n && in[i + 6] == '\\' && in[i + 7] == 'u' ? hex4(in, i + 8) : -1;
                    if (low >= 0xDC00 && low < 0xE000) {
                        out.append(in.substr(i, 12));
                        i += 12;
                    } else {
                        out.append("\\ufffd");  // a high surrogate without its low half
                        i += 6;
                    }
                    continue;
                }
                if (cp >= 0xDC00 && cp < 0xE000) {
                    out.append("\\ufffd");  // a low surrogate on its own
                    i += 6;
                    continue;
                }
            }
            // Any other escape is copied; the lexer judges it.
            out.append(in.substr(i, std::min<std::size_t>(2, n - i)));
            i += 2;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(c);  // control characters stay and are rejected by the lexer
            ++i;
            continue;
        }
        const std::size_t len = decodeUtf8(in.substr(i)).Len;
        if (len == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(in.substr(i, len));
            i += len;
        }
    }
    return n;
}

std::string normalise(std::string_view in) {
    std::string out;
    out.reserve(in.size() + 16);
    std::size_t i = 0;
    const std::size_t n = in.size();
    while (i < n) {
        const char c = in[i];
        if (c == '"') {
            out.push_back('"');
            i = normaliseString(in, i + 1, out);
        } else if (c == '-' || isDigit(c)) {
            std::size_t j = i;
            while (j < n && isNumberByte(in[j])) ++j;
            const std::string_view token = in.substr(i, j - i);
            // A well-formed number that no unsigned field accepts is wrong for every field;
            // -1 is such a number and, unlike 1e400, always lexes.
            if (validNumber(token) && !plainUnsigned(token)) {
                out.append("-1");
            } else {
                out.append(token);
            }
            i = j;
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            out.push_back('#');  // never valid outside a string, byte order mark included
            ++i;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

enum class fieldKind { text, whole, flag };

struct fieldSlot {
    std::string_view Key;  // lower-case ASCII letters
    fieldKind Kind;
    std::string* Text = nullptr;
    std::uint64_t* Whole = nullptr;
    bool* Flag = nullptr;
};

// Case-insensitive key match: ASCII letters in either case, and the two non-ASCII
// runes that fold to ASCII letters: U+017F (long s) to s and U+212A (Kelvin sign) to k.
bool foldEquals(std::string_view key, std::string_view field) {
    std::size_t i = 0, f = 0;
    while (i < key.size()) {
        if (f >= field.size()) return false;
        const auto [r, len] = decodeUtf8(key.substr(i));
        if (len == 0) return false;
        const char32_t want = static_cast<unsigned char>(field[f]);
        const char32_t upper = want >= 'a' && want <= 'z' ? want - 32 : want;
        const bool same = r == want || r == upper || (want == 's' && r == 0x17F) || (want == 'k' && r == 0x212A);
        if (!same) return false;
        i += len;
        ++f;
    }
    return f == field.size();
}

struct assignment {
    std::size_t Field;
    std::variant<std::string, std::uint64_t, bool> Value;
};

// Receives the lexer's events for one value. Member values of the top-level object are
// collected as assignments and applied only after the whole value has been read.
struct replyReader {
    using json = nlohmann::json;

    std::span<const fieldSlot> Fields;
    std::vector<assignment> Assignments;
    int Depth = 0;
    int Field = -1;  // field of the current top-level member, -1 when none matches
    bool TopObject = false;
    bool TopNull = false;
    bool WrongKind = false;

    explicit replyReader(std::span<const fieldSlot> f) : Fields(f) {}

    int lookup(const std::string& key) const {
        for (std::size_t i = 0; i < Fields.size(); ++i) {
            if (Fields[i].Key == key) return static_cast<int>(i);
        }
        for (std::size_t i = 0; i < Fields.size(); ++i) {
            if (foldEquals(key, Fields[i].Key)) return static_cast<int>(i);
        }
        return -1;
    }

    // A scalar of the given kind as a top-level member value.
    bool member(fieldKind kind, std::variant<std::string, std::uint64_t, bool> value) {
        if (Depth == 0) return false;  // the reply is not an object
        if (Depth == 1 && Field >= 0) {
            const auto i = static_cast<std::size_t>(Field);
            if (Fields[i].Kind == kind) {
                Assignments.push_back({i, std::move(value)});
            } else {
                WrongKind = true;
            }
        }
        return true;
    }

    bool wrongMember() {
        if (Depth == 0) return false;
        if (Depth == 1 && Field >= 0) WrongKind = true;
        return true;
    }

    bool open() {
        if (Depth == 1 && Field >= 0) WrongKind = true;
        return ++Depth <= maxJSONDepth;
    }

    bool null() {
        if (Depth == 0) TopNull = true;
        return true;  // a null member leaves its field as it is
    }
    bool boolean(bool v) { return member(fieldKind::flag, v); }
    bool number_integer(json::number_integer_t) { return wrongMember(); }
    bool number_unsigned(json::number_unsigned_t v) { return member(fieldKind::whole, std::uint64_t{v}); }
    bool number_float(json::number_float_t, const json::string_t&) { return wrongMember(); }
    bool string(json::string_t& v) { return member(fieldKind::text, std::move(v)); }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) {
        if (Depth == 0) TopObject = true;
        return open();
    }
    bool key(json::string_t& k) {
        if (Depth == 1) Field = lookup(k);
        return true;
    }
    bool end_object() {
        --Depth;
        return true;
    }
    bool start_array(std::size_t) {
        if (Depth == 0) return false;  // the reply is not an object
        return open();
    }
    bool end_array() {
        --Depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

bool decodeInto(std::string_view body, std::span<const fieldSlot> fields, replyKind* kind) {
    if (kind) *kind = replyKind::invalid;
    replyReader reader(fields);
    try {
        const std::string text = normalise(body);
        const bool parsed = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader,
                                                      nlohmann::json::input_format_t::json, /*strict=*/false);
        if (!parsed) return false;
    } catch (...) {
        return false;  // nothing escapes the decoder; a reply we cannot hold is not decoded
    }
    if (reader.TopNull) {
        if (kind) *kind = replyKind::null;
        return true;
    }
    if (!reader.TopObject) return false;
    if (kind) *kind = replyKind::object;
    for (auto& a : reader.Assignments) {
        const fieldSlot& slot = fields[a.Field];
        switch (slot.Kind) {
            case fieldKind::text: *slot.Text = std::move(std::get<std::string>(a.Value)); break;
            case fieldKind::whole: *slot.Whole = std::get<std::uint64_t>(a.Value); break;
            case fieldKind::flag: *slot.Flag = std::get<bool>(a.Value); break;
        }
    }
    return !reader.WrongKind;
}

}  // namespace

// ---- Writing -----------------------------------------------------------------------

std::string jsonString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    walkUtf8(
        text,
        [&](char32_t cp, std::string_view bytes) {
            switch (cp) {
                case '"': out.append("\\\""); break;
                case '\\': out.append("\\\\"); break;
                case '\b': out.append("\\b"); break;
                case '\f': out.append("\\f"); break;
                case '\n': out.append("\\n"); break;
                case '\r': out.append("\\r"); break;
                case '\t': out.append("\\t"); break;
                case 0x2028: out.append("\\u2028"); break;
                case 0x2029: out.append("\\u2029"); break;
                default:
                    if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
                        out.append("\\u00");
                        appendHex(out, static_cast<std::uint8_t>(cp));
                    } else {
                        out.append(bytes);
                    }
            }
        },
        [&](unsigned char) { out.append("\\ufffd"); });
    out.push_back('"');
    return out;
}

std::string jsonNumber(double value) {
    if (!std::isfinite(value)) return "0";
    char buf[64];
    const double mag = std::fabs(value);
    const bool exponent = mag != 0 && (mag < 1e-6 || mag >= 1e21);
    const auto res = std::to_chars(buf, buf + sizeof buf, value,
                                   exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string out(buf, res.ptr);
    // A negative exponent is written without its leading zero: 1e-07 becomes 1e-7.
    const std::size_t n = out.size();
    if (exponent && n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
        out.erase(n - 2, 1);
    }
    return out;
}

std::string heartbeatBody(std::string_view address, double hashrate, std::string_view workerName) {
    return "{\"addr\":" + jsonString(address) + ",\"hashrate\":" + jsonNumber(hashrate) +
           ",\"worker\":" + jsonString(workerName) + "}";
}

std::string submissionBody(std::string_view id, std::uint64_t nonce) {
    return "{\"id\":" + jsonString(id) + ",\"nonce\":\"" + std::to_string(nonce) + "\"}";
}

// ---- Reading -----------------------------------------------------------------------

bool decodeWork(std::string_view body, work& out) {
    const fieldSlot fields[] = {
        {"id", fieldKind::text, &out.ID},
        {"header", fieldKind::text, &out.Header},
        {"target", fieldKind::text, &out.Target},
        {"seed", fieldKind::text, &out.Seed},
        {"epoch", fieldKind::whole, nullptr, &out.Epoch},
        {"height", fieldKind::whole, nullptr, &out.Height},
        {"extranonce", fieldKind::whole, nullptr, &out.Extranonce},
    };
    return decodeInto(body, fields, nullptr);
}

bool decodeSubmitReply(std::string_view body, submitReply& out, replyKind* kind) {
    const fieldSlot fields[] = {
        {"result", fieldKind::text, &out.Result},
        {"hash", fieldKind::text, &out.Hash},
        {"block", fieldKind::flag, nullptr, nullptr, &out.Block},
        {"error", fieldKind::text, &out.Error},
    };
    return decodeInto(body, fields, kind);
}

}  // namespace qel
