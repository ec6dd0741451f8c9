// Backup and restore of a generated 1 GiB data folder (text records that
// compress well, binary files that do not, and many small files) against the
// standard tools on the same folder in the same run: the archive against
// `zip -r -6 -q`, the restore against `unzip -q` of that same archive.
//
//   korv_bench --benchmark_filter=Backup
//
// Counters: milliseconds per run of ours and of the tool, and their ratio.
//
// It needs about 3.3 GB of temporary space (the folder, two archives, two
// extracted copies) and some five minutes; it says on standard error what it
// is doing meanwhile.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "backup/backup.hpp"
#include "core/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MiB = 1024 * 1024;

// One line of progress on standard error: the benchmark's display shows a
// result only once the whole benchmark has ended.
void progress(const std::string& what) { std::fprintf(stderr, "[backup bench] %s\n", what.c_str()); }

// 1 GiB: 512 text files and 512 binary files of 1 MiB, 128 folders of small records.
const fs::path& generated_data_folder() {
  static const korv::test::TempDir root("korv-bench-backup");
  static const fs::path dir = [] {
    progress("generating a 1 GiB data folder in " + root.path().string());
    fs::path d = root.path() / ".korv";
    std::mt19937_64 random(42);
    const char* words[] = {"invoice", "customer", "amount", "\"status\":", "paid", "pending", "2026-03-04", "{\"id\":",
                           "notes", "the", "order", "shipped", "  ", "\n", "total", "42.50"};
    for (int i = 0; i < 512; ++i) {
      std::string text;
      text.reserve(MiB);
      while (text.size() < MiB) text += words[random() % 16], text += ' ';
      text.resize(MiB);
      korv::test::write_file(d / "businesses" / ("b" + std::to_string(i % 8)) / ("records" + std::to_string(i) + ".json"), text);
      if ((i + 1) % 128 == 0) progress(std::to_string(i + 1) + " of 1024 files of 1 MiB");
    }
    std::string bytes(MiB, '\0');
    for (int i = 0; i < 512; ++i) {
      for (std::size_t k = 0; k < bytes.size(); k += 8) {
        std::uint64_t v = random();
        std::memcpy(bytes.data() + k, &v, 8);
      }
      korv::test::write_file(d / "media" / ("m" + std::to_string(i % 16)) / ("image" + std::to_string(i) + ".png"), bytes);
      if ((i + 1) % 128 == 0) progress(std::to_string(512 + i + 1) + " of 1024 files of 1 MiB");
    }
    for (int f = 0; f < 128; ++f)
      for (int i = 0; i < 64; ++i)
        korv::test::write_file(d / "sessions" / ("s" + std::to_string(f)) / ("msg" + std::to_string(i) + ".json"),
                               "{\"role\":\"user\",\"text\":\"message " + std::to_string(f * 64 + i) + "\"}");
    return d;
  }();
  return dir;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void BackupAgainstZipAndUnzip(benchmark::State& state) {
  const fs::path& data = generated_data_folder();
  korv::test::TempDir out("korv-bench-backup-out");
  double ours_create = 0, zip = 0, ours_restore = 0, unzip = 0;
  int run = 0;
  for (auto _ : state) {
    const fs::path archive = out.path() / "ours.zip";
    const fs::path tool_archive = out.path() / "tool.zip";
    const std::string of_run = " (run " + std::to_string(run + 1) + " of " + std::to_string(state.max_iterations) + ")";
    // Each span is timed on its own, the progress lines outside them.
    progress("backup" + of_run);
    const auto create_0 = Clock::now();
    auto created = korv::backup::create_archive(data, archive, std::chrono::system_clock::now());
    const auto create_1 = Clock::now();
    progress("zip -r" + of_run);
    const auto zip_0 = Clock::now();
    auto zipped = korv::process::run({.program = "zip", .args = {"-r", "-6", "-q", tool_archive.string(), "."}, .cwd = data});
    const auto zip_1 = Clock::now();
    progress("restore" + of_run);
    const auto restore_0 = Clock::now();
    auto restored = korv::backup::restore_archive(archive, out.path() / "restored", out.path() / "aside");
    const auto restore_1 = Clock::now();
    progress("unzip" + of_run);
    fs::create_directories(out.path() / "unzipped");
    const auto unzip_0 = Clock::now();
    auto unzipped = korv::process::run(
        {.program = "unzip", .args = {"-q", archive.string(), "-d", (out.path() / "unzipped").string()}});
    const auto unzip_1 = Clock::now();
    if (!created || !zipped || !zipped->status.success() || !restored || !unzipped || !unzipped->status.success()) {
      state.SkipWithError(!created ? created.error().c_str() : !restored ? restored.error().c_str() : "zip or unzip failed");
      return;
    }
    ++run;
    ours_create += seconds(create_0, create_1);
    zip += seconds(zip_0, zip_1);
    ours_restore += seconds(restore_0, restore_1);
    unzip += seconds(unzip_0, unzip_1);
    state.SetIterationTime(seconds(create_0, create_1) + seconds(restore_0, restore_1));
    state.counters["archive_MB"] = static_cast<double>(created->size_bytes) / 1e6;
    state.counters["tool_archive_MB"] = static_cast<double>(fs::file_size(tool_archive)) / 1e6;
    state.PauseTiming();
    for (const char* name : {"ours.zip", "tool.zip", "restored", "aside", "unzipped"}) fs::remove_all(out.path() / name);
    state.ResumeTiming();
  }
  state.counters["create_ms"] = ours_create * 1000 / run;
  state.counters["zip_ms"] = zip * 1000 / run;
  state.counters["create_per_zip"] = ours_create / zip;
  state.counters["restore_ms"] = ours_restore * 1000 / run;
  state.counters["unzip_ms"] = unzip * 1000 / run;
  state.counters["restore_per_unzip"] = ours_restore / unzip;
}
BENCHMARK(BackupAgainstZipAndUnzip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
