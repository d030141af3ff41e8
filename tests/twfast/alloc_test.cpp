// A hash allocates nothing: malloc is counted on the hashing thread while it runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sanitizers.h"
#include "support.h"
#include "twfast/tidewarp.h"

#if !TOV_SANITIZED
#define TW_COUNT_MALLOC 1

namespace {
thread_local bool counting = false;
thread_local std::size_t mallocs = 0;
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);

// Every allocation of this test program, libcrypto's and operator new's included, goes
// through these; they count while `counting` is set on the calling thread.
void* malloc(std::size_t n) {
    if (counting) ++mallocs;
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    if (counting) ++mallocs;
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    if (counting) ++mallocs;
    return __libc_realloc(p, n);
}
}
#endif

namespace {

using namespace twfast;

TEST(Resources, HashAllocatesNothing) {
#ifndef TW_COUNT_MALLOC
    GTEST_SKIP() << "the sanitizers own malloc";
#else
    for (AesPath path : AvailableAesPaths()) {
        auto vm = NewVM(DeriveParams(twtest::unhex("c0ffee")), twtest::onPath(path));
        ASSERT_TRUE(vm);
        std::vector<std::uint8_t> header(124, 7);
        vm->Hash(header, 240);  // attaches the dataset: allowed to allocate once
        for (const std::uint64_t height : {std::uint64_t{5}, std::uint64_t{240}}) {
            mallocs = 0;
            counting = true;
            for (std::uint8_t nonce = 0; nonce < 3; ++nonce) {
                header[123] = nonce;
                vm->Hash(header, height);
            }
            counting = false;
            EXPECT_EQ(mallocs, 0u) << AesPathName(path) << ", height " << height;
        }
    }
#endif
}

}  // namespace
