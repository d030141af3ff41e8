// Helpers shared by the fuzz targets: a UTF-8 check and the replacement of bytes that
// are not valid UTF-8 by U+FFFD, written independently of the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzsupport {

// Length of the well-formed UTF-8 sequence at the start of s, or 0 (Unicode table 3-7:
// no overlong forms, no surrogates, nothing above U+10FFFF).
inline std::size_t wellFormedAt(std::string_view s) {
    auto b = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(s[k])); };
    if (s.empty()) return 0;
    const unsigned c = b(0);
    if (c < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (b(k) & 0x3F);
    }
    static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

inline bool validUTF8(std::string_view s) {
    while (!s.empty()) {
        const std::size_t n = wellFormedAt(s);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

// Valid UTF-8 without C0 or C1 control characters or DEL: what a terminal shows as text.
inline bool plainText(std::string_view s) {
    while (!s.empty()) {
        const std::size_t n = wellFormedAt(s);
        if (n == 0) return false;
        const auto c = static_cast<unsigned char>(s[0]);
        if (n == 1 && (c < 0x20 || c == 0x7F)) return false;
        if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[1]) < 0xA0) return false;  // U+0080..U+009F
        s.remove_prefix(n);
    }
    return true;
}

// Every byte that does not belong to a well-formed sequence becomes U+FFFD.
inline std::string replaceInvalid(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        const std::size_t n = wellFormedAt(s);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            s.remove_prefix(1);
        } else {
            out += s.substr(0, n);
            s.remove_prefix(n);
        }
    }
    return out;
}

// Splits the input at NUL bytes, into at most `most` parts (the last takes the rest).
inline std::vector<std::string_view> splitAtNul(std::string_view in, std::size_t most) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < most) {
        const std::size_t at = in.find('\0');
        if (at == std::string_view::npos) break;
        parts.push_back(in.substr(0, at));
        in.remove_prefix(at + 1);
    }
    parts.push_back(in);
    return parts;
}

// A broken invariant: say which, and abort so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

#define FUZZ_CHECK(cond)                         \
    do {                                         \
        if (!(cond)) ::fuzzsupport::fail(#cond); \
    } while (0)

}  // namespace fuzzsupport
