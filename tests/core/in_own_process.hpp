#pragma once
// Runs a check in a fresh copy of the test program, for state that must not
// leak into other tests (APP_EXITING, environment variables). `body` is a
// callable returning true on success.
#include <gtest/gtest.h>

#include <cstdlib>

#define EXPECT_IN_OWN_PROCESS(body)                                             \
  do {                                                                           \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                              \
    EXPECT_EXIT(std::_Exit((body)() ? 0 : 1), ::testing::ExitedWithCode(0), ""); \
  } while (0)
