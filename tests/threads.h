// Tests that start threads, or run code that does, are declared with THREADED_TEST and
// THREADED_TEST_F in place of TEST and TEST_F. tests/CMakeLists.txt reads these
// declarations from the sources and gives those tests the ctest label "threads", which the
// ThreadSanitizer stage runs; the names stay those of TEST and TEST_F. Under ctest, a test
// that starts a thread without the label fails (tests/thread_check.cpp), so a new threaded
// test cannot be left out of that stage by mistake.
//
// Keep `THREADED_TEST(Suite, Name)` on one line: CMake matches it line by line.
#pragma once

#include <gtest/gtest.h>

#define THREADED_TEST(suite, name) TEST(suite, name)
#define THREADED_TEST_F(fixture, name) TEST_F(fixture, name)
