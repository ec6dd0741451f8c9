#pragma once
// Where voice reaches outside services, and what it accepts from them: the
// plain-text weather service, the model hub that serves the whisper.cpp
// models and the published digest of the small English model. Release
// settings: "voice-services.json" in the resource folder may replace each
// member; tests replace them in-process.
#include <optional>
#include <string>

namespace korv::voice {

struct VoiceServices {
  std::string weather_url = "https://wttr.in";
  std::string model_hub_url = "https://huggingface.co/ggerganov/whisper.cpp";
  // SHA-1 (lower-case hex) of ggml-small.en.bin as the model's publisher lists it.
  std::string small_model_sha1 = "db8a495a91d927739e50b3fc1cc4c6b8f6c2d022";
};

inline constexpr const char* kVoiceServicesFile = "voice-services.json";

// The built-in settings with the members of the resource folder's file.
VoiceServices voice_services();

namespace testing {
void set_voice_services(std::optional<VoiceServices> services);
}

}  // namespace korv::voice
