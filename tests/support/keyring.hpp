#pragma once
// The test command (scripts/run-tests.sh) runs every test program inside its
// own D-Bus session with an unlocked gnome-keyring and sets
// KORV_TESTS_REAL_KEYRING=1. Tests against the real Secret Service run then,
// and must fail rather than skip when the service does not work.
#include <cstdlib>
#include <string_view>

namespace korv::test {

inline bool real_keyring_enabled() {
  const char* flag = std::getenv("KORV_TESTS_REAL_KEYRING");
  return flag && std::string_view(flag) == "1";
}

}  // namespace korv::test

// Skips the current test outside the test session.
#define KORV_REQUIRE_REAL_KEYRING()                                                        \
  do {                                                                                     \
    if (!::korv::test::real_keyring_enabled())                                             \
      GTEST_SKIP() << "needs the test session's keyring (run through scripts/run-tests.sh)"; \
  } while (0)
