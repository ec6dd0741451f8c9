#pragma once
// The folder where the engine keeps its models, as the user chose it. The
// choice is one JSON string in "model-path.json" of the managed engine
// folder; a save writes "model-path.json.pending" (flushed to disk), keeps
// the current file as "model-path.json.previous" and renames the pending file
// into place. Where no current file is (a save killed between its renames,
// or one between them now), a reader takes the complete pending file, else
// the previous one: it sees the old setting or the new one, never a torn
// file, and never loses the setting to a kill. Nothing here moves model
// files or restarts an engine.
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace korv::hardware {

// An absolute path without control characters (U+0000-U+001F, U+007F-U+009F).
bool valid_model_folder(std::string_view path);

// The saved folder, nothing when no setting exists, or a "service" failure.
// Reading never writes.
Result<std::optional<std::string>> read_configured_model_path(const std::filesystem::path& managed_dir);
Status persist_model_path(const std::filesystem::path& managed_dir, std::string_view path);

// Why the folder may not be handed to the engine now, nothing when it may: it
// must be there, and it and every folder on its way this user's or root's
// and writable by no one else (core/trusted_programs.hpp). Judged at each
// use, since a folder on the way may have been swapped for another user's
// link since the folder was saved.
std::optional<std::string> model_folder_refusal(const std::filesystem::path& path);

// The folder in effect: the saved setting, else OLLAMA_MODELS (when not
// blank), else ~/.ollama/models, else "".
std::string get_ollama_models_path();

// Checks and creates the folder, proves it writable, saves it under the
// setup lock, and says whether a running engine still uses its old folder.
Result<std::string> set_ollama_models_path(std::string path);

}  // namespace korv::hardware
