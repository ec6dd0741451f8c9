// Real-time factor of on-device transcription (model loaded) against
// whisper-cli from the same whisper.cpp build, like for like:
// - the same model: tiny.en dimensions and random weights, whose decoder
//   says the clip's own text (34 tokens and the end of text, each near
//   certain), so both sides run the encoder once over the one 30 s window,
//   decode the same tokens, and pass the library's default thresholds at
//   temperature 0, with no fallback (the CLI's own counters are checked);
// - the same ~10 s espeak-ng clip, the same threads, greedy, no GPU, no
//   flash attention, the library's default timestamps and thresholds;
// - both cold: each of our runs makes a new recognition state, each CLI run
//   is a new process.
// KORV_BENCH_VOICE_THREADS sets the thread count of both (default: what
// recognition uses here): on a busy shared machine fewer threads than cores
// keep the library's spinning barriers from measuring the scheduler instead.
// Load time is left out of both. The sides take turns, seven runs each, so
// that other load on a shared machine falls on both; each side's best counts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>

#include "core/process.hpp"
#include "support/ggml_test_model.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "voice/speech_model.hpp"
#include "voice/voice_text.hpp"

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
    dims.says = kClipText;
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

// One figure of whisper-cli's closing timings, -1 when it is missing.
double cli_figure(const std::string& log, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(pattern))) return -1;
  return std::stod(m[1]);
}
double timing_ms(const std::string& log, const std::string& name) {
  return cli_figure(log, name + R"( time =\s+([0-9.]+) ms)");
}
double runs_of(const std::string& log, const std::string& name) {
  return cli_figure(log, name + R"( time =\s+[0-9.]+ ms /\s+([0-9]+) runs)");
}

void BM_TranscribeRealTimeFactor(benchmark::State& state) {
  Fixture f;
  if (const char* fixed = std::getenv("KORV_BENCH_VOICE_THREADS")) voice::testing::set_recognition_threads(std::atoi(fixed));
  const int threads = voice::recognition_threads();
  auto model = voice::SpeechModel::load(f.model);
  if (!model) {
    state.SkipWithError(model.error().c_str());
    return;
  }
  const fs::path out = f.dir / "cli";
  const std::vector<std::string> cli_args = {"-m", f.model.string(), "-f", f.wav.string(), "-t", std::to_string(threads),
                                             "-l", "en", "-bs", "1", "-bo", "1", "-ng", "-nfa", "-otxt", "-of",
                                             out.string()};
  constexpr int kRuns = 7;
  double ours_s = 1e9, cli_s = 1e9;
  voice::Transcript ours;
  std::string log;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      const auto start = std::chrono::steady_clock::now();
      auto transcript = voice::recognize(**model, f.samples, 16000);
      ours_s = std::min(ours_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (!transcript) {
        state.SkipWithError(transcript.error().c_str());
        return;
      }
      ours = std::move(*transcript);
      // The baseline: whisper-cli's own timings, total less load.
      log = Fixture::run(std::string(KORV_BINARY_DIR) + "/whisper.cpp/bin/whisper-cli", cli_args);
      cli_s = std::min(cli_s, (timing_ms(log, "total") - timing_ms(log, "load")) / 1000.0);
    }
    state.SetIterationTime(ours_s);
  }
  // Like for like, or no figure at all.
  const std::string cli_text(voice::trim(test::read_file(out.string() + ".txt")));
  const double fallbacks = cli_figure(log, R"(fallbacks =\s+([0-9]+) p)") + cli_figure(log, R"(p /\s+([0-9]+) h)");
  if (ours.text != kClipText || cli_text != ours.text) {
    state.SkipWithError(("the sides heard different texts: \"" + ours.text + "\" and \"" + cli_text + "\"").c_str());
    return;
  }
  if (runs_of(log, "encode") != 1 || fallbacks != 0) {
    state.SkipWithError("whisper-cli ran the encoder more than once or fell back to sampling");
    return;
  }

  state.counters["audio_s"] = f.seconds;
  state.counters["threads"] = threads;
  state.counters["rtf_ours"] = ours_s / f.seconds;
  state.counters["rtf_cli"] = cli_s / f.seconds;
  state.counters["ratio"] = ours_s / cli_s;
  state.counters["tokens_ours"] = ours.tokens;
  state.counters["decode_runs_cli"] = runs_of(log, "decode");
  state.counters["encode_runs_cli"] = runs_of(log, "encode");
  state.counters["fallbacks_cli"] = fallbacks;
  // Where the CLI's last run spent its time (ms).
  for (const char* part : {"mel", "encode", "decode", "prompt", "sample"})
    state.counters[std::string(part) + "_ms_cli"] = timing_ms(log, part);
}
BENCHMARK(BM_TranscribeRealTimeFactor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korv
