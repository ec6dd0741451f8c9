#pragma once
// The microphone side of a running recognizer: blocks of samples are mixed
// to mono into a bounded rolling buffer, and at most twice a second the
// loudness of the last half second is measured against an adaptive noise
// floor. Asleep, loud audio hands the last few seconds over (so a wake word
// is noticed while it is said); awake, in push-to-talk or while a wake
// confirmation is pending, a stretch of silence ends the utterance and hands
// the whole of it over. One transcription runs at a time.
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "voice/audio_device.hpp"
#include "voice/voice_state.hpp"

namespace korv::voice {

// Starts a transcription of the samples (mono, `rate` Hz); `final` is false
// for an incremental look while asleep. False when it could not start.
using Handover = std::function<bool(std::vector<float> samples, unsigned rate, bool final)>;

class UtteranceDetector {
 public:
  UtteranceDetector(unsigned channels, unsigned rate, SharedFlag is_listening, SharedFlag is_awake, Handover handover,
                    SteadyClock::time_point start);
  // One block of interleaved samples captured at `now`.
  void on_block(std::span<const float> interleaved, SteadyClock::time_point now);

  std::size_t buffered() const;
  bool in_speech() const { return in_speech_; }
  float noise_floor() const { return noise_floor_; }

 private:
  void hand_over(bool final, SteadyClock::time_point now, double sum_squares);

  const unsigned channels_;
  const unsigned rate_;
  const std::size_t max_speech_samples_, max_idle_samples_, window_samples_, min_samples_;
  SharedFlag is_listening_, is_awake_;
  Handover handover_;
  mutable std::mutex buffer_mutex_;
  std::vector<float> buffer_;
  std::atomic<bool> in_speech_{false};
  SteadyClock::time_point last_check_, last_voice_, last_dispatch_;
  float noise_floor_ = 0.005f;
};

// The gain applied to a hand-over whose whole-buffer level is `rms`.
float handover_gain(float rms);

// The open default microphone feeding a detector whose hand-overs start
// transcription threads.
class CaptureStream {
 public:
  struct Listener {
    AppHandle& app;
    std::string wake_word;
    std::shared_ptr<ModelSlot> slot;
    SharedFlag is_listening, is_awake;
    SharedInstant last_activity;
  };
  // Opens the device and prints the input devices; "No input device
  // available" and the like on failure.
  static Result<std::unique_ptr<CaptureStream>> open();
  Status start(Listener listener);
  ~CaptureStream();

 private:
  explicit CaptureStream(std::unique_ptr<CaptureDevice> device) : device_(std::move(device)) {}
  std::unique_ptr<CaptureDevice> device_;
  std::unique_ptr<UtteranceDetector> detector_;
};

}  // namespace korv::voice
