// UTF-8 text: one character at a time, and a walk over a whole text.
//
// A character is well-formed when its lead byte and continuation bytes are all there and
// it is in the shortest form; encoded surrogates (U+D800..U+DFFF) and values above
// U+10FFFF are not characters. What becomes of a byte that starts no character is each
// caller's rule (the log escapes it as \xHH, JSON writes U+FFFD, ...); every caller steps
// over such a byte alone and goes on with the next one, as walkUtf8 does.
#pragma once

#include <cstddef>
#include <string_view>

namespace qel {

struct utf8Char {
    char32_t CodePoint = 0;
    std::size_t Len = 0;  // bytes taken: 1 to 4, or 0 when no character starts here
};

// The character at the start of `text`; Len 0 when the text is empty or does not start
// with a well-formed character.
utf8Char decodeUtf8(std::string_view text);

// Whether a character, shown as it is, would change how a line reads instead of showing
// itself: the control characters (C0, DEL and C1 U+0080..U+009F), the line and paragraph
// separators U+2028 and U+2029, and the bidirectional controls U+061C, U+200E, U+200F,
// U+202A..U+202E and U+2066..U+2069. Text from outside that a log line or a label shows
// has these escaped (or replaced), each caller by its own rule, so that it can neither
// forge a line nor make one read as something else.
constexpr bool disguisesText(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x061C || cp == 0x200E || cp == 0x200F || cp == 0x2028 ||
           cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Walks the text from start to end: each well-formed character goes to
// `onChar(codePoint, bytes)`, with its bytes as they stand in the text, and each byte
// that starts no character goes to `onBad(byte)` on its own, the walk going on with the
// byte after it. ASCII bytes are characters of one byte.
template <typename OnChar, typename OnBad>
void walkUtf8(std::string_view text, OnChar&& onChar, OnBad&& onBad) {
    while (!text.empty()) {
        const utf8Char c = decodeUtf8(text);
        if (c.Len == 0) {
            onBad(static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
        } else {
            onChar(c.CodePoint, text.substr(0, c.Len));
            text.remove_prefix(c.Len);
        }
    }
}

}  // namespace qel
