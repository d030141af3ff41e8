// The reader of the node's replies (getwork and submitwork) on arbitrary bodies.
//
// Every body: no crash, no undefined behaviour, every text field that comes out is
// valid UTF-8, and the body escaped for the log (as the node's texts are) is plain text. A body that is one complete,
// valid JSON text is also decoded a second way, through the JSON library's own event interface and the protocol's rules
// written out plainly here (members in order, exact key before a key that differs only in letter case, null leaves a
// field alone, a wrong kind fails but fills the rest, too deep fails as a whole), and the two decodings must agree
// field for field.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/shown.h"
#include "fuzz_support.h"
#include "miner/json.h"
#include "miner/logger.h"
#include "miner/state.h"
#include "miner/submit.h"

namespace {

using json = nlohmann::json;

enum class kind { text, whole, flag };

struct fieldRef {
    std::string_view Key;
    kind K;
    std::string* Text = nullptr;
    std::uint64_t* Whole = nullptr;
    bool* Flag = nullptr;
};

// One top-level member as the library saw it.
struct member {
    std::string Key;
    enum { string, unsignedNumber, boolean, null, other } What = other;
    std::string Text;
    std::uint64_t Whole = 0;
    bool Flag = false;
};

// The JSON library calls these as a parse goes (its SAX interface).
struct collector : nlohmann::json_sax<json> {
    int Depth = 0;
    int Deepest = 0;
    enum { unknown, object, nullValue, other } Top = unknown;
    std::vector<member> Members;
    std::string PendingKey;

    void scalar(member m) {
        if (Depth == 0) {
            Top = m.What == member::null ? nullValue : other;
        } else if (Depth == 1) {
            m.Key = PendingKey;
            Members.push_back(std::move(m));
        }
    }
    bool open(bool isObject) {
        if (Depth == 0) {
            Top = isObject ? object : other;
        } else if (Depth == 1) {
            member m;
            m.Key = PendingKey;
            Members.push_back(std::move(m));
        }
        ++Depth;
        if (Depth > Deepest) Deepest = Depth;
        return true;
    }
    bool null() override {
        member m;
        m.What = member::null;
        scalar(std::move(m));
        return true;
    }
    bool boolean(bool v) override {
        member m;
        m.What = member::boolean;
        m.Flag = v;
        scalar(std::move(m));
        return true;
    }
    bool number_integer(json::number_integer_t) override {
        scalar(member{});
        return true;
    }
    bool number_unsigned(json::number_unsigned_t v) override {
        member m;
        m.What = member::unsignedNumber;
        m.Whole = v;
        scalar(std::move(m));
        return true;
    }
    bool number_float(json::number_float_t, const json::string_t&) override {
        scalar(member{});
        return true;
    }
    bool string(json::string_t& v) override {
        member m;
        m.What = member::string;
        m.Text = v;
        scalar(std::move(m));
        return true;
    }
    bool binary(json::binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(true); }
    bool key(json::string_t& k) override {
        if (Depth == 1) PendingKey = k;
        return true;
    }
    bool end_object() override {
        --Depth;
        return true;
    }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override {
        --Depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The code point at the start of s (s is valid UTF-8 and not empty); advances s.
char32_t takeRune(std::string_view& s) {
    const std::size_t n = fuzzsupport::wellFormedAt(s);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    char32_t r = n == 1 ? p[0] : n == 2 ? (p[0] & 0x1F) : n == 3 ? (p[0] & 0x0F) : (p[0] & 0x07);
    for (std::size_t k = 1; k < n; ++k) r = r << 6 | (p[k] & 0x3F);
    s.remove_prefix(n);
    return r;
}

// Whether key differs from the lower-case field name only in letter case; the long s
// and the Kelvin sign count as s and k.
bool sameButCase(std::string_view key, std::string_view field) {
    for (const char f : field) {
        if (key.empty()) return false;
        const char32_t r = takeRune(key);
        const char32_t upper = f >= 'a' && f <= 'z' ? static_cast<char32_t>(f - 32) : static_cast<char32_t>(f);
        const bool same = r == static_cast<char32_t>(f) || r == upper || (f == 's' && r == 0x17F) ||
                          (f == 'k' && r == 0x212A);
        if (!same) return false;
    }
    return key.empty();
}

std::optional<std::size_t> fieldFor(const std::string& key, const std::vector<fieldRef>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].Key == key) return i;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (sameButCase(key, fields[i].Key)) return i;
    }
    return std::nullopt;
}

// The decoding of a valid JSON text by the rules alone. Returns the success flag.
bool decodeByRules(const collector& c, const std::vector<fieldRef>& fields) {
    if (c.Top == collector::nullValue) return true;
    if (c.Top != collector::object) return false;
    if (c.Deepest > qel::maxJSONDepth) return false;
    bool ok = true;
    for (const member& m : c.Members) {
        const auto i = fieldFor(m.Key, fields);
        if (!i) continue;
        const fieldRef& f = fields[*i];
        if (m.What == member::null) continue;
        if (f.K == kind::text && m.What == member::string) {
            *f.Text = m.Text;
        } else if (f.K == kind::whole && m.What == member::unsignedNumber) {
            *f.Whole = m.Whole;
        } else if (f.K == kind::flag && m.What == member::boolean) {
            *f.Flag = m.Flag;
        } else {
            ok = false;
        }
    }
    return ok;
}

std::vector<fieldRef> workFields(qel::work& w) {
    return {{"id", kind::text, &w.ID},
            {"header", kind::text, &w.Header},
            {"target", kind::text, &w.Target},
            {"seed", kind::text, &w.Seed},
            {"epoch", kind::whole, nullptr, &w.Epoch},
            {"height", kind::whole, nullptr, &w.Height},
            {"extranonce", kind::whole, nullptr, &w.Extranonce}};
}

std::vector<fieldRef> replyFields(qel::submitReply& r) {
    return {{"result", kind::text, &r.Result},
            {"hash", kind::text, &r.Hash},
            {"block", kind::flag, nullptr, nullptr, &r.Block},
            {"error", kind::text, &r.Error}};
}

bool sameFields(const std::vector<fieldRef>& a, const std::vector<fieldRef>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        switch (a[i].K) {
            case kind::text:
                if (*a[i].Text != *b[i].Text) return false;
                break;
            case kind::whole:
                if (*a[i].Whole != *b[i].Whole) return false;
                break;
            case kind::flag:
                if (*a[i].Flag != *b[i].Flag) return false;
                break;
        }
    }
    return true;
}

void textsAreUTF8(const std::vector<fieldRef>& fields) {
    for (const auto& f : fields) {
        if (f.K == kind::text) FUZZ_CHECK(fuzzsupport::validUTF8(*f.Text));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    qel::work w;
    qel::submitReply r;
    const bool workOK = qel::decodeWork(body, w);
    const bool replyOK = qel::decodeSubmitReply(body, r);
    const auto wf = workFields(w);
    const auto rf = replyFields(r);
    textsAreUTF8(wf);
    textsAreUTF8(rf);
    FUZZ_CHECK(fuzzsupport::plainText(qel::escapeControl(body)));

    // The second decoding, for bodies that are exactly one valid JSON text. A leading byte
    // order mark, which the library skips and the protocol refuses, is left out.
    if (body.starts_with("\xEF\xBB\xBF")) return 0;
    collector c;
    bool valid = false;
    try {
        valid = json::sax_parse(body.begin(), body.end(), &c, json::input_format_t::json, /*strict=*/true);
    } catch (...) {
        valid = false;
    }
    if (!valid) return 0;

    qel::work w2;
    qel::submitReply r2;
    const auto wf2 = workFields(w2);
    const auto rf2 = replyFields(r2);
    const bool workOK2 = decodeByRules(c, wf2);
    const bool replyOK2 = decodeByRules(c, rf2);
    FUZZ_CHECK(workOK == workOK2);
    FUZZ_CHECK(replyOK == replyOK2);
    FUZZ_CHECK(sameFields(wf, wf2));
    FUZZ_CHECK(sameFields(rf, rf2));
    return 0;
}
