/*
 * Turns the program's arguments into an options record that starts from the flag table's defaults,
 * with a signed 64-bit number reader for numeric flags that accepts base prefixes and underscores
 * between digits, and builds the usage listing shown with every refusal. parseOptions fills the
 * record through defaultOptions, walks the arguments until the options end, looks each name up
 * with findFlag and passes its value to setFlag; the first refusal returns at once with exit
 * status 2. parseInt64 strips the sign, leaves the digits to parseMagnitude and then fits the
 * magnitude into the signed range.
 */
#include "miner/options.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "common/flag.h"
#include "common/hex.h"

namespace qel {

namespace {

// Setting bit 0x20 maps an ASCII capital to its small letter and leaves small letters and digits
// as they are; other characters may change, so the result is only compared against letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Whether the underscores of a number (sign included) stand only between digits, or
// between a base prefix and a digit.
bool underscoresOK(std::string_view s) {
    // Only a digit or a base prefix may come before an underscore: "1_0" and "0x_f" pass, "_1",
    // "1__0" and "1_" fail.
    char saw = '^';  // ^ start, 0 digit or base prefix, _ underscore, ! anything else
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        // Any letter counts as a digit after 0x, because parseMagnitude has already refused a
        // letter past f before it calls this.
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'z')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// The magnitude part of parseInt64 (no sign). On overflow `out` is the largest value.
intError parseMagnitude(std::string_view s, std::uint64_t& out) {
    out = 0;
    if (s.empty()) return intError::syntax;
    const std::string_view whole = s;
    unsigned base = 10;
    if (s[0] == '0') {
        // A prefix needs at least one character after it, so "0x" alone falls to the octal branch,
        // where the x is refused as a digit.
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            // A bare leading 0 means octal: "017" is 15, "09" is a syntax error, and "0" alone
            // leaves no digits and reads as 0.
            base = 8;
            s.remove_prefix(1);
        }
    }
    constexpr std::uint64_t maxValue = std::numeric_limits<std::uint64_t>::max();
    // For base 10 the cutoff is 1844674407370955162: 1844674407370955161 times 10 still fits, but
    // anything at or above the cutoff would overflow.
    const std::uint64_t cutoff = maxValue / base + 1;  // the smallest n for which n*base overflows
    bool underscores = false;
    std::uint64_t n = 0;
    // Digits are checked one by one from the left: an overflow found before a bad
    // character is reported as an overflow.
    for (char c : s) {
        unsigned d;
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            d = static_cast<unsigned>(lower(c) - 'a') + 10;
        } else {
            return intError::syntax;
        }
        if (d >= base) return intError::syntax;
        // Checked before the multiply, so n*base never wraps; the sum below can still wrap and is
        // checked on its own.
        if (n >= cutoff) {
            out = maxValue;
            return intError::range;
        }
        n *= base;
        std::uint64_t next = n + d;
        // Example in base 10: n = 1844674407370955161 times 10 is 18446744073709551610, and adding
        // a digit of 6 or more wraps past the maximum.
        if (next < n) {
            out = maxValue;
            return intError::range;
        }
        n = next;
    }
    // Underscore placement is judged only once every digit was accepted, and on the whole text so
    // the prefix is taken into account.
    if (underscores && !underscoresOK(whole)) return intError::syntax;
    out = n;
    return intError::none;
}

std::string usageFailure(std::string_view program, const std::string& message) {
    return message + "\n" + usageListing(program);
}

}  // namespace

intError parseInt64(std::string_view text, std::int64_t& out) {
    out = 0;
    if (text.empty()) return intError::syntax;
    std::string_view s = text;
    bool negative = false;
    if (s[0] == '+') {
        s.remove_prefix(1);
    } else if (s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    intError err = parseMagnitude(s, magnitude);
    // A range error falls through: magnitude is then the largest value, so the checks below report
    // range with the bound that matches the sign.
    if (err == intError::syntax) return err;
    // 2^63 fits only when negative, as the minimum value; "9223372036854775808" is out of range,
    // "-9223372036854775808" is not.
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    if (!negative && magnitude >= limit) {
        out = std::numeric_limits<std::int64_t>::max();
        return intError::range;
    }
    if (negative && magnitude > limit) {
        out = std::numeric_limits<std::int64_t>::min();
        return intError::range;
    }
    // The unsigned negation wraps, so a magnitude of 2^63 becomes the minimum value without a
    // signed overflow.
    out = negative ? static_cast<std::int64_t>(std::uint64_t{0} - magnitude) : static_cast<std::int64_t>(magnitude);
    return intError::none;
}

namespace {

// The listing's " (default ...)" of a row: a text's default in double quotes.
std::string defaultShown(const flagSetting& row) {
    if (row.Default.empty()) return {};
    return row.Kind == settingKind::text ? fmt::format(" (default \"{}\")", row.Default)
                                         : fmt::format(" (default {})", row.Default);
}

// Puts the value of flag `row` in `values`; the failure's message when it is refused.
std::optional<std::string> setFlag(const flagSetting& row, std::string_view value, options& values) {
    if (row.Kind == settingKind::text) {
        values.*row.Text = std::string(value);
        return std::nullopt;
    }
    std::int64_t n = 0;
    switch (parseInt64(value, n)) {
        case intError::none: break;
        case intError::syntax:
            return fmt::format("invalid value {} for flag -{}: parse error", quoted(value), row.Name);
        case intError::range:
            return fmt::format("invalid value {} for flag -{}: value out of range", quoted(value), row.Name);
    }
    values.*row.Number = n;
    return std::nullopt;
}

// Every flag at the default of its row.
options defaultOptions() {
    options values;
    // Any refusal of a table default is ignored, and that field keeps the value it has in a fresh
    // options record.
    for (const flagSetting& row : flagSettings) (void)setFlag(row, row.Default, values);
    return values;
}

}  // namespace

std::string usageListing(std::string_view program) {
    std::string out = fmt::format("Usage of {}:\n", program);
    for (const flagSetting& row : flagSettings) {
        out += fmt::format("  -{} {}\n    \t{}{}\n", row.Name, row.Kind == settingKind::text ? "string" : "int",
                           row.Help, defaultShown(row));
    }
    return out;
}

parseResult parseOptions(std::string_view program, std::span<const std::string_view> args) {
    parseResult result;
    result.Values = defaultOptions();
    auto fail = [&](const std::string& message) {
        result.ExitStatus = 2;
        result.ErrorText = usageFailure(program, message);
        return result;
    };

    std::size_t next = 0;
    while (next < args.size()) {
        const std::string_view arg = args[next];
        if (arg.size() < 2 || arg[0] != '-') break;  // a word, or a lone "-": the options end here
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) break;  // "--" ends the options and is consumed with them
        }
        std::string_view name = arg.substr(dashes);
        // Refuses "---x", "-=x" and "--=x", where no name follows the dashes.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return fail(fmt::format("bad flag syntax: {}", arg));
        }
        ++next;

        auto [flagName, value] = splitNameValue(name);
        name = flagName;

        const flagSetting* def = findFlag(name);
        if (def == nullptr) {
            // -h and -help only ask for the listing when the table defines no flag of that name;
            // the listing then goes out with status 0 and no message line.
            if (name == "h" || name == "help") {
                result.ExitStatus = 0;
                result.ErrorText = usageListing(program);
                return result;
            }
            return fail(fmt::format("flag provided but not defined: -{}", name));
        }

        // Without "=", the next argument is the value, whatever it begins with.
        if (!value && next < args.size()) value = args[next++];
        if (!value) return fail(fmt::format("flag needs an argument: -{}", name));

        // The first refused value ends parsing; any flags after it are left at their defaults.
        if (std::optional<std::string> refused = setFlag(*def, *value, result.Values)) return fail(*refused);
    }
    return result;
}

bool validAddr(std::string_view a) {
    // Only the lengths are checked here: "qel1" plus 40 hex digits makes 44 characters.
    if (a.size() < 4) return false;
    if (a.substr(0, 4) != "qel1") return false;
    if (a.size() != 44) return false;
    for (char c : a.substr(4)) {
        if (!isHexDigit(c)) return false;
    }
    return true;
}

}  // namespace qel
