// The command line of qel-devnode.
#pragma once

#include "tools/qel-devnode/devnode.h"

#include <span>
#include <string>
#include <string_view>

namespace qel::devnode {

struct parsedOptions {
    nodeConfig Config;
    bool Help = false;
    std::string Error;  // one line, empty when the command line is good
};

// Options are written --name value or --name=value; -h, -help and --help ask for the usage
// text. The first bad argument ends the reading, with its line in Error.
parsedOptions parseOptions(std::span<const std::string_view> args);

std::string usageText();

}  // namespace qel::devnode
