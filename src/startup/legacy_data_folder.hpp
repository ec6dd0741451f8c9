#pragma once
// Earlier releases kept their data in `.quib`; it moves to `.korv` once, when
// only the old folder exists. Runs before anything writes into `.korv`.
#include <filesystem>
#include <optional>

namespace korv::startup {

// Nothing happens without a home folder. Reports on standard output (moved)
// or standard error (rename failed; a robocopy fallback is tried).
void move_legacy_data_folder(const std::optional<std::filesystem::path>& home);

}  // namespace korv::startup
