/*
 * Hands out two folder paths fixed by macros at compile time.
 */
#include "support/test_paths.hpp"

namespace test {
const char* test_support_dir() { return KORV_TEST_SUPPORT_DIR_VALUE; }
const char* binary_dir() { return KORV_BINARY_DIR_VALUE; }
}  // namespace test
