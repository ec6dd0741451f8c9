#pragma once
// Where the test programs find their sources and the build's outputs. The
// folders are compiled into one file only (test_paths.cpp), so every other
// test object has the same command line in any clone and the compiler cache
// serves it wherever the tree lives.

namespace test {
const char* test_support_dir();  // tests/support of the source tree
const char* binary_dir();        // the top of the build folder
}  // namespace test

#define KORV_TEST_SUPPORT_DIR (::test::test_support_dir())
#define KORV_BINARY_DIR (::test::binary_dir())
