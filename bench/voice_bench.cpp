// Real-time factor of on-device transcription (model loaded) against
// whisper-cli from the same whisper.cpp build, with the same model (tiny.en
// dimensions, random weights whose decoder ends its answer at once, so that
// neither side falls into temperature retries over noise), the same ~10 s
// espeak-ng clip and the same threads, greedy, no GPU, no flash attention.
// Load time is left out of both; each side's best of three runs counts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <stdexcept>

#include "core/json.hpp"
#include "core/process.hpp"
#include "support/ggml_test_model.hpp"
#include "support/temp_dir.hpp"
#include "voice/speech_model.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kClipText =
    "Good morning. Here is your plan for today: three invoices are due, the newsletter goes out at noon, "
    "and the team meets at four to review the spring campaign.";

struct Fixture {
  test::TempDir dir{"korv-voice-bench"};
  fs::path model = dir / "tiny-en.bin";
  fs::path wav = dir / "clip.wav";
  std::vector<float> samples;
  double seconds = 0;

  Fixture() {
    auto dims = test::GgmlModelDims::tiny_en();
    dims.ends_at_once = true;
    test::write_ggml_test_model(model, dims);
    const fs::path spoken = dir / "spoken.wav";
    run("espeak-ng", {"-s", "150", "-w", spoken.string(), kClipText});
    run("sox", {spoken.string(), "-r", "16000", "-c", "1", "-b", "16", wav.string()});
    const fs::path raw = dir / "clip.f32";
    run("sox", {wav.string(), "-t", "f32", raw.string()});
    const std::string bytes = test::read_file(raw);
    samples.resize(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    seconds = static_cast<double>(samples.size()) / 16000.0;
  }
  static std::string run(const std::string& program, std::vector<std::string> args) {
    auto out = process::run(process::SpawnOptions{.program = program, .args = std::move(args)});
    if (!out || !out->status.success()) throw std::runtime_error(program + " failed: " + (out ? out->err : out.error()));
    return out->err;
  }
};

double timing_ms(const std::string& log, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(name + R"( time =\s+([0-9.]+) ms)"))) return -1;
  return std::stod(m[1]);
}

void BM_TranscribeRealTimeFactor(benchmark::State& state) {
  Fixture f;
  const int threads = voice::recognition_threads();
  auto model = voice::SpeechModel::load(f.model);
  if (!model) {
    state.SkipWithError(model.error().c_str());
    return;
  }
  double ours_s = 0;
  int ours_tokens = 0;
  constexpr int kRuns = 3;
  for (auto _ : state) {
    ours_s = 1e9;
    for (int run = 0; run < kRuns; ++run) {
      const auto start = std::chrono::steady_clock::now();
      auto transcript = voice::recognize(**model, f.samples, 16000);
      ours_s = std::min(ours_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (!transcript) {
        state.SkipWithError(transcript.error().c_str());
        return;
      }
      ours_tokens = transcript->tokens;
    }
    state.SetIterationTime(ours_s);
  }
  // The baseline: whisper-cli's own timings, total less load.
  const fs::path out = f.dir / "cli";
  double cli_s = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    const std::string log = Fixture::run(KORV_WHISPER_CLI, {"-m", f.model.string(), "-f", f.wav.string(), "-t",
                                                           std::to_string(threads), "-l", "en", "-bs", "1", "-bo", "1",
                                                           "-ng", "-nfa", "-ojf", "-of", out.string()});
    cli_s = std::min(cli_s, (timing_ms(log, "total") - timing_ms(log, "load")) / 1000.0);
  }
  int cli_tokens = 0;
  const Json result = Json::parse(test::read_file(out.string() + ".json"));
  for (const auto& segment : result["transcription"]) cli_tokens += static_cast<int>(segment["tokens"].size());

  state.counters["audio_s"] = f.seconds;
  state.counters["threads"] = threads;
  state.counters["rtf_ours"] = ours_s / f.seconds;
  state.counters["rtf_cli"] = cli_s / f.seconds;
  state.counters["ratio"] = ours_s / cli_s;
  state.counters["tokens_ours"] = ours_tokens;
  state.counters["tokens_cli"] = cli_tokens;
}
BENCHMARK(BM_TranscribeRealTimeFactor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korv
