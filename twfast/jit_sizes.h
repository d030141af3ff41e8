// The code the program compiler emits per VM instruction, read from each processor
// family's templates (both are built on any host, and building them runs nothing): per
// opcode, the mean over its register pairs and variants of the bytes and the machine
// instructions of its template, with the scratchpad filled and made on demand, and the
// float repair stub apart (it runs only when the check repairs). For tests and
// benchmarks; nothing on a hash's path reads it.
#pragma once

#include <array>
#include <string>

#include "twfast/jit_templates.h"

namespace twfast {

struct JitOpSize {
    double bytes = 0, insns = 0;
};

struct JitCodeSizes {
    const char* family = "";
    std::array<JitOpSize, tableOps> filled, onDemand;  // by opcode; the last: every opcode above 14
    JitOpSize stub;                                    // the float repair stub
};

// Of the x86-64 templates, and of the AArch64 ones.
JitCodeSizes jitCodeSizes(const Templates& t, const char* family);
JitCodeSizes x86CodeSizes();
JitCodeSizes a64CodeSizes();

// Both families side by side, one line per opcode ("bytes/instructions"), and the mean of
// opcodes 0..14 (every opcode equally likely).
std::string jitCodeSizeTable();

}  // namespace twfast
