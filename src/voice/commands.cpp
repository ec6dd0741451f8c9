#include <memory>
#include <mutex>

#include "chat/support_voice.hpp"
#include "dispatch/command_table.hpp"
#include "node/node_environment.hpp"
#include "node/node_touches.hpp"
#include "startup/startup_hooks.hpp"
#include "voice/dictation.hpp"
#include "voice/synthesis.hpp"
#include "voice/voice_commands.hpp"

namespace korv::voice {

void register_commands(CommandTable& t) {
  // The recognizer (VoiceState), the voice flags, the speech models and the
  // audio device are the voice store, and every command here changes some of
  // them: they keep the order they were sent in. The voice and the volume
  // are read from config.json.
  auto d = t.touching(Store::Config, Store::Voice);
  t.async("start_voice_recognition", {"wakeWord", "skipWake"}, &start_voice_recognition);
  // The saved Team connection, and its account against the verified one, is
  // checked before and after the transcription.
  t.async("transcribe_remote_dictation", {"businessId", "expectedBinding", "pcmBase64"}, &transcribe_remote_dictation)
      .reads(Store::Team | Store::Secrets);
  t.sync_off_window("stop_voice_recognition", {}, &stop_voice_recognition);
  t.sync("set_ptt_mode", {"enabled"}, &set_ptt_mode);
  t.sync_off_window("set_voice_awake", {"awake"}, &set_voice_awake);
  // The greeting is recorded in the conversation through two Node children
  // before the answer: each builds its environment, so that is read for the
  // whole call, with what the credential service answers them.
  t.sync_off_window("speak_greeting", {"text", "voiceId"}, &speak_greeting)
      .reads(node::kChildEnvironmentReads | node::kCredentialServiceReads)
      .changes(Store::Voice | Store::Chat)
      .long_work();
  t.sync_off_window("speak_guide", {"text"}, &speak_guide).long_work();
  // A stop cuts across the order: it ends what is speaking (a preview's
  // child and playback too) and clears an atomic flag, so it waits for
  // nothing and holds nothing back.
  t.sync_off_window("stop_speaking", {}, &stop_speaking).touches_nothing();
  // Generation and playback of the preview block until it has been heard; it
  // plays at full volume with the voice it is given, so it holds the voice
  // (the audio device) alone.
  t.sync_off_window("preview_voice", {"voiceId", "text"}, &preview_voice).reads({}).changes(Store::Voice).long_work();
  static std::once_flag hooks;
  std::call_once(hooks, [] {
    startup_hooks::set_managed_state(startup_hooks::StateSlot::Voice,
                                          [](ManagedStates& s) { s.manage(std::make_shared<VoiceState>()); });
    support_desk::set_support_voice({
        .support_desk_audio = [](std::string_view text) { return support_desk_audio(text); },
        .remote_dictation_model = [] { return remote_dictation_model(); },
        .transcribe_remote_pcm = [](std::span<const std::uint8_t> pcm, const std::filesystem::path& model) {
          return transcribe_remote_pcm(pcm, model);
        },
    });
    node::env::set_bundled_python_locator(&find_bundled_python_main);
  });
}

}  // namespace korv::voice
