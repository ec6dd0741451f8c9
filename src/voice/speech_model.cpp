#include "voice/speech_model.hpp"

#include <sched.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "voice/voice_text.hpp"

namespace korv::voice {

namespace {

std::atomic<int> g_threads_override{0};
std::mutex g_transcriber_mutex;
testing::Transcriber g_transcriber;

// whisper.cpp reports why a load failed only through its log; the last error
// line of the loading thread becomes the error text.
thread_local std::string t_last_error;
void on_library_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR && text) {
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) t_last_error = line;
  }
}

void quiet_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(on_library_log, nullptr); });
}

// Reads the model file for whisper.cpp and counts what it could not deliver:
// the library does not check its reads, so a cut-off file would otherwise
// load as garbage.
struct CheckedFile {
  std::FILE* file = nullptr;
  std::uint64_t shortfall = 0;

  static std::size_t read(void* ctx, void* out, std::size_t size) {
    auto* self = static_cast<CheckedFile*>(ctx);
    const std::size_t n = std::fread(out, 1, size, self->file);
    if (n < size) {
      std::memset(static_cast<char*>(out) + n, 0, size - n);
      self->shortfall += size - n;
    }
    return n;
  }
  static bool eof(void* ctx) { return std::feof(static_cast<CheckedFile*>(ctx)->file) != 0; }
  static void close(void*) {}
};

// The three header fields read past the end of a complete file.
constexpr std::uint64_t kEndOfFileShortfall = 12;

}  // namespace

Result<std::shared_ptr<SpeechModel>> SpeechModel::load(const std::filesystem::path& path) {
  quiet_library_log();
  auto params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.dtw_token_timestamps = false;
  t_last_error.clear();
  CheckedFile checked{std::fopen(path.c_str(), "rb")};
  if (!checked.file) return fail("Failed to load Whisper model: {}: {}", path.string(), std::strerror(errno));
  whisper_model_loader loader{&checked, &CheckedFile::read, &CheckedFile::eof, &CheckedFile::close};
  whisper_context* context = whisper_init_with_params_no_state(&loader, params);
  std::fclose(checked.file);
  if (context && checked.shortfall > kEndOfFileShortfall) {
    whisper_free(context);
    return fail("Failed to load Whisper model: the file {} is incomplete", path.string());
  }
  if (!context) {
    return fail("Failed to load Whisper model: {}", t_last_error.empty() ? "the model file could not be read" : t_last_error);
  }
  return std::shared_ptr<SpeechModel>(new SpeechModel(context));
}

std::shared_ptr<SpeechModel> SpeechModel::placeholder() { return std::shared_ptr<SpeechModel>(new SpeechModel(nullptr)); }

SpeechModel::~SpeechModel() {
  if (context_) whisper_free(context_);
}

void SpeechModel::StateDeleter::operator()(whisper_state* state) const { whisper_free_state(state); }

Result<SpeechModel::State> SpeechModel::new_state() const {
  if (!context_) return fail("No speech model loaded");
  t_last_error.clear();
  State state(whisper_init_state(context_));
  if (!state) return fail("Failed to create recognition state: {}", t_last_error);
  return state;
}

std::vector<float> prepare_for_recognition(std::span<const float> x, unsigned sr) {
  std::vector<float> y;
  if (sr == 16000) {
    y.assign(x.begin(), x.end());
  } else if (sr > 0) {
    const double ratio = static_cast<double>(sr) / 16000.0;
    const auto n = static_cast<std::size_t>(std::floor(static_cast<double>(x.size()) / ratio));
    y.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double pos = static_cast<double>(i) * ratio;
      const auto k = static_cast<std::size_t>(std::floor(pos));
      const float a = k < x.size() ? x[k] : 0.0f;
      const float b = k + 1 < x.size() ? x[k + 1] : a;
      y[i] = a + (b - a) * static_cast<float>(pos - static_cast<double>(k));
    }
  }
  if (y.empty()) return y;
  float sum = 0.0f;
  for (float s : y) sum += s * s;
  const float r = std::sqrt(sum / static_cast<float>(y.size()));
  const float gain = r > 0.001f ? std::min(0.1f / r, 20.0f) : 1.0f;
  float peak = 0.0f;
  for (float& s : y) {
    s = std::clamp(s * gain, -1.0f, 1.0f);
    peak = std::max(peak, std::fabs(s));
  }
  if (peak > 0.0f && peak < 1.0f)
    for (float& s : y) s /= peak;
  return y;
}

int recognition_threads() {
  if (const int fixed = g_threads_override.load()) return fixed;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 4;
  const int available = CPU_COUNT(&set);
  return std::clamp(std::max(available - 2, 0), 4, 8);
}

Result<Transcript> recognize(SpeechModel& model, std::span<const float> samples, unsigned sample_rate) {
  const std::vector<float> y = prepare_for_recognition(samples, sample_rate);
  auto made = model.new_state();
  if (!made) return fail(made.error());
  whisper_state* state = made->get();
  auto params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.language = "en";
  params.n_threads = recognition_threads();
  params.no_context = true;
  params.single_segment = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  t_last_error.clear();
  if (whisper_full_with_state(model.context(), state, params, y.data(), static_cast<int>(y.size())) != 0)
    return fail("Recognition failed: {}", t_last_error.empty() ? "whisper_full failed" : t_last_error);
  Transcript out;
  const int segments = whisper_full_n_segments_from_state(state);
  for (int i = 0; i < segments; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state, i);
    if (!text) return fail("Failed to read the text of segment {}", i);
    out.text += text;
    out.text += ' ';
    out.tokens += whisper_full_n_tokens_from_state(state, i);
  }
  out.text = std::string(trim(out.text));
  return out;
}

Result<std::string> transcribe_audio_whisper(SpeechModel& model, std::span<const float> samples, unsigned sample_rate) {
  testing::Transcriber scripted;
  {
    std::lock_guard lock(g_transcriber_mutex);
    scripted = g_transcriber;
  }
  if (scripted) return scripted(prepare_for_recognition(samples, sample_rate));
  auto transcript = recognize(model, samples, sample_rate);
  if (!transcript) return fail(transcript.error());
  return std::move(transcript->text);
}

namespace testing {
void set_recognition_threads(int threads) { g_threads_override = threads; }

void set_transcriber(Transcriber transcriber) {
  std::lock_guard lock(g_transcriber_mutex);
  g_transcriber = std::move(transcriber);
}
}  // namespace testing

}  // namespace korv::voice
