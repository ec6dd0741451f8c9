#include "voice/dictation.hpp"

#include <unistd.h>

#include <cmath>
#include <exception>
#include <mutex>

#include "core/json.hpp"
#include "core/utf8_text.hpp"
#include "platform/crypto.hpp"
#include "voice/model_files.hpp"
#include "voice/speech_model.hpp"
#include "voice/transcript_filters.hpp"
#include "voice/voice_log.hpp"
#include "workspace_pilot/connection_commands.hpp"

namespace korv::voice {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kMaxBase64 = 853'336;
constexpr std::size_t kMinPcm = 3'200;
constexpr std::size_t kMaxPcm = 640'000;
constexpr std::size_t kMaxTranscript = 10'000;
constexpr std::string_view kBadLength = "Record between 0.1 and 20 seconds of speech";
constexpr std::string_view kDictationFailed = "On-device dictation failed";

std::mutex g_download;
std::mutex g_context_mutex;
std::shared_ptr<SpeechModel> g_context;

Json binding_id(const OrderedJson& binding) {
  if (!binding.is_object()) return Json();
  auto it = binding.find("bindingId");
  return it == binding.end() ? Json() : Json(*it);
}

bool valid_length(std::size_t bytes) { return bytes >= kMinPcm && bytes <= kMaxPcm && bytes % 2 == 0; }

}  // namespace

Result<fs::path> remote_dictation_model() {
  std::lock_guard guard(g_download);
  const fs::path path = get_model_path();
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return path;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  if (nanos < 0) return fail("The system clock reads before 1970");
  auto downloaded = download_small_model(path, fmt::format("remote-dictation-{}-{}.part", ::getpid(), nanos), 180s);
  if (!downloaded) return fail(downloaded.error().message);
  return path;
}

Result<std::string> transcribe_remote_pcm(std::span<const std::uint8_t> pcm, const fs::path& model) {
  if (!valid_length(pcm.size())) return fail(std::string(kBadLength));
  std::vector<float> samples(pcm.size() / 2);
  float sum = 0.0f;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i]) |
                                                 static_cast<std::uint16_t>(pcm[2 * i + 1]) << 8);
    samples[i] = static_cast<float>(value) * 3.0517578125e-05f;
    sum += samples[i] * samples[i];
  }
  if (std::sqrt(sum / static_cast<float>(samples.size())) < 0.001f)
    return fail("No clear speech was captured. Check the microphone and try again.");
  std::unique_lock lock(g_context_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return fail("Dictation is still processing on this device");
  if (!g_context) {
    if (!utf8::is_valid_utf8(model.native())) return fail("Invalid speech model path");
    auto loaded = SpeechModel::load(model);
    if (!loaded) return fail(std::move(loaded.error()));
    g_context = std::move(*loaded);
  }
  auto text = transcribe_audio_whisper(*g_context, samples, 16000);
  if (!text) return fail(std::move(text.error()));
  std::string cleaned = clean_transcript(*text);
  if (cleaned.empty() || cleaned.size() > kMaxTranscript) return fail("No usable speech was recognized. Try again.");
  return cleaned;
}

Result<std::string> transcribe_remote_dictation(const std::string& business_id, const std::string& expected_binding,
                                                const std::string& pcm_base64) {
  if (pcm_base64.size() > kMaxBase64) return fail("Dictation recording is too long");
  auto decoded = crypto::base64_decode(pcm_base64, crypto::Padding::Required);
  if (!decoded) return fail("Invalid dictation audio");
  if (!valid_length(decoded->size())) return fail(std::string(kBadLength));
  auto before = workspace_pilot::pilot_binding(business_id);
  if (!before) return fail(before.error());
  const Json id = binding_id(*before);
  if (!id.is_string() || id.get_ref<const std::string&>() != expected_binding)
    return fail("Business connection changed; record your message again");
  auto model = remote_dictation_model();
  if (!model)
    return fail("The on-device speech model could not be prepared. Check the connection and available disk space.");
  // The recognizer's own error text is the answer ("Failed to load Whisper
  // model: ..."); only a run that ends without any result has none to give.
  Result<std::string> transcript = fail(std::string(kDictationFailed));
  try {
    transcript = transcribe_remote_pcm(std::span(reinterpret_cast<const std::uint8_t*>(decoded->data()), decoded->size()),
                                       *model);
  } catch (const std::exception& e) {
    log_error("on-device dictation ended without a result: {}", e.what());
  }
  if (!transcript) return fail(std::move(transcript.error()));
  auto after = workspace_pilot::pilot_binding(business_id);
  if (!after) return fail(after.error());
  if (binding_id(*after) != id) return fail("Business connection changed; the transcript was discarded");
  return std::move(*transcript);
}

}  // namespace korv::voice
