#pragma once
// Personality presets: `presets/*.md` in the data folder, seeded from the
// resource folder's presets (which also serve as the fallback when reading),
// and the two folders the frontend opens in the file manager.
#include <string>

#include "core/result.hpp"

namespace korv::data {

// The user's preset, else the bundled one, else "Preset '{}' not found".
Result<std::string> read_preset_personality(const std::string& name);
// Makes the presets folder and copies in the bundled ".md" presets it lacks;
// the folder's path.
Result<std::string> ensure_presets_folder();
// ensure_presets_folder, then "xdg-open" on it (not waited for).
Result<std::string> open_presets_folder();
// Makes `logs` and starts "xdg-open" on it, whether or not that starts.
Result<std::string> open_logs_folder();

}  // namespace korv::data
