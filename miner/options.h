// The command line of the miner: the parser of its five flags (their rows are in
// settings.h), the usage listing and the address test.
//
// The parser accepts -name value, -name=value, --name value and --name=value. Parsing
// stops at a lone "-", at the first word that does not start with "-", or after "--".
// Its messages, the usage listing and the exit statuses (0 after a help request, 2 after
// a bad option) are part of the program's interface and must not change.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/shown.h"  // quoted, which shows a refused value
#include "miner/settings.h"

namespace qel {

// What the command line came to.
struct parseResult {
    options Values;
    // Set when the process has to end here: 0 after a help request, 2 after a bad option.
    std::optional<int> ExitStatus;
    // What goes to standard error before that exit: the message line (none for a help
    // request) followed by the usage listing.
    std::string ErrorText;
};

// Parses the arguments that follow the program name; `program` is the program path as
// invoked, for the usage listing.
parseResult parseOptions(std::string_view program, std::span<const std::string_view> args);

// "Usage of <program>:" and two lines per flag, in the order of the table: its name and
// kind, then its help and the default of its row, when it has one.
std::string usageListing(std::string_view program);

// The payout address: "qel1" followed by 40 hexadecimal digits of either case.
bool validAddr(std::string_view a);

// Why a threads value was refused.
enum class intError { none, syntax, range };

// Reads a signed 64-bit whole number the way the command line accepts it: an optional
// sign, then decimal digits, or a base prefix 0x/0X, 0o/0O, 0b/0B, or a leading 0 for
// octal; an underscore may stand between digits, or between a base prefix and a digit.
intError parseInt64(std::string_view text, std::int64_t& out);

}  // namespace qel
