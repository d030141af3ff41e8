/*
 * Detects once per process which processor features the engine may use and hands out the same
 * record on every call. On x86, cpuid gives the instruction bits and xgetbv tells whether the
 * system saves the wider registers. On AArch64, the kernel's hardware capabilities give only the
 * AES bit.
 */
#include "twfast/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace twfast {

namespace {

CpuFeatures detect() {
    CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 0 gives the highest leaf; if cpuid fails, every feature stays false.
    if (!__get_cpuid(0, &a, &b, &c, &d)) return f;
    const unsigned maxLeaf = a;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    f.sse2 = (d >> 26) & 1;
    f.aes = (c >> 25) & 1;
    const bool osxsave = (c >> 27) & 1, avxBit = (c >> 28) & 1;
    // XCR0: which register states the system saves on a context switch.
    unsigned long long xcr0 = 0;
    if (osxsave) {
        unsigned lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = (static_cast<unsigned long long>(hi) << 32) | lo;
    }
    // XCR0 bits 1 and 2 mean the SSE and AVX register state is saved.
    const bool ymmSaved = (xcr0 & 0x6) == 0x6;                // SSE and AVX state
    // Bits 5, 6 and 7 cover the opmask registers and both halves of the ZMM registers.
    const bool zmmSaved = ymmSaved && (xcr0 & 0xE0) == 0xE0;  // opmask and both ZMM halves
    f.avx = avxBit && ymmSaved;
    if (maxLeaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        f.avx2 = f.avx && ((b >> 5) & 1);
        f.avx512f = zmmSaved && ((b >> 16) & 1);
        f.vaes = f.avx && ((c >> 9) & 1);
    }
#elif defined(__aarch64__)
    f.aes = (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#endif
    return f;
}

}  // namespace

const CpuFeatures& cpuFeatures() {
    // A function-local static is set up once, on first call, even when threads race to that call.
    static const CpuFeatures features = detect();
    return features;
}

}  // namespace twfast
