// What this processor offers the engine, detected once per process (on x86 with cpuid and
// xgetbv, on AArch64 from the hardware capabilities the kernel reports): every choice of
// a code path asks here and nowhere else. A feature counts only when the operating system
// also saves the registers it needs.
//
// cpu.cpp also answers what options.h asks of the machine: which AES paths and executors
// it runs, and the best of each (AvailableAesPaths, AvailableExecutors, BestAesPath,
// BestExecutor).
#pragma once

namespace twfast {

struct CpuFeatures {
    bool sse2 = false;
    bool aes = false;  // AES instructions: AES-NI on x86, AESE/AESMC on AArch64
    bool avx = false;  // 256-bit registers saved by the system
    bool avx2 = false;
    bool avx512f = false;  // 512-bit registers saved by the system
    bool vaes = false;     // AES on 256-bit (and, with avx512f, 512-bit) registers
};

// The features of the processor the process runs on; the same record every call.
const CpuFeatures& cpuFeatures();

}  // namespace twfast
