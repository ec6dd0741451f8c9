#include "chat/support_desk.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>

#include "core/store_door.hpp"
#include "chat/support_voice.hpp"
#include "core/utf8_text.hpp"
#include "node/node_api.hpp"
#include "platform/crypto.hpp"

namespace korv::support_desk {
namespace {

std::uint64_t system_now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}
std::atomic<std::uint64_t (*)()> clock_fn{&system_now_ms};
std::uint64_t now_ms() { return clock_fn.load()(); }

struct Lease {
  std::mutex mutex;
  std::string session_id;  // empty: no lease
  std::uint64_t expiry = 0;
};
Lease& lease() {
  static auto* l = new Lease();
  return *l;
}

// Runs a Node-backed read and hands its whole output on as one JSON value.
template <class Run>
Result<Json> node_document(Run&& run, std::string_view unreadable, std::string_view interrupted) {
  try {
    auto out = run();
    if (!out) return fail(std::move(out.error()));
    auto value = json::parse(*out);
    if (!value) return fail(std::string(unreadable));
    return std::move(*value);
  } catch (const std::exception&) {
    return fail(std::string(interrupted));
  }
}

std::vector<std::string> desk_args(std::string_view method, std::string_view value) {
  return {std::string(method), std::string(value), std::string(kSupportVersion)};
}

}  // namespace

Result<Json> support_desk_feedback(const std::string& feedback_json) {
  if (feedback_json.size() > kMaxFeedbackBytes) return fail("Support feedback is too long");
  return node_document(
      [&] { return node::run_node_api_without_provider_keys(desk_args("support-desk-feedback", feedback_json)); },
      "Could not save support feedback", "Support feedback interrupted");
}

Result<Json> support_desk_insights() {
  return node_document([] { return node::run_node_api_without_provider_keys(desk_args("support-desk-insights", "")); },
                       "Could not read support insights", "Support insights interrupted");
}

Result<Json> support_desk_ask(const std::string& question_json) {
  if (question_json.size() > kMaxQuestionBytes) return fail("Support question is too long");
  return node_document([&] { return node::run_node_api(desk_args("support-desk-ask", question_json)); },
                       "Could not read the support answer", "Support Desk request interrupted");
}

Result<Json> support_desk_history() {
  return node_document([] { return node::run_node_api_without_provider_keys(desk_args("support-desk-history", "")); },
                       "Could not read Support Desk history", "Support Desk request interrupted");
}

Result<std::string> support_desk_transcribe(const std::string& pcm_base64) {
  if (pcm_base64.size() > kMaxPcmBase64Bytes) return fail("Record no more than twenty seconds");
  auto pcm = crypto::base64_decode(pcm_base64, crypto::Padding::Required);
  if (!pcm) return fail("Invalid dictation audio");
  if (pcm->size() < kMinPcmBytes || pcm->size() > kMaxPcmBytes || pcm->size() % 2 != 0)
    return fail("Record between 0.1 and twenty seconds");
  try {
    const auto voice = support_voice();
    auto model = voice.remote_dictation_model();
    if (!model) return fail("The on-device speech model is unavailable");
    // The model is in place: the transcription holds the order no longer.
    store_door::inputs_taken();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(pcm->data());
    auto transcript = voice.transcribe_remote_pcm(std::span(bytes, pcm->size()), *model);
    if (!transcript) return fail("No usable speech was recognized");
    return std::move(*transcript);
  } catch (const std::exception&) {
    return fail("Support dictation interrupted");
  }
}

Result<SpeechAnswer> support_desk_speech(const std::string& text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars <= kMaxSpeechChars; ++chars) utf8::next_code_point(text, i);
  if (utf8::is_blank(text) || chars > kMaxSpeechChars) return fail("Support voice opening is too long");
  try {
    auto audio = support_voice().support_desk_audio(text);
    if (!audio) return fail(std::move(audio.error()));
    return SpeechAnswer{crypto::base64_encode(*audio), "audio/mpeg"};
  } catch (const std::exception&) {
    return fail("Support speech interrupted");
  }
}

Status support_desk_voice_active(const std::string& session_id, bool active, Window& window) {
  if (window.label() != "main" || session_id.empty() || session_id.size() > kMaxSessionIdBytes)
    return fail("Invalid support voice session");
  auto& l = lease();
  std::lock_guard lock(l.mutex);
  if (active) {
    // The newest activation wins, whichever session held the lease.
    l.session_id = session_id;
    l.expiry = now_ms() + kLeaseMillis;
  } else if (l.session_id == session_id) {
    l.session_id.clear();
    l.expiry = 0;
  }
  return {};
}

bool voice_is_active() {
  auto& l = lease();
  std::lock_guard lock(l.mutex);
  return !l.session_id.empty() && now_ms() < l.expiry;
}

namespace testing {
void set_clock(std::uint64_t (*now)()) { clock_fn.store(now ? now : &system_now_ms); }
void clear_lease() {
  auto& l = lease();
  std::lock_guard lock(l.mutex);
  l.session_id.clear();
  l.expiry = 0;
}
}  // namespace testing

}  // namespace korv::support_desk
