#pragma once
// The state the voice threads share: the one recognizer of the process (held
// by the managed VoiceState), the process-wide voice flags, and the clock in
// which every voice time is measured.
//
// The capture callback, the transcription and auto-sleep threads, the
// command interpreter and speech output coordinate through these flags
// rather than through messages; each flag says who sets it and who reads it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"

namespace korv::voice {

using SteadyClock = std::chrono::steady_clock;

// A value behind its own mutex, shared between the recognizer and its threads.
template <class T>
class Shared {
 public:
  explicit Shared(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

using SharedFlag = std::shared_ptr<Shared<bool>>;
using SharedInstant = std::shared_ptr<Shared<SteadyClock::time_point>>;

// Milliseconds since the Unix epoch by the wall clock; 0 before the epoch.
std::uint64_t epoch_ms();

struct VoiceFlags {
  std::atomic<bool> is_awake{false};              // takes commands without the wake word
  std::atomic<bool> is_ptt_mode{false};           // the next transcript goes to the frontend
  std::atomic<bool> is_speaking{false};           // speech output is playing
  std::atomic<bool> wake_pending_confirm{false};  // asked "did you call me?", waiting for the answer
  std::atomic<std::uint64_t> wake_confirm_deadline_ms{0};
  std::atomic<std::uint64_t> post_speech_quiet_until{0};  // transcriptions dropped until then
  std::atomic<bool> drain_after_wake{false};              // empty the buffer before the next block
  std::atomic<bool> clear_audio_buffer{false};            // empty the buffer and drop the block
  std::atomic<bool> transcribe_in_flight{false};          // at most one transcription at a time
  std::atomic<bool> pending_action{false};                // the last reply offered to act
  std::atomic<std::uint64_t> last_cmd_time_ms{0};

  std::mutex last_tts_mutex;
  std::string last_tts_text;  // lower case, for the echo filter
  std::mutex last_cmd_mutex;
  std::string last_cmd_text;  // normalised

  std::timed_mutex tts_lock;  // one speech output at a time

  void set_last_tts_text(std::string text) {
    std::lock_guard lock(last_tts_mutex);
    last_tts_text = std::move(text);
  }
  // Raises the quiet deadline to at least `until`.
  void raise_quiet_until(std::uint64_t until) {
    if (post_speech_quiet_until.load() < until) post_speech_quiet_until.store(until);
  }
};

VoiceFlags& flags();
// `is_speaking` = false past the door: the flag is atomic, and a stop is the
// one call that must not wait for what is speaking (stop_speaking).
void end_speaking_flag();

// Sends an event whose payload is a JSON string.
void emit_text(AppHandle& app, std::string_view event, std::string_view text);
// Emits "voice-state" with one of "sleeping", "listening", "speaking", "searching".
void emit_voice_state(AppHandle& app, std::string_view state);

class SpeechModel;
// The model that every transcription of one recognizer uses, one at a time.
struct ModelSlot {
  std::mutex mutex;
  std::shared_ptr<SpeechModel> model;
};

class CaptureStream;

class VoiceRecognizer {
 public:
  VoiceRecognizer(AppHandle& app, std::string wake_word);
  ~VoiceRecognizer();
  VoiceRecognizer(const VoiceRecognizer&) = delete;
  VoiceRecognizer& operator=(const VoiceRecognizer&) = delete;

  AppHandle& app;
  std::string wake_word;
  SharedFlag is_listening = std::make_shared<Shared<bool>>(false);
  SharedFlag is_awake = std::make_shared<Shared<bool>>(false);
  SharedInstant last_activity;
  std::shared_ptr<SpeechModel> model;
  // The open microphone; closed when the recognizer goes.
  std::unique_ptr<CaptureStream> stream;

  void set_awake(bool awake);
  void stop_listening();
};

// The managed state: at most one recognizer.
struct VoiceState {
  std::mutex mutex;
  std::unique_ptr<VoiceRecognizer> recognizer;
};

namespace testing {
// Every flag back to its initial value.
void reset_flags();
// Replaces the wall clock of epoch_ms (nullptr: the system clock).
void set_wall_clock(std::function<std::chrono::system_clock::time_point()> clock);
}  // namespace testing

}  // namespace korv::voice

template <>
struct korv::is_managed_state<korv::voice::VoiceState> : std::true_type {};
