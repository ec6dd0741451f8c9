#pragma once
// One temporary folder per run of a test program, "korv-run-XXXXXX" under the
// temporary folder it was given, made before main and set as TMPDIR; the
// program removes it with everything in it when it ends. The program's home
// and its desktop folders (HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME,
// XDG_DATA_HOME, XDG_STATE_HOME) are made inside it and set too, so that no
// test program, run by the suite or by hand, writes into the user's home.
//
// Whatever the program's tests, its children and its re-run copies make under
// TMPDIR lands below it: the copy of the program that a "threadsafe" death
// test runs makes its own folders again (program_home, the Node stand-in) and
// ends with _Exit, past every clean-up of its own, so the parent that outlives
// it removes what it left.
#include <filesystem>

namespace korv::test {

// The run's folder, made at the first call (during static initialisation in
// a test program, first thing in main in the benchmarks: while the program
// has one thread, as it sets TMPDIR); aborts when none can be made.
const std::filesystem::path& run_temp_folder();

}  // namespace korv::test

// Every test program links this anchor (tests/CMakeLists.txt,
// run_temp_folder_anchor.cpp), so the folder is made before main even in a
// program that never names it.
extern "C" int korv_test_run_temp_folder_anchor;
