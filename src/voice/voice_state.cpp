#include "voice/voice_state.hpp"

#include "core/json.hpp"
#include "core/store_door.hpp"
#include "voice/capture.hpp"
#include "voice/voice_log.hpp"
#include "voice/speech_model.hpp"

namespace korv::voice {

namespace {

std::mutex g_clock_mutex;
std::function<std::chrono::system_clock::time_point()> g_wall_clock;

VoiceFlags& the_flags() {
  static VoiceFlags f;
  return f;
}

}  // namespace

std::uint64_t epoch_ms() {
  std::chrono::system_clock::time_point now;
  {
    std::lock_guard lock(g_clock_mutex);
    now = g_wall_clock ? g_wall_clock() : std::chrono::system_clock::now();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The voice flags' door: every look at them may set one, so it is a change.
VoiceFlags& flags() {
  // A look from long work under way is a short change.
  store_door::ShortChange looking(Store::Voice);
  store_door::change(Store::Voice);
  return the_flags();
}

void end_speaking_flag() { the_flags().is_speaking = false; }

void emit_text(AppHandle& app, std::string_view event, std::string_view text) {
  app.emit(event, Json(std::string(text)).dump());
}

void emit_voice_state(AppHandle& app, std::string_view state) { emit_text(app, "voice-state", state); }

VoiceRecognizer::VoiceRecognizer(AppHandle& app, std::string wake_word)
    : app(app),
      wake_word(std::move(wake_word)),
      last_activity(std::make_shared<Shared<SteadyClock::time_point>>(SteadyClock::now())) {}

VoiceRecognizer::~VoiceRecognizer() = default;

void VoiceRecognizer::set_awake(bool awake) {
  is_awake->set(awake);
  flags().is_awake = awake;
  if (awake) last_activity->set(SteadyClock::now());
}

void VoiceRecognizer::stop_listening() {
  is_listening->set(false);
  log_info("Voice recognition stopped");
}

namespace testing {

void reset_flags() {
  auto& f = flags();
  f.is_awake = false;
  f.is_ptt_mode = false;
  f.is_speaking = false;
  f.wake_pending_confirm = false;
  f.wake_confirm_deadline_ms = 0;
  f.post_speech_quiet_until = 0;
  f.drain_after_wake = false;
  f.clear_audio_buffer = false;
  f.transcribe_in_flight = false;
  f.pending_action = false;
  f.last_cmd_time_ms = 0;
  f.set_last_tts_text({});
  std::lock_guard lock(f.last_cmd_mutex);
  f.last_cmd_text.clear();
}

void set_wall_clock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(g_clock_mutex);
  g_wall_clock = std::move(clock);
}

}  // namespace testing

}  // namespace korv::voice
