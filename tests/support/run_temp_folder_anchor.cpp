// The anchor that makes the run's temporary folder before main, in a file of
// its own: a program that uses the folder without linking the anchor (the
// benchmarks, which make it inside their own run folder) makes it at its
// first call instead.
#include "support/run_temp_folder.hpp"

extern "C" {
int korv_test_run_temp_folder_anchor = (korv::test::run_temp_folder(), 0);
}
