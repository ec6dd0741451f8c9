#include "voice/capture.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "chat/support_desk.hpp"
#include "voice/transcription.hpp"
#include "voice/voice_log.hpp"

namespace korv::voice {

namespace {
using namespace std::chrono_literals;
}

float handover_gain(float rms) { return std::clamp(0.06f / std::max(rms, 0.000001f), 1.0f, 8.0f); }

UtteranceDetector::UtteranceDetector(unsigned channels, unsigned rate, SharedFlag is_listening, SharedFlag is_awake,
                                     Handover handover, SteadyClock::time_point start)
    : channels_(channels),
      rate_(rate),
      max_speech_samples_(20 * static_cast<std::size_t>(rate)),
      max_idle_samples_(3 * static_cast<std::size_t>(rate)),
      window_samples_(rate / 2),
      min_samples_(rate),
      is_listening_(std::move(is_listening)),
      is_awake_(std::move(is_awake)),
      handover_(std::move(handover)),
      last_check_(start - 60s),
      last_voice_(start),
      last_dispatch_(start - 60s) {}

std::size_t UtteranceDetector::buffered() const {
  std::lock_guard lock(buffer_mutex_);
  return buffer_.size();
}

void UtteranceDetector::on_block(std::span<const float> block, SteadyClock::time_point now) {
  if (!is_listening_->get()) return;
  auto& f = flags();
  if (f.is_speaking || support_desk::voice_is_active()) {
    std::lock_guard lock(buffer_mutex_);
    buffer_.clear();
    in_speech_ = false;
    return;
  }
  if (f.clear_audio_buffer) {
    std::lock_guard lock(buffer_mutex_);
    buffer_.clear();
    f.clear_audio_buffer = false;
    in_speech_ = false;
    return;
  }
  std::lock_guard lock(buffer_mutex_);
  if (f.drain_after_wake.exchange(false)) buffer_.clear();
  if (channels_ <= 1) {
    buffer_.insert(buffer_.end(), block.begin(), block.end());
  } else {
    for (std::size_t i = 0; i < block.size(); i += channels_) {
      float sum = 0.0f;
      for (std::size_t k = i; k < std::min(block.size(), i + channels_); ++k) sum += block[k];
      buffer_.push_back(sum / static_cast<float>(channels_));
    }
  }
  const bool utterance_mode = f.is_awake || f.is_ptt_mode || f.wake_pending_confirm;
  const std::size_t limit = utterance_mode && in_speech_ ? max_speech_samples_ : max_idle_samples_;
  if (buffer_.size() > limit + window_samples_)
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_.size() - limit));

  if (buffer_.size() < min_samples_) return;
  if (now - last_check_ < 500ms) return;
  last_check_ = now;

  const std::size_t window = std::min(buffer_.size(), window_samples_);
  float window_sum = 0.0f;
  for (std::size_t i = buffer_.size() - window; i < buffer_.size(); ++i) window_sum += buffer_[i] * buffer_[i];
  const float level = window ? std::sqrt(window_sum / static_cast<float>(window)) : 0.0f;
  double sum_squares = 0.0;
  for (float s : buffer_) sum_squares += static_cast<double>(s) * s;

  const float threshold = std::max(noise_floor_ * 2.5f, 0.02f);
  if (level < threshold) noise_floor_ = noise_floor_ * 0.96f + level * (1.0f - 0.96f);

  const bool ptt = f.is_ptt_mode;
  const bool awake = is_awake_->get();
  auto utterance_path = [&](std::chrono::milliseconds gap) {
    if (level >= threshold) {
      in_speech_ = true;
      last_voice_ = now;
    } else if (in_speech_ && now - last_voice_ >= gap) {
      in_speech_ = false;
      hand_over(true, now, sum_squares);
    }
  };
  if (awake || ptt) {
    utterance_path(ptt ? 2500ms : 900ms);
  } else if (f.wake_pending_confirm) {
    utterance_path(900ms);
  } else if (level >= threshold && now - last_dispatch_ >= 1500ms) {
    hand_over(false, now, sum_squares);
  }
}

void UtteranceDetector::hand_over(bool final, SteadyClock::time_point now, double sum_squares) {
  last_dispatch_ = now;
  std::vector<float> copy = buffer_;
  const float rms = copy.empty() ? 0.0f : static_cast<float>(std::sqrt(sum_squares / static_cast<double>(copy.size())));
  const float gain = handover_gain(rms);
  if (gain > 1.01f)
    for (float& s : copy) s = std::clamp(s * gain, -1.0f, 1.0f);
  auto& in_flight = flags().transcribe_in_flight;
  if (in_flight.exchange(true)) return;
  if (!handover_(std::move(copy), rate_, final)) in_flight = false;
}

Result<std::unique_ptr<CaptureStream>> CaptureStream::open() {
  const auto devices = list_input_devices();
  say("Available input devices:");
  for (const auto& d : devices) say("  - {}{}", d.name, d.is_default ? " (default)" : "");
  auto device = CaptureDevice::open_default();
  if (!device) return fail(device.error());
  log_info("Using microphone: {}", (*device)->name());
  log_info("Audio config: {}", (*device)->config().describe());
  return std::unique_ptr<CaptureStream>(new CaptureStream(std::move(*device)));
}

Status CaptureStream::start(Listener listener) {
  const auto config = device_->config();
  auto shared = std::make_shared<Listener>(listener);
  Handover handover = [shared](std::vector<float> samples, unsigned rate, bool final) {
    return spawn_transcription(TranscriptionJob{shared->app, shared->wake_word, shared->slot, shared->is_awake,
                                                shared->last_activity, std::move(samples), rate, final});
  };
  detector_ = std::make_unique<UtteranceDetector>(config.channels, config.sample_rate, listener.is_listening,
                                                  listener.is_awake, std::move(handover), SteadyClock::now());
  return device_->start([this](std::span<const float> block) { detector_->on_block(block, SteadyClock::now()); },
                        [](const std::string& error) { log_error("Audio stream error: {}", error); });
}

CaptureStream::~CaptureStream() {
  // The capture thread ends before the detector it feeds.
  device_.reset();
}

}  // namespace korv::voice
