/*
 * Converts between bytes and hex digits, two per byte, high digit first. decodeHex checks for an
 * even length, then hands a buffer of the right size to decodeHexStrict. encodeHex writes each
 * byte through appendHex.
 */
#include "common/hex.h"

namespace qel {

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "a1b2zz33" gives {0xa1,0xb2}, and "abc" gives {0xab} with the lone "c" dropped.
std::vector<std::uint8_t> decodeHexLenient(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        int hi = hexDigitValue(text[i]);
        int lo = hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

bool decodeHexStrict(std::string_view text, std::span<std::uint8_t> out) {
    // The length is checked first so the reads at 2*i+1 stay inside the text.
    if (text.size() != out.size() * 2) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hexDigitValue(text[2 * i]);
        int lo = hexDigitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> decodeHex(std::string_view text) {
    // An odd length is refused before the buffer is sized, so "abc" fails instead of being cut
    // short.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 2);
    if (!decodeHexStrict(text, out)) return std::nullopt;
    return out;
}

void appendHex(std::string& out, std::uint8_t byte) {
    static constexpr char digits[] = "0123456789abcdef";
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
}

std::string encodeHex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) appendHex(out, b);
    return out;
}

}  // namespace qel
