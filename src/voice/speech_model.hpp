#pragma once
// On-device English speech recognition with whisper.cpp: a loaded model (CPU
// only, no flash attention, no token-level alignment) and one transcription
// of mono samples at any rate.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

struct whisper_context;
struct whisper_state;

namespace korv::voice {

class SpeechModel {
 public:
  // The load error is the library's own message.
  static Result<std::shared_ptr<SpeechModel>> load(const std::filesystem::path& path);
  // A model that holds no weights: only a transcriber put in by tests can use it.
  static std::shared_ptr<SpeechModel> placeholder();
  ~SpeechModel();
  SpeechModel(const SpeechModel&) = delete;
  SpeechModel& operator=(const SpeechModel&) = delete;

  whisper_context* context() const { return context_; }

  struct StateDeleter {
    void operator()(whisper_state* state) const;
  };
  using State = std::unique_ptr<whisper_state, StateDeleter>;
  // A new recognition state for one transcription: a reused one carries its
  // random generator (temperature fallback) and decoder history into the
  // next call, so the same clip gave different texts.
  Result<State> new_state() const;

 private:
  explicit SpeechModel(whisper_context* context) : context_(context) {}
  whisper_context* context_;
};

struct Transcript {
  std::string text;
  int tokens = 0;  // decoded tokens of every segment
};

// Resampled to 16 kHz (linear), levelled towards 0.1 RMS (gain at most 20)
// and normalised to a peak of 1.
std::vector<float> prepare_for_recognition(std::span<const float> samples, unsigned sample_rate);
// 4 to 8 threads: the processors less two.
int recognition_threads();

// Greedy English recognition of one utterance.
Result<Transcript> recognize(SpeechModel& model, std::span<const float> samples, unsigned sample_rate);
// The text of recognize, or the transcriber that tests put in.
Result<std::string> transcribe_audio_whisper(SpeechModel& model, std::span<const float> samples, unsigned sample_rate);

namespace testing {
using Transcriber = std::function<Result<std::string>(std::span<const float> samples16k)>;
// Replaces recognition for every model (empty: whisper.cpp again).
void set_transcriber(Transcriber transcriber);
// Fixes the recognition thread count (0: the processors less two, 4 to 8).
void set_recognition_threads(int threads);
}  // namespace testing

}  // namespace korv::voice
