#include "voice/transcription.hpp"

#include <algorithm>
#include <thread>

#include "chat/support_desk.hpp"
#include "core/json.hpp"
#include "voice/interpreter.hpp"
#include "voice/speaking.hpp"
#include "voice/speech_model.hpp"
#include "voice/transcript_filters.hpp"
#include "voice/voice_log.hpp"
#include "voice/voice_text.hpp"

namespace korv::voice {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kListening = "I'm listening.";
constexpr std::uint64_t kConfirmWindowMs = 15'000;
constexpr std::uint64_t kRepeatWindowMs = 12'000;

std::string joined_words(std::string_view text) {
  std::string out;
  for (auto word : whitespace_words(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Our own voice coming back through the microphone.
bool is_echo(const std::string& transcript) {
  auto& f = flags();
  std::lock_guard lock(f.last_tts_mutex);
  const std::string heard = lower(transcript);
  const std::string& spoken = f.last_tts_text;
  if (!spoken.empty() && (contains(heard, spoken) || contains(spoken, heard))) {
    say("🚫 Echo filtered: '{}' matches recent TTS", transcript);
    return true;
  }
  const auto h = whitespace_words(heard);
  const auto t = whitespace_words(spoken);
  if (h.empty() || t.empty() || h.size() > t.size()) return false;
  const auto matched = static_cast<std::size_t>(
      std::count_if(h.begin(), h.end(), [&](std::string_view w) { return std::find(t.begin(), t.end(), w) != t.end(); }));
  if (matched * 10 >= h.size() * 7) {
    say("🚫 Echo filtered ({}% word match): '{}'", matched * 100 / h.size(), transcript);
    return true;
  }
  return false;
}

void wake(TranscriptionJob& job, const std::string& transcript) {
  auto& f = flags();
  job.is_awake->set(true);
  f.is_awake = true;
  f.drain_after_wake = true;
  job.last_activity->set(SteadyClock::now());
  emit_text(job.app, "wake-word-detected", transcript);
  emit_text(job.app, "voice-transcript", transcript);
  emit_voice_state(job.app, "listening");
}

void listening_reply(AppHandle& app, std::string_view user) {
  emit_chat(app, user, kListening);
  speaker().speak(app, kListening, std::nullopt);
}

void awake_transcript(TranscriptionJob& job, const std::string& transcript) {
  auto& f = flags();
  if (!job.final) return;
  if (whitespace_words(transcript).empty() || transcript.size() <= 3) {
    say("🚫 Filtered low-content transcript: '{}'", transcript);
    return;
  }
  say("💬 Processing (awake mode): {}", transcript);
  const std::string_view trimmed = trim(transcript);
  if (trimmed.size() >= 4) job.last_activity->set(SteadyClock::now());
  emit_text(job.app, "voice-transcript", transcript);
  if (trimmed.empty()) return;
  const std::string normalized = joined_words(lower(transcript));
  {
    std::lock_guard lock(f.last_cmd_mutex);
    const std::uint64_t now = epoch_ms();
    const std::uint64_t last = f.last_cmd_time_ms;
    if (f.last_cmd_text == normalized && (now > last ? now - last : 0) < kRepeatWindowMs) {
      f.last_cmd_time_ms = now;
      say("🚫 Duplicate utterance ignored: '{}'", transcript);
      return;
    }
    f.last_cmd_text = normalized;
    f.last_cmd_time_ms = now;
  }
  process_voice_command(job.app, transcript);
  f.drain_after_wake = true;
}

void asleep_transcript(TranscriptionJob& job, const std::string& transcript) {
  auto& f = flags();
  if (f.wake_pending_confirm) {
    if (!job.final) return;
    f.wake_pending_confirm = false;
    if (epoch_ms() <= f.wake_confirm_deadline_ms) {
      if (is_negative_response(transcript)) {
        say("🚫 Wake misfire cancelled by user: '{}'", transcript);
        emit_voice_state(job.app, "sleeping");
        return;
      }
      say("🔥 Wake confirmed: '{}'", transcript);
      log_info("🔥 Wake confirmed — entering awake mode.");
      wake(job, transcript);
      const std::string command = extract_voice_command(transcript).value_or(transcript);
      const std::string_view trimmed = trim(command);
      if (!trimmed.empty() && !is_affirmation(trimmed) && whitespace_words(trimmed).size() >= 2) {
        say("🚀 Processing confirmed command: {}", command);
        process_voice_command(job.app, command);
      } else {
        listening_reply(job.app, "");
      }
      return;
    }
  }
  const std::string heard = lower(transcript);
  const std::string wake_lower = lower(job.wake_word);
  const std::string core = wake_core(job.wake_word);
  if ((!wake_lower.empty() && contains(heard, wake_lower)) || (!core.empty() && contains(heard, core))) {
    say("🔥 Wake word detected directly: '{}'", transcript);
    log_info("🔥 Direct wake word/name match — entering awake mode.");
    wake(job, transcript);
    const auto command = extract_voice_command(transcript);
    if (command && !trim(*command).empty()) {
      const std::string trimmed(trim(*command));
      say("🚀 Processing wake command: {}", trimmed);
      process_voice_command(job.app, trimmed);
    } else {
      listening_reply(job.app, transcript);
    }
    return;
  }
  if (looks_like_wake_address(transcript, core)) {
    f.wake_pending_confirm = true;
    const auto name = get_user_name();
    const std::string question = name ? fmt::format("Did you call me, {}?", *name) : "Did you need me?";
    say("❓ Possible wake ('{}') — confirming: {}", transcript, question);
    emit_text(job.app, "voice-transcript", transcript);
    emit_voice_state(job.app, "listening");
    emit_chat(job.app, transcript, question);
    speaker().speak(job.app, question, std::nullopt);
    f.wake_confirm_deadline_ms = epoch_ms() + kConfirmWindowMs;
    return;
  }
  say("{}", job.final ? "😴 Sleeping - ignoring (no wake candidate)" : "⏳ Incremental: no wake candidate yet, still listening...");
}

bool quiet_now() {
  const auto& f = flags();
  return epoch_ms() < f.post_speech_quiet_until || f.is_speaking || support_desk::voice_is_active();
}

}  // namespace

std::string wake_core(std::string_view wake_word) {
  std::string_view core;
  const std::string lowered = lower(wake_word);
  core = lowered;
  while (core.starts_with("hey ")) core.remove_prefix(4);
  return std::string(trim(core));
}

void run_transcription(TranscriptionJob job) {
  auto& f = flags();
  struct ClearInFlight {
    ~ClearInFlight() { flags().transcribe_in_flight = false; }
  } clear_in_flight;
  try {
    if (quiet_now()) return;
    std::lock_guard slot_lock(job.slot->mutex);
    if (!job.slot->model) {
      say("❌ No Whisper context available");
      return;
    }
    auto text = transcribe_audio_whisper(*job.slot->model, job.samples, job.sample_rate);
    if (!text) {
      say("❌ Transcription error: {}", text.error());
      log_error("Transcription error: {}", text.error());
      return;
    }
    if (support_desk::voice_is_active()) return;
    const std::string transcript = clean_transcript(*text);
    if (transcript.empty()) return;
    log_info("{} Heard: {}", job.final ? "🎤" : "⚡", transcript);
    const bool awake = f.is_awake;
    if (is_echo(transcript)) return;
    if (f.is_ptt_mode.exchange(false)) {
      emit_text(job.app, "voice-ptt-transcript", transcript);
      emit_voice_state(job.app, "sleeping");
      return;
    }
    if (awake) {
      awake_transcript(job, transcript);
    } else {
      asleep_transcript(job, transcript);
    }
  } catch (const std::exception& e) {
    log_error("Transcription thread failed: {}", e.what());
  }
}

bool spawn_transcription(TranscriptionJob job) {
  try {
    std::thread(run_transcription, std::move(job)).detach();
    return true;
  } catch (const std::system_error& e) {
    log_error("Could not start a transcription: {}", e.what());
    return false;
  }
}

void auto_sleep_tick(AppHandle& app, const SharedFlag& is_awake, const SharedInstant& last_activity,
                     SteadyClock::time_point now) {
  auto& f = flags();
  const std::uint64_t deadline = f.wake_confirm_deadline_ms;
  if (f.wake_pending_confirm && deadline != 0 && epoch_ms() > deadline) {
    f.wake_pending_confirm = false;
    say("😶 Wake confirmation timed out — misfire, back to sleep");
    emit_voice_state(app, "sleeping");
  }
  if (is_awake->get() && now - last_activity->get() > 60s) {
    say("😴 No activity for 60s - going back to sleep mode");
    log_info("Auto-sleep: No activity for 60 seconds, entering sleep mode");
    is_awake->set(false);
    f.is_awake = false;
    emit_voice_state(app, "sleeping");
  }
}

void start_auto_sleep_thread(AppHandle& app, SharedFlag is_listening, SharedFlag is_awake, SharedInstant last_activity) {
  std::thread([&app, is_listening, is_awake, last_activity] {
    for (;;) {
      std::this_thread::sleep_for(1s);
      if (!is_listening->get()) return;
      auto_sleep_tick(app, is_awake, last_activity, SteadyClock::now());
    }
  }).detach();
}

}  // namespace korv::voice
