// The benchmarks' entry: Google Benchmark's own, but the run fails when a
// benchmark does (SkipWithError), naming it, and leaves no temporaries.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "run_folder.hpp"
#include "support/run_temp_folder.hpp"

namespace {

// The usual display, noting every run that ended with an error.
class FailureNoting : public benchmark::BenchmarkReporter {
 public:
  explicit FailureNoting(benchmark::BenchmarkReporter* display) : display_(display) {}
  bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.error_occurred) failed.push_back(run.benchmark_name() + ": " + run.error_message);
    display_->ReportRuns(runs);
  }
  void Finalize() override { display_->Finalize(); }

  std::vector<std::string> failed;

 private:
  benchmark::BenchmarkReporter* display_;
};

}  // namespace

int main(int argc, char** argv) {
  korv::bench::enter_run_folder();
  // The test support's own run folder, inside the benchmarks' one, made
  // while the program has one thread.
  korv::test::run_temp_folder();
  // The saves the benchmarks make (a restore, a site build) keep their
  // records in the data folder of the run's home, as the program's do: made
  // here, so that none goes on unrecorded and says so.
  if (const char* home = std::getenv("HOME"); home && *home) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(home) / ".korv", ec);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FailureNoting reporter(benchmark::CreateDefaultDisplayReporter());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  korv::bench::leave_run_folder();
  if (reporter.failed.empty()) return 0;
  std::fprintf(stderr, "[bench] %zu benchmark(s) failed:\n", reporter.failed.size());
  for (const auto& line : reporter.failed) std::fprintf(stderr, "  %s\n", line.c_str());
  return 1;
}
