// The writer of request bodies: the heartbeat and the submission.
//
// The input gives a hash rate (8 bytes, any bit pattern), a nonce (8 bytes) and, split at
// NUL bytes, an address, a worker name and a job ID of any bytes. Each body must parse
// back with the JSON library to the same values (texts with every byte that is not
// valid UTF-8 turned into U+FFFD), with its members in ascending key order, compact, and
// safe to embed: valid UTF-8, no control character, no <, > or &, no U+2028 or U+2029.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "miner/json.h"

namespace {

using json = nlohmann::json;

// The keys of the top-level object, in the order written.
struct keyOrder : nlohmann::json_sax<json> {
    std::vector<std::string> Keys;
    int Depth = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        ++Depth;
        return true;
    }
    bool key(string_t& k) override {
        if (Depth == 1) Keys.push_back(k);
        return true;
    }
    bool end_object() override {
        --Depth;
        return true;
    }
    bool start_array(std::size_t) override {
        ++Depth;
        return true;
    }
    bool end_array() override {
        --Depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

void checkSafeAndCompact(const std::string& body) {
    FUZZ_CHECK(fuzzsupport::validUTF8(body));
    FUZZ_CHECK(body.find("\xE2\x80\xA8") == std::string::npos);
    FUZZ_CHECK(body.find("\xE2\x80\xA9") == std::string::npos);
    bool inString = false, escape = false;
    for (const char c : body) {
        const auto b = static_cast<unsigned char>(c);
        FUZZ_CHECK(b >= 0x20 && c != '<' && c != '>' && c != '&');
        if (inString) {
            if (escape) {
                escape = false;
            } else if (c == '\\') {
                escape = true;
            } else if (c == '"') {
                inString = false;
            }
        } else {
            FUZZ_CHECK(c != ' ');
            if (c == '"') inString = true;
        }
    }
}

json parseBack(const std::string& body, const std::vector<std::string>& wantKeys) {
    keyOrder order;
    FUZZ_CHECK(json::sax_parse(body, &order, json::input_format_t::json, /*strict=*/true));
    FUZZ_CHECK(order.Keys == wantKeys);
    json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(j.is_object());
    return j;
}

void checkNumberText(double value) {
    const std::string text = qel::jsonNumber(value);
    if (!std::isfinite(value)) {
        FUZZ_CHECK(text == "0");
        return;
    }
    const double mag = std::fabs(value);
    const bool fixed = mag == 0 || (mag >= 1e-6 && mag < 1e21);
    FUZZ_CHECK(fixed == (text.find('e') == std::string::npos));
    if (fixed && std::trunc(value) == value) FUZZ_CHECK(text.find('.') == std::string::npos);
    // Reads back as the very same double (JSON's grammar, by the library).
    const json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(j.is_number());
    FUZZ_CHECK(j.get<double>() == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 16) return 0;
    double hashrate;
    std::uint64_t nonce;
    std::memcpy(&hashrate, data, 8);
    std::memcpy(&nonce, data + 8, 8);
    const std::string_view rest(reinterpret_cast<const char*>(data + 16), size - 16);
    const auto parts = fuzzsupport::splitAtNul(rest, 3);
    const std::string_view address = parts[0];
    const std::string_view workerName = parts.size() > 1 ? parts[1] : std::string_view();
    const std::string_view id = parts.size() > 2 ? parts[2] : std::string_view();

    checkNumberText(hashrate);

    const std::string beat = qel::heartbeatBody(address, hashrate, workerName);
    checkSafeAndCompact(beat);
    const json b = parseBack(beat, {"addr", "hashrate", "worker"});
    FUZZ_CHECK(b["addr"].is_string() && b["addr"].get<std::string>() == fuzzsupport::replaceInvalid(address));
    FUZZ_CHECK(b["worker"].is_string() && b["worker"].get<std::string>() == fuzzsupport::replaceInvalid(workerName));
    FUZZ_CHECK(b["hashrate"].is_number());
    FUZZ_CHECK(b["hashrate"].get<double>() == (std::isfinite(hashrate) ? hashrate : 0.0));

    const std::string sub = qel::submissionBody(id, nonce);
    checkSafeAndCompact(sub);
    const json s = parseBack(sub, {"id", "nonce"});
    FUZZ_CHECK(s["id"].is_string() && s["id"].get<std::string>() == fuzzsupport::replaceInvalid(id));
    FUZZ_CHECK(s["nonce"].is_string());
    const std::string digits = s["nonce"].get<std::string>();
    FUZZ_CHECK(!digits.empty() && digits.size() <= 20 && (digits == "0" || digits[0] != '0'));
    std::uint64_t back = 0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), back);
    FUZZ_CHECK(res.ec == std::errc() && res.ptr == digits.data() + digits.size() && back == nonce);
    return 0;
}
