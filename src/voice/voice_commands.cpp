#include "voice/voice_commands.hpp"

#include "core/store_door.hpp"
#include "node/node_api.hpp"
#include "voice/capture.hpp"
#include "voice/model_files.hpp"
#include "voice/preview.hpp"
#include "voice/speaking.hpp"
#include "voice/speech_model.hpp"
#include "voice/synthesis.hpp"
#include "voice/transcription.hpp"
#include "voice/voice_log.hpp"
#include "voice/voice_text.hpp"

namespace korv::voice {

namespace {

constexpr std::size_t kMaxGuideChars = 1000;

// Every look at the recognizer passes here: the voice store's door. Each may
// replace or wake it, so each is a change.
std::unique_lock<std::mutex> held_recognizer(VoiceState& state) {
  store_door::change(Store::Voice);
  return std::unique_lock(state.mutex);
}

std::unique_ptr<VoiceRecognizer> take_recognizer(VoiceState& state) {
  auto lock = held_recognizer(state);
  return std::move(state.recognizer);
}

Status start_recognizer(VoiceRecognizer& recognizer) {
  auto model_path = download_model_if_needed();
  if (!model_path) return fail(model_path.error());
  log_info("✅ Model loaded from: {}", model_path->string());
  auto model = SpeechModel::load(*model_path);
  if (!model) return fail(model.error());
  recognizer.model = std::move(*model);
  auto stream = CaptureStream::open();
  if (!stream) return fail(stream.error());
  auto slot = std::make_shared<ModelSlot>();
  slot->model = std::move(recognizer.model);
  if (auto started = (*stream)->start(CaptureStream::Listener{recognizer.app, recognizer.wake_word, slot,
                                                               recognizer.is_listening, recognizer.is_awake,
                                                               recognizer.last_activity});
      !started)
    return fail(started.error());
  recognizer.stream = std::move(*stream);
  return {};
}

}  // namespace

Status start_voice_recognition(AppHandle& app, VoiceState& state, std::string wake_word, std::optional<bool> skip_wake) {
  log_info("Starting voice recognition with wake word: {}", wake_word);
  const bool awake_start = skip_wake.value_or(false);
  if (awake_start) log_info("Starting in AWAKE mode (skip_wake=true)");
  if (auto previous = take_recognizer(state)) {
    log_info("Stopping previous recognizer");
    previous->stop_listening();
  }
  auto recognizer = std::make_unique<VoiceRecognizer>(app, wake_word);
  recognizer->is_listening->set(true);
  flags().is_awake = false;
  log_info("🎙️ Starting voice recognition with Whisper...");
  log_info("📦 Loading Whisper model...");
  if (auto started = start_recognizer(*recognizer); !started) {
    recognizer->is_listening->set(false);
    return fail("Failed to start voice: {}", started.error());
  }
  if (awake_start) {
    recognizer->set_awake(true);
    emit_voice_state(app, "listening");
  } else {
    say("😴 Starting in SLEEP mode - say wake word to activate");
    emit_voice_state(app, "sleeping");
  }
  log_info("✅ Voice recognition started with Whisper base.en model!");
  start_auto_sleep_thread(app, recognizer->is_listening, recognizer->is_awake, recognizer->last_activity);
  std::unique_ptr<VoiceRecognizer> raced;
  {
    auto lock = held_recognizer(state);
    raced = std::exchange(state.recognizer, std::move(recognizer));
  }
  if (raced) raced->stop_listening();
  return {};
}

void stop_voice_recognition(VoiceState& state) {
  log_info("Stopping voice recognition");
  if (auto recognizer = take_recognizer(state)) recognizer->stop_listening();
}

void set_ptt_mode(AppHandle& app, bool enabled) {
  flags().is_ptt_mode = enabled;
  emit_voice_state(app, enabled ? "listening" : "sleeping");
}

void set_voice_awake(AppHandle& app, VoiceState& state, bool awake) {
  auto lock = held_recognizer(state);
  if (!state.recognizer) {
    say("⚠️ No active recognizer to set awake state");
    return;
  }
  state.recognizer->set_awake(awake);
  emit_voice_state(app, awake ? "listening" : "sleeping");
  say("{}", awake ? "🎙️ Voice set to AWAKE (active listening)" : "😴 Voice set to SLEEP mode");
}

void speak_greeting(AppHandle& app, VoiceState& state, std::string text, std::optional<std::string> voice_id) {
  say("🎙️ Speaking greeting: {}", prefix_on_boundary(text, 80));
  if (voice_id) {
    speak_text_with_voice_override(app, text, *voice_id);
  } else {
    speak_text(app, text);
  }
  {
    auto lock = held_recognizer(state);
    if (state.recognizer) {
      state.recognizer->set_awake(true);
      say("🎙️ Greeting spoken — recognizer set AWAKE for conversation");
    }
  }
  // The speech has what it says: the greeting holds the order no longer.
  store_door::inputs_taken();
  // Recorded in the conversation before the answer, while the greeting is
  // spoken on its own thread: a history read after the answer sees both,
  // each message a short change of the chats as it is written.
  {
    store_door::ShortChange recording(Store::Chat);
    (void)node::run_node_api({"chat-append", "default", "general", "user", "[Voice session started]"});
  }
  store_door::ShortChange recording(Store::Chat);
  (void)node::run_node_api({"chat-append", "default", "general", "assistant", std::move(text)});
}

Status speak_guide(AppHandle& app, std::string text) {
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  if (chars > kMaxGuideChars) return fail("Guide introduction is too long");
  speak_text_with_voice_override(app, text, get_configured_voice());
  return {};
}

// A preview under way ends with the speech: its child is killed and its
// playback stops.
void stop_speaking(AppHandle& app) {
  stop_previews();
  stop_speaking_public(app);
}

Result<std::string> preview_voice(std::string voice_id, std::string text) { return play_preview(voice_id, text); }

}  // namespace korv::voice
