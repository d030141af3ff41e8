/*
 * Splits an option at its first "=", so "a=b=c" gives name "a" and value "b=c".
 */
#include "common/flag.h"

namespace qel {

nameValue splitNameValue(std::string_view text) {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) return {text, std::nullopt};
    return {text.substr(0, eq), text.substr(eq + 1)};
}

}  // namespace qel
