// What tests, tracing and benchmarks reach inside the engine, beyond tidewarp.h: the
// inside of a VM (core) with the pieces of a hash one by one, the interpreter's counters,
// the compiler, and the seam that stands in for the system's mprotect. Not for miners.
#pragma once

#include "twfast/core.h"      // VMCore, core(VM&): fill, program, passes, compiled code
#include "twfast/hash.h"      // normFloat, bits, buildMessage, foldWords, seedDigest
#include "twfast/jit.h"       // JitCode, jitCodeBytes, jitSharedBytes
#include "twfast/jit_ring.h"  // setCodeProtect
#include "twfast/program.h"   // instr, Registers, Fold, PassStats
#include "twfast/tidewarp.h"
