#include "voice/voice_config.hpp"

#include "core/bounded_read.hpp"
#include "core/store_door.hpp"
#include "data/data_folder.hpp"
#include "data/text_file.hpp"

namespace korv::voice {

std::filesystem::path voice_data_file(std::string_view name) {
  if (auto dir = data::data_dir()) return *dir / name;
  std::error_code ec;
  return std::filesystem::current_path(ec) / ".korv" / name;
}

std::optional<Json> read_voice_config() {
  // config.json read past data::read_raw_config: the configuration's door all the same.
  store_door::read(Store::Config);
  auto text = files::read_regular_file(voice_data_file("config.json"), data::kMaxTextFileBytes);
  if (!text) return std::nullopt;
  auto value = Json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace korv::voice
