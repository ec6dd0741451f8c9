#include "voice/voice_services.hpp"

#include <mutex>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/resource_dir.hpp"

namespace korv::voice {

namespace {
std::mutex g_mutex;
std::optional<VoiceServices> g_override;

void take(const Json& file, const char* key, std::string& into) {
  auto it = file.find(key);
  if (it != file.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) into = *it;
}
}  // namespace

VoiceServices voice_services() {
  {
    std::lock_guard lock(g_mutex);
    if (g_override) return *g_override;
  }
  VoiceServices services;
  auto dir = resources::resource_dir();
  if (!dir) return services;
  auto text = files::read_file(*dir / kVoiceServicesFile);
  if (!text) return services;
  auto file = Json::parse(*text, nullptr, false);
  if (!file.is_object()) return services;
  take(file, "weatherUrl", services.weather_url);
  take(file, "modelHubUrl", services.model_hub_url);
  take(file, "smallModelSha1", services.small_model_sha1);
  return services;
}

namespace testing {
void set_voice_services(std::optional<VoiceServices> services) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(services);
}
}  // namespace testing

}  // namespace korv::voice
