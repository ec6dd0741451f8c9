#pragma once
// The voice subsystem's reading of the settings: "config.json" in the data
// folder, read afresh on every call. Without a home folder there is none
// (never a `.korv` below the working folder, which another user may own).
#include <optional>

#include "core/json.hpp"

namespace korv::voice {

// The parsed "config.json", or nothing when it is missing or not JSON.
std::optional<Json> read_voice_config();

}  // namespace korv::voice
