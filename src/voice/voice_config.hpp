#pragma once
// The voice subsystem's readings of the data folder: "config.json" and
// "user-profile.md" in `.korv` of the home folder (`.korv` below the current
// folder when there is no home folder), read afresh on every call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace korv::voice {

std::filesystem::path voice_data_file(std::string_view name);
// The parsed "config.json", or nothing when it is missing or not JSON.
std::optional<Json> read_voice_config();

}  // namespace korv::voice
