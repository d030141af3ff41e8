// The compiler's ring of code: one buffer per VM that programs are written into one after
// the other, so that the lines a compilation writes were not executed in the last few
// hashes (writing over code still in the instruction cache costs the processor a
// self-modifying-code clear per line).
//
// Code is written through a writable view of the buffer and run through a separate
// executable view of the same pages (a memfd mapped twice) or, where two views cannot be
// had, one mapping switched between writable and executable with mprotect. No view is
// ever writable and executable at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "twfast/options.h"

namespace twfast {

struct CodeRing {
    std::uint8_t* write = nullptr;  // writable view
    std::uint8_t* exec = nullptr;   // executable view (the same pages), or the one mapping
    std::size_t size = 0;           // bytes of the ring
    std::size_t start = 0;          // where the current program begins
    std::size_t codeSize = 0;       // its bytes
    bool dual = false;
    bool writable = true;  // one mapping: its current protection
    bool refused = false;  // one mapping: the system refused to make it executable
    CodeRing() = default;
    CodeRing(const CodeRing&) = delete;
    CodeRing& operator=(const CodeRing&) = delete;
    ~CodeRing();
};

// The system's page size (4 KiB, 16 KiB or 64 KiB on AArch64), read once.
std::size_t codePageSize() noexcept;

// A ring of `size` bytes (a multiple of the page size), with two views when `mapping`
// asks for them and the system gives them, otherwise one; empty when no memory can be had.
std::unique_ptr<CodeRing> mapCodeRing(std::size_t size, JitMapping mapping) noexcept;

// Before writing code: makes a single mapping writable. False when it cannot be.
bool ringBeginWrite(CodeRing& ring) noexcept;
// After writing code: makes a single mapping executable. False when the system refuses;
// the refusal is remembered in `ring.refused`.
bool ringEndWrite(CodeRing& ring) noexcept;

// The call that changes a single mapping's protection, mprotect unless a test puts
// another in its place (nullptr restores mprotect).
using ProtectFn = int (*)(void*, std::size_t, int);
void setCodeProtect(ProtectFn fn) noexcept;

}  // namespace twfast
