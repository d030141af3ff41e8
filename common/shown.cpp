#include "common/shown.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

#include "common/hex.h"
#include "common/url.h"
#include "common/utf8.h"

namespace qel {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// Appends `escape` and the `digits` lower-case hex digits of `value`: \xhh, \uhhhh,
// \Uhhhhhhhh.
void appendEscape(std::string& out, std::string_view escape, std::uint32_t value, int digits) {
    out += escape;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out.push_back("0123456789abcdef"[(value >> shift) & 0xF]);
}

struct cpRange {
    char32_t First, Last;
};

// Characters that do not print: controls, separators other than the blank, format
// characters, private use, noncharacters and the planes without assigned characters.
constexpr cpRange nonPrinting[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},  {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x40000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool printable(char32_t cp) {
    if ((cp & 0xFFFE) == 0xFFFE) return false;  // the last two code points of every plane
    return std::none_of(std::begin(nonPrinting), std::end(nonPrinting),
                        [cp](const cpRange& r) { return cp >= r.First && cp <= r.Last; });
}

}  // namespace

std::string escapeControl(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // A valid UTF-8 sequence is kept, except the characters that disguise a line (control
    // characters, separators and bidirectional controls); a byte that does not start a
    // valid sequence is escaped on its own.
    walkUtf8(
        text,
        [&](char32_t cp, std::string_view bytes) {
            switch (cp) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (cp < 0x20 || cp == 0x7f) {
                        appendEscape(out, "\\x", cp, 2);
                    } else if (disguisesText(cp)) {
                        appendEscape(out, "\\u", cp, 4);
                    } else {
                        out.append(bytes);
                    }
            }
        },
        [&](unsigned char byte) { appendEscape(out, "\\x", byte, 2); });
    return out;
}

std::string nodeText(std::string_view text) {
    std::size_t at = 0;
    for (std::size_t chars = 0; at < text.size() && chars < maxNodeTextChars; ++chars) {
        at += std::max<std::size_t>(decodeUtf8(text.substr(at)).Len, 1);  // a stray byte counts as one
    }
    if (at == text.size()) return escapeControl(text);
    std::string out = escapeControl(text.substr(0, at));
    out += " [... ";
    out += std::to_string(text.size() - at);
    out += " more bytes]";
    return out;
}

std::string shownURL(std::string_view url) { return escapeControl(redactedURL(url)); }

std::string shownNodeURL(std::string_view url) { return nodeText(redactedURL(url)); }

std::string quoted(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const auto [cp, len] = decodeUtf8(text);
        if (len == 0) {
            out += "\\x";
            appendHex(out, static_cast<std::uint8_t>(text[0]));
            text.remove_prefix(1);
            continue;
        }
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (printable(cp)) {
            out.append(text.substr(0, len));
        } else {
            switch (cp) {
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (cp < 0x20 || cp == 0x7F) {
                        out += "\\x";
                        appendHex(out, static_cast<std::uint8_t>(cp));
                    } else if (cp < 0x10000) {
                        appendEscape(out, "\\u", cp, 4);
                    } else {
                        appendEscape(out, "\\U", cp, 8);
                    }
            }
        }
        text.remove_prefix(len);
    }
    out += '"';
    return out;
}

std::string shownText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    walkUtf8(
        text,
        [&](char32_t cp, std::string_view bytes) {
            if (disguisesText(cp)) {
                out += replacement;
            } else {
                out.append(bytes);
            }
        },
        [&](unsigned char) { out += replacement; });
    return out;
}

std::string label(std::string_view value) {
    std::string out = "\"";
    for (const char ch : shownText(value)) {
        if (ch == '\\' || ch == '"') out.push_back('\\');
        out.push_back(ch);
    }
    out.push_back('"');
    return out;
}

std::string quoteText(std::string_view text) {
    // JSON escapes the C0 controls and puts U+FFFD for bytes that are not UTF-8; the other
    // characters that disguise a line are written \uhhhh, as JSON reads them.
    const std::string json =
        nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(json.size());
    walkUtf8(
        json,
        [&](char32_t cp, std::string_view bytes) {
            if (disguisesText(cp)) {
                appendEscape(out, "\\u", cp, 4);
            } else {
                out.append(bytes);
            }
        },
        [&](unsigned char byte) { out.push_back(static_cast<char>(byte)); });
    return out;
}

}  // namespace qel
