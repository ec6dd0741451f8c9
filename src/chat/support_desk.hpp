#pragma once
// The in-app support desk: questions, feedback, insights and history go to
// the Node program and its documents come back whole (the envelope is not
// unwrapped); answers can be spoken and questions dictated through the voice
// subsystem; and the support voice lease keeps the always-on voice listener
// quiet while the desk's own voice session uses the microphone.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::support_desk {

// The version text every support-desk Node call ends with.
inline constexpr std::string_view kSupportVersion = "0.5.3";
inline constexpr std::size_t kMaxFeedbackBytes = 1000;
inline constexpr std::size_t kMaxQuestionBytes = 20000;
inline constexpr std::size_t kMaxSpeechChars = 1000;
inline constexpr std::size_t kMaxPcmBase64Bytes = 853'336;  // padded Base64 of 640,000 bytes
inline constexpr std::size_t kMinPcmBytes = 3'200;          // 0.1 s at 16 kHz
inline constexpr std::size_t kMaxPcmBytes = 640'000;        // 20 s
inline constexpr std::size_t kMaxSessionIdBytes = 100;
inline constexpr std::uint64_t kLeaseMillis = 15'000;

struct SpeechAnswer {
  std::string audio_base64;
  std::string mime_type = "audio/mpeg";
};

Result<Json> support_desk_feedback(const std::string& feedback_json);
Result<Json> support_desk_insights();
Result<Json> support_desk_ask(const std::string& question_json);
Result<Json> support_desk_history();
Result<std::string> support_desk_transcribe(const std::string& pcm_base64);
Result<SpeechAnswer> support_desk_speech(const std::string& text);
// Takes the lease for the session (active) or gives it back (only the
// session that holds it can); only window "main" may do either.
Status support_desk_voice_active(const std::string& session_id, bool active, Window& window);

// True while a session holds an unexpired lease. Called from the voice
// subsystem's audio callback: a short locked comparison, no allocation.
bool voice_is_active();

namespace testing {
// Milliseconds since the Unix epoch as the lease sees them (null: the clock).
void set_clock(std::uint64_t (*now_ms)());
void clear_lease();
}  // namespace testing

}  // namespace korv::support_desk

template <>
struct korv::json::Record<korv::support_desk::SpeechAnswer> {
  using T = korv::support_desk::SpeechAnswer;
  static constexpr std::string_view name = "SpeechAnswer";
  static constexpr auto fields = std::make_tuple(field("audioBase64", &T::audio_base64), field("mimeType", &T::mime_type));
};
