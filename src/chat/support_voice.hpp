#pragma once
// What the support desk needs of the voice subsystem: speech synthesis and
// on-device dictation. The voice subsystem installs its own functions when
// it registers its commands; until then each answers that it is unavailable.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace korv::support_desk {

struct SupportVoice {
  // The MP3 bytes of the text spoken (blocks up to about 25 s); its error
  // texts reach the webview unchanged.
  std::function<Result<std::string>(std::string_view text)> support_desk_audio;
  // The path of the on-device English speech model (fetched on first use).
  std::function<Result<std::filesystem::path>()> remote_dictation_model;
  // The cleaned transcript of 16 kHz mono signed 16-bit little-endian PCM.
  std::function<Result<std::string>(std::span<const std::uint8_t> pcm, const std::filesystem::path& model)>
      transcribe_remote_pcm;
};

// Replaces the voice functions (an empty member falls back to "unavailable").
void set_support_voice(SupportVoice voice);
// The installed functions, with the fallbacks filled in.
SupportVoice support_voice();

}  // namespace korv::support_desk
