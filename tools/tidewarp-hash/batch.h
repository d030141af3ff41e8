// --batch: one digest per input line "SEEDHEX HEADERHEX HEIGHT" ("-" for an empty hex
// field). A line that cannot be read is answered, in its place, by
// "error: line N: reason", and the lines after it are answered as usual; blank lines get
// no answer. Returns the exit status: 0 when every line was answered with a digest,
// exitBadLines when some were not (standard error then says how many).
#pragma once

#include <istream>

#include "twfast/tidewarp.h"

namespace twhash {

int runBatch(std::istream& in, const twfast::VMOptions& options);

}  // namespace twhash
