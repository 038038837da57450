#pragma once

#include <gtest/gtest.h>

// Opens a death test of the main-thread checks: skipped where the checks are compiled out
// (deployment builds), otherwise run in a fresh process that starts the test again, since a
// forked copy of a process with threads of its own is not safe to run on.
#if VELMORA_THREAD_CHECKS
#define VELMORA_DEATH_TEST_OF_THREAD_CHECKS() GTEST_FLAG_SET(death_test_style, "threadsafe")
#else
#define VELMORA_DEATH_TEST_OF_THREAD_CHECKS()                                                      \
    GTEST_SKIP() << "main-thread checks are compiled out of deployment builds"
#endif
