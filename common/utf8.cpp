/*
 * Decodes one UTF-8 character from the start of a text; truncated, overlong, surrogate and
 * out-of-range sequences return Len 0.
 */
#include "common/utf8.h"

namespace qel {

utf8Char decodeUtf8(std::string_view text) {
    if (text.empty()) return {};
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char c = p[0];
    if (c < 0x80) return {c, 1};
    // Lead bytes 0x80..0xC1 get length 0: these are continuation bytes, plus C0 and C1, which
    // could only start an overlong two-byte form.
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || c > 0xF4 || len > text.size()) return {};
    char32_t cp = len == 4 ? (c & 0x07) : len == 3 ? (c & 0x0F) : (c & 0x1F);
    for (std::size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return {};  // overlong, or a surrogate
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return {};                 // overlong, or too large
    return {cp, len};
}

}  // namespace qel
