// Hexadecimal text: reading it strictly or leniently, and writing bytes as lower-case
// hex digits. Digits are 0-9, a-f and A-F; nothing else (no "0x", no blanks) is taken.
//
// Two ways to read, on purpose: node fields that must be whole (the header) and the
// command lines of the tools are read strictly, where any fault refuses the whole text;
// the seed and the target from the node are read leniently, keeping the bytes before the
// first fault.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// The value of one hex digit, or -1 for any other character.
int hexDigitValue(char c);
inline bool isHexDigit(char c) { return hexDigitValue(c) >= 0; }

// Reads pairs of hex digits from the start and stops at the first pair that holds any
// other character; a lone last digit gives no byte. The bytes before the stop are kept.
std::vector<std::uint8_t> decodeHexLenient(std::string_view text);

// The whole text must be pairs of hex digits spelling exactly out.size() bytes;
// returns false otherwise (out is then unspecified).
bool decodeHexStrict(std::string_view text, std::span<std::uint8_t> out);

// The whole text must be pairs of hex digits, any number of them (none is no bytes);
// nothing otherwise.
std::optional<std::vector<std::uint8_t>> decodeHex(std::string_view text);

// Two lower-case hex digits per byte, most significant digit first.
std::string encodeHex(std::span<const std::uint8_t> bytes);
// Appends the two lower-case hex digits of one byte, for escapes such as \xhh.
void appendHex(std::string& out, std::uint8_t byte);

}  // namespace qel
