#pragma once
// `Config`: the typed application settings kept in "config.json" beside the
// keys of other subsystems. Read strictly (object or array form, defaults for
// missing keys, unknown keys passed over); written with empty texts and absent
// optional values left out, except the eight members that always appear.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::data {

// The speech voice when none is set.
inline constexpr std::string_view kDefaultVoiceId = "en-US-ChristopherNeural";
inline std::string default_voice_id() { return std::string(kDefaultVoiceId); }

struct Config {
  std::string aiName;
  std::string aiPersonality;
  std::string llmProvider;
  std::string llmModel;
  std::string newsScannerProvider;
  std::string newsScannerModel;
  std::string apiKey;  // secret: kept in the secret store
  bool voiceEnabled = false;
  float voiceSpeed = 1.0f;
  std::string wakeWord;
  std::string realtimeVoiceEngine;
  std::string realtimeVoiceModel;
  std::string realtimeVoiceName;
  std::string realtimeVoiceStyle;
  std::uint32_t realtimeVoiceInactivityMinutes = 0;
  std::string audioInputDevice;
  std::string audioOutputDevice;
  std::uint8_t audioInputVolume = 100;
  std::uint8_t audioOutputVolume = 100;
  bool setupCompleted = false;
  std::string voiceId = default_voice_id();
  std::string profilePic;
  std::string uploadedAvatar;
  std::string aiAvatar;
  std::string uploadedAiAvatar;
  std::string cdpApiKeyName;        // secret
  std::string cdpApiKeyPrivateKey;  // secret
  std::optional<Json> toolPermissions;
  std::optional<Json> capabilityPermissions;
  std::uint32_t idleTimeoutMinutes = 0;
  std::string filesystemRootDir;
  std::string availableFrom;
  std::string availableTo;
  std::string accountEmail;
  std::string language;
  std::optional<Json> modelTiers;
  std::string structuredModel;
  std::string imagegenProvider;
  std::string imagegenPollinationsKey;
  std::string imagegenOpenaiKey;
  std::string imagegenOpenaiModel;
  std::string imagegenGoogleKey;
  std::string imagegenNvidiaKey;
  std::string imagegenXaiKey;
  std::string imagegenHfKey;
};

// Strict readers. Text input reports positions (" at line {} column {}").
Result<Config> config_from_text(std::string_view text);
Result<Config> config_from_value(const Json& value);
// A record from the IPC reader still needs this check: `voiceSpeed` must be
// a finite 32-bit number (1e39 rounds to infinity, which no writer can show).
Status check_config(const Config& config);

// The object merged into "config.json" (keys sorted; `voiceSpeed` as the
// 64-bit number equal to the 32-bit value).
Json config_to_value(const Config& config);
// The reply form: members in declared order, `voiceSpeed` in its shortest
// 32-bit decimal form (1.1, not 1.100000023841858).
OrderedJson config_to_reply(const Config& config);
// config_to_reply as compact text.
std::string config_to_text(const Config& config);

}  // namespace korv::data

template <>
struct korv::json::Record<korv::data::Config> {
  using C = korv::data::Config;
  static constexpr std::string_view name = "Config";
  static constexpr auto fields = std::make_tuple(
      field_default("aiName", &C::aiName), field_default("aiPersonality", &C::aiPersonality),
      field_default("llmProvider", &C::llmProvider), field_default("llmModel", &C::llmModel),
      field_default("newsScannerProvider", &C::newsScannerProvider),
      field_default("newsScannerModel", &C::newsScannerModel), field_default("apiKey", &C::apiKey),
      field_default("voiceEnabled", &C::voiceEnabled), field_default("voiceSpeed", &C::voiceSpeed),
      field_default("wakeWord", &C::wakeWord), field_default("realtimeVoiceEngine", &C::realtimeVoiceEngine),
      field_default("realtimeVoiceModel", &C::realtimeVoiceModel),
      field_default("realtimeVoiceName", &C::realtimeVoiceName),
      field_default("realtimeVoiceStyle", &C::realtimeVoiceStyle),
      field_default("realtimeVoiceInactivityMinutes", &C::realtimeVoiceInactivityMinutes),
      field_default("audioInputDevice", &C::audioInputDevice),
      field_default("audioOutputDevice", &C::audioOutputDevice),
      field_default("audioInputVolume", &C::audioInputVolume),
      field_default("audioOutputVolume", &C::audioOutputVolume),
      field_default("setupCompleted", &C::setupCompleted), field_default("voiceId", &C::voiceId),
      field_default("profilePic", &C::profilePic), field_default("uploadedAvatar", &C::uploadedAvatar),
      field_default("aiAvatar", &C::aiAvatar), field_default("uploadedAiAvatar", &C::uploadedAiAvatar),
      field_default("cdpApiKeyName", &C::cdpApiKeyName),
      field_default("cdpApiKeyPrivateKey", &C::cdpApiKeyPrivateKey),
      field_default("toolPermissions", &C::toolPermissions), field_default("capabilityPermissions", &C::capabilityPermissions),
      field_default("idleTimeoutMinutes", &C::idleTimeoutMinutes),
      field_default("filesystemRootDir", &C::filesystemRootDir), field_default("availableFrom", &C::availableFrom),
      field_default("availableTo", &C::availableTo), field_default("accountEmail", &C::accountEmail),
      field_default("language", &C::language), field_default("modelTiers", &C::modelTiers),
      field_default("structuredModel", &C::structuredModel), field_default("imagegenProvider", &C::imagegenProvider),
      field_default("imagegenPollinationsKey", &C::imagegenPollinationsKey),
      field_default("imagegenOpenaiKey", &C::imagegenOpenaiKey),
      field_default("imagegenOpenaiModel", &C::imagegenOpenaiModel),
      field_default("imagegenGoogleKey", &C::imagegenGoogleKey),
      field_default("imagegenNvidiaKey", &C::imagegenNvidiaKey), field_default("imagegenXaiKey", &C::imagegenXaiKey),
      field_default("imagegenHfKey", &C::imagegenHfKey));
};
