// Linked into every test program: under ctest, fails a test that started a thread in this
// process without the label "threads" (see tests/threads.h). ctest tells each test whether
// it has that label through TOV_TEST_THREADS (1 or 0); a test program run by hand, without
// it, is not checked.
//
// Threads are counted by pthread_create, defined here ahead of the C library's so that the
// threads std::thread starts inside libstdc++ are counted too. The sanitizer builds leave
// it out: their runtimes intercept pthread_create themselves. A thread started between the
// end of one test (or the start of its suite) and the end of the next is that test's.
#include "sanitizers.h"

#if !TOV_SANITIZED

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constinit std::atomic<std::uint64_t> threadsStarted{0};

using pthreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

pthreadCreateFn libraryPthreadCreate() {
    static const auto fn = reinterpret_cast<pthreadCreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (fn == nullptr) {
        std::fputs("thread check: the C library's pthread_create was not found\n", stderr);
        std::abort();
    }
    return fn;
}

class threadCheck : public testing::EmptyTestEventListener {
public:
    void OnTestSuiteStart(const testing::TestSuite&) override { counted_ = threadsStarted.load(); }

    // Runs before the result printer's OnTestEnd (gtest calls OnTestEnd in reverse order),
    // so the failure is part of the test's result.
    void OnTestEnd(const testing::TestInfo&) override {
        const std::uint64_t now = threadsStarted.load(), started = now - counted_;
        counted_ = now;
        const char* labelled = std::getenv("TOV_TEST_THREADS");
        if (labelled == nullptr || started == 0 || std::string_view(labelled) == "1") return;
        ADD_FAILURE() << "this test started " << started
                      << " thread(s) but has no ctest label \"threads\", so the ThreadSanitizer stage leaves it "
                         "out: declare it with THREADED_TEST or THREADED_TEST_F (tests/threads.h)";
    }

private:
    std::uint64_t counted_ = 0;
};

const bool installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new threadCheck);
    return true;
}();

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
    threadsStarted.fetch_add(1);
    return libraryPthreadCreate()(thread, attr, start, arg);
}

#endif
