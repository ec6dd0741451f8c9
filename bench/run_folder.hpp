#pragma once
// Every temporary of a benchmark run (the generated 1 GiB data folder, the
// page benchmarks' home, the stand-ins' folders) lives in one folder of the
// run's own, "korv-bench-run-<pid>" under the temporary folder, which goes
// however the run ends: a small process started first waits for the run to
// end, Ctrl-C, a kill or a crash included, and removes it. What a run whose
// clean-up was killed too left is removed by the next run.
namespace korv::bench {

// Makes the folder and points TMPDIR at it. Call first thing in main, before
// any thread starts.
void enter_run_folder();

// Removes the folder now (the end of a normal run).
void leave_run_folder();

}  // namespace korv::bench
