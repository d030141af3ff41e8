/*
 * Averages the byte length and the machine-instruction count of a processor family's templates for
 * each opcode, in the filled mode (0) and the on-demand mode (1), plus the float repair stubs. It
 * then lays both families out as a text table. jitCodeSizes calls meanOf once per opcode and mode.
 * jitCodeSizeTable builds both families, prints one line per opcode, then the equal-weight mean of
 * opcodes 0..14 and the stub.
 */
#include "twfast/jit_sizes.h"

#include <cstdio>

namespace twfast {

namespace {

// Indexed by opcode; the last name stands for every opcode above 14, whose template is empty.
const char* const opNames[tableOps] = {"IADD", "IMUL",  "IMULH", "IXOR",  "IROTR",   "INEG", "FADD", "FMUL",
                                       "FDIV", "FSQRT", "LOAD",  "STORE", "CBRANCH", "AESR", "XDOM", "(none)"};

// The mean of an opcode's templates in one mode: every variant and register pair once.
JitOpSize meanOf(const Templates& t, unsigned mode, unsigned op) {
    JitOpSize m;
    // Each variant gives 256 templates, one per register pair: ds >> 4 is the dst selector and ds
    // & 15 the src. Opcodes with a single form still count both variants.
    constexpr unsigned n = variants * 256;
    for (unsigned v = 0; v < variants; ++v)
        for (unsigned ds = 0; ds < 256; ++ds) {
            const std::size_t i = bodyIndex(mode, op, v, ds >> 4, ds & 15);
            m.bytes += t.body[i].len;
            m.insns += t.insns[i];
        }
    // Doubles, so a mean such as 12.5 bytes keeps its fraction.
    m.bytes /= n;
    m.insns /= n;
    return m;
}

// The mean of opcodes 0..14.
JitOpSize meanOfOps(const std::array<JitOpSize, tableOps>& ops) {
    JitOpSize m;
    for (unsigned op = 0; op < numOps; ++op) {
        // Dividing each term by numOps weights the fifteen opcodes equally; the loop stops before
        // the last entry, the opcodes above 14.
        m.bytes += ops[op].bytes / numOps;
        m.insns += ops[op].insns / numOps;
    }
    return m;
}

std::string cell(const JitOpSize& s) {
    char buf[32];
    // Bytes right-aligned in six columns, instructions left-aligned in five, e.g. 12.5 and 3 give
    // "  12.5/3.0  ".
    std::snprintf(buf, sizeof buf, "%6.1f/%-5.1f", s.bytes, s.insns);
    return buf;
}

}  // namespace

JitCodeSizes jitCodeSizes(const Templates& t, const char* family) {
    JitCodeSizes s;
    s.family = family;
    for (unsigned op = 0; op < tableOps; ++op) {
        s.filled[op] = meanOf(t, 0, op);
        s.onDemand[op] = meanOf(t, 1, op);
    }
    for (unsigned d = 0; d < 16; ++d) {
        // The mean over the 16 dst selectors; the stub does not depend on the mode, so the table
        // shows it under both modes.
        s.stub.bytes += t.stub[d].len / 16.0;
        s.stub.insns += t.stubInsns[d] / 16.0;
    }
    return s;
}

JitCodeSizes x86CodeSizes() { return jitCodeSizes(x86Templates(), "x86-64"); }
JitCodeSizes a64CodeSizes() { return jitCodeSizes(a64Templates(), "aarch64"); }

std::string jitCodeSizeTable() {
    const JitCodeSizes f[2] = {x86CodeSizes(), a64CodeSizes()};
    std::string out = "code per VM instruction, bytes/instructions (mean over register pairs and variants)\n";
    out += "opcode    x86-64 filled  on demand    aarch64 filled on demand\n";
    // Columns in the order x86-64 filled, x86-64 on demand, aarch64 filled, aarch64 on demand.
    auto line = [&](const char* name, const JitOpSize(&c)[4]) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%-9s %s  %s   %s  %s\n", name, cell(c[0]).c_str(), cell(c[1]).c_str(),
                      cell(c[2]).c_str(), cell(c[3]).c_str());
        out += buf;
    };
    for (unsigned op = 0; op < tableOps; ++op) {
        const JitOpSize c[4] = {f[0].filled[op], f[0].onDemand[op], f[1].filled[op], f[1].onDemand[op]};
        line(opNames[op], c);
    }
    const JitOpSize mean[4] = {meanOfOps(f[0].filled), meanOfOps(f[0].onDemand), meanOfOps(f[1].filled),
                               meanOfOps(f[1].onDemand)};
    line("mean 0-14", mean);
    const JitOpSize stub[4] = {f[0].stub, f[0].stub, f[1].stub, f[1].stub};
    line("repair", stub);
    return out;
}

}  // namespace twfast
