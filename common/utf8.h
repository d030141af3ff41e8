// One character of UTF-8 text.
//
// A character is well-formed when its lead byte and continuation bytes are all there and
// it is in the shortest form; encoded surrogates (U+D800..U+DFFF) and values above
// U+10FFFF are not characters. What becomes of a byte that starts no character is each
// caller's rule (the log escapes it as \xHH, JSON writes U+FFFD, ...); every caller steps
// over such a byte alone and goes on with the next one.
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

}  // namespace qel
