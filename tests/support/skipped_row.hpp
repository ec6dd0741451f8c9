#pragma once
// A row of a test's table that this machine cannot run (a mount, a capability
// it lacks): the test goes on with the others, and the line written here is
// what scripts/test-summary.sh lists at the end of the run beside the tests
// that skipped whole, so a passing test never hides a row that did not run.
#include <iostream>
#include <string_view>

namespace korv::test {

inline void skipped_row(std::string_view row, std::string_view why) {
  std::cout << "[ skipped ] " << row << ": " << why << std::endl;
}

}  // namespace korv::test
