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
