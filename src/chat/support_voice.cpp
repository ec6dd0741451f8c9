#include "chat/support_voice.hpp"

#include <memory>
#include <mutex>

namespace korv::support_desk {
namespace {

std::mutex voice_mutex;
SupportVoice& installed() {
  static auto* voice = new SupportVoice();
  return *voice;
}

}  // namespace

void set_support_voice(SupportVoice voice) {
  std::lock_guard lock(voice_mutex);
  installed() = std::move(voice);
}

SupportVoice support_voice() {
  SupportVoice v;
  {
    std::lock_guard lock(voice_mutex);
    v = installed();
  }
  if (!v.support_desk_audio)
    v.support_desk_audio = [](std::string_view) -> Result<std::string> { return fail("Support audio is unavailable"); };
  if (!v.remote_dictation_model)
    v.remote_dictation_model = []() -> Result<std::filesystem::path> {
      return fail("The on-device speech model is unavailable");
    };
  if (!v.transcribe_remote_pcm)
    v.transcribe_remote_pcm = [](std::span<const std::uint8_t>, const std::filesystem::path&) -> Result<std::string> {
      return fail("No usable speech was recognized");
    };
  return v;
}

}  // namespace korv::support_desk
