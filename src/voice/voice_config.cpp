#include "voice/voice_config.hpp"

#include "data/config_store.hpp"

namespace korv::voice {

std::optional<Json> read_voice_config() {
  auto config = data::read_raw_config();
  if (!config) return std::nullopt;
  return std::move(*config);
}

}  // namespace korv::voice
