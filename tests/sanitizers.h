// TOV_SANITIZED is 1 in a build under AddressSanitizer or ThreadSanitizer, whichever
// compiler made it: g++ says so with __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__, clang
// only through __has_feature. Tests that replace the allocator, count resident memory or
// limit the address space leave themselves out there.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOV_SANITIZED 1
#endif
#endif

#ifndef TOV_SANITIZED
#define TOV_SANITIZED 0
#endif
