// The "name=value" form of a command-line option.
//
// Every program here accepts an option's value after "=" in the same argument or as the
// next argument. The dashes before the name differ on purpose and stay with each parser:
// the miner takes -name and --name alike (and its -name=value), the tools take only
// --name. This split is what they share.
#pragma once

#include <optional>
#include <string_view>

namespace qel {

struct nameValue {
    std::string_view Name;
    std::optional<std::string_view> Value;  // the text after the first "=", when there is one
};

// Splits the text at its first "=": the name before it and the value after it (possibly
// empty). Without "=", the whole text is the name and there is no value.
nameValue splitNameValue(std::string_view text);

}  // namespace qel
