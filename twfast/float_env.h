// The float environment a hash needs, set for the duration of a hash by FloatEnvGuard.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace twfast {

namespace floatenv {

// The digest needs binary64 arithmetic rounded to nearest with subnormals kept. A thread
// that arrives with flush-to-zero, denormals-are-zero, another rounding mode or unmasked
// float exceptions gets the default environment for the duration of the hash, and its
// own back afterwards. The control register and the bits that matter are the processor's:
// x86's MXCSR (FTZ 15, DAZ 6, rounding 13-14, exception masks 7-12); AArch64's FPCR and
// 32-bit ARM's FPSCR (rounding 22-23, FZ 24, FZ16 19, trap enables 8-12 and 15, and on
// AArch64 AH 1 and FIZ 0, which flush or alter inputs where FEAT_AFP exists). Elsewhere the
// guard does nothing and the thread's environment is taken as it comes.
#if defined(__x86_64__) || defined(__i386__)
using FloatControl = unsigned;
inline FloatControl readFloatControl() { return _mm_getcsr(); }
inline void writeFloatControl(FloatControl v) { _mm_setcsr(v); }
inline FloatControl defaultFloatControl(FloatControl v) {
    constexpr FloatControl ftz = 0x8000, daz = 0x0040, rounding = 0x6000, masks = 0x1F80;
    return (v & ~(ftz | daz | rounding)) | masks;
}
#define TWFAST_FLOAT_GUARD 1
#elif defined(__aarch64__)
using FloatControl = std::uint64_t;
inline FloatControl readFloatControl() {
    FloatControl v;
    __asm__ volatile("mrs %0, fpcr" : "=r"(v));
    return v;
}
inline void writeFloatControl(FloatControl v) { __asm__ volatile("msr fpcr, %0" : : "r"(v) : "memory"); }
inline FloatControl defaultFloatControl(FloatControl v) {
    constexpr FloatControl fiz = 1u << 0, ah = 1u << 1, traps = 0x9F00, fz16 = 1u << 19, rounding = 3u << 22,
                           fz = 1u << 24;
    return v & ~(fiz | ah | traps | fz16 | rounding | fz);
}
#define TWFAST_FLOAT_GUARD 1
#elif defined(__arm__) && defined(__ARM_FP)
using FloatControl = std::uint32_t;
inline FloatControl readFloatControl() {
    FloatControl v;
    __asm__ volatile("vmrs %0, fpscr" : "=r"(v));
    return v;
}
inline void writeFloatControl(FloatControl v) { __asm__ volatile("vmsr fpscr, %0" : : "r"(v) : "memory"); }
inline FloatControl defaultFloatControl(FloatControl v) {
    constexpr FloatControl traps = 0x9F00, fz16 = 1u << 19, rounding = 3u << 22, fz = 1u << 24;
    return v & ~(traps | fz16 | rounding | fz);
}
#define TWFAST_FLOAT_GUARD 1
#endif

}  // namespace floatenv

class FloatEnvGuard {
public:
#ifdef TWFAST_FLOAT_GUARD
    FloatEnvGuard() : saved_(floatenv::readFloatControl()) {
        const floatenv::FloatControl wanted = floatenv::defaultFloatControl(saved_);
        if (wanted != saved_) {
            floatenv::writeFloatControl(wanted);
            restore_ = true;
        }
    }
    ~FloatEnvGuard() {
        if (restore_) floatenv::writeFloatControl(saved_);
    }
    FloatEnvGuard(const FloatEnvGuard&) = delete;
    FloatEnvGuard& operator=(const FloatEnvGuard&) = delete;

private:
    floatenv::FloatControl saved_;
    bool restore_ = false;
#endif
};

}  // namespace twfast
