/*
 * Looks up flag rows by linear scan, reads environment variables, and clamps integer flag values
 * to a row's bounds.
 */
#include "miner/settings.h"

#include <algorithm>
#include <cstdlib>

namespace qel {

const flagSetting* findFlag(std::string_view name) {
    for (const flagSetting& row : flagSettings)
        if (row.Name == name) return &row;
    return nullptr;
}

std::optional<std::string_view> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

std::int64_t withinBounds(const flagSetting& row, std::int64_t value) {
    if (!row.Bounds) return value;
    // A row without bounds leaves the value as it is; for threads, 0 gives 1 and 5000 gives 1024.
    return std::clamp(value, row.Bounds->Least, row.Bounds->Most);
}

}  // namespace qel
