#pragma once
// The bodies of the voice IPC commands.
#include <optional>
#include <string>

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "voice/voice_state.hpp"

namespace korv::voice {

// Replaces any recognizer by a new, started one.
Status start_voice_recognition(AppHandle& app, VoiceState& state, std::string wake_word, std::optional<bool> skip_wake);
void stop_voice_recognition(VoiceState& state);
void set_ptt_mode(AppHandle& app, bool enabled);
void set_voice_awake(AppHandle& app, VoiceState& state, bool awake);

void speak_greeting(AppHandle& app, VoiceState& state, std::string text, std::optional<std::string> voice_id);
Status speak_guide(AppHandle& app, std::string text);
void stop_speaking(AppHandle& app);
Result<std::string> preview_voice(std::string voice_id, std::string text);

}  // namespace korv::voice
