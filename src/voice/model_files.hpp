#pragma once
// The whisper.cpp model files: `ggml-small.en.bin` (fetched once from the
// model hub when missing) and `ggml-base.en.bin` (used only when present) in
// `Quibmoor/models` of the user's local data folder.
//
// A download streams into a partial file of the model folder and becomes the
// model file only after its size and its published digest were checked, so a
// cut-off transfer never leaves a model that every later start would load.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace korv::voice {

inline constexpr const char* kSmallModelName = "ggml-small.en.bin";
inline constexpr const char* kBaseModelName = "ggml-base.en.bin";

// The model folder (XDG_DATA_HOME, else `.local/share` of the home folder,
// else the current folder, then Quibmoor/models), created when missing,
// joined with the small model's name.
std::filesystem::path get_model_path();

// The small model, downloaded when missing, else the base model.
Result<std::filesystem::path> download_model_if_needed();
// The base model beside the small one, when it exists.
Result<std::filesystem::path> fallback_to_base_en(const std::filesystem::path& small_model);

struct DownloadError {
  enum class Kind { Transfer, Timeout, File } kind;
  std::string message;
};

// Fetches the small model into `target` through a partial file named
// `partial_name` in the same folder; a file that appeared at `target`
// meanwhile is kept.
std::expected<void, DownloadError> download_small_model(const std::filesystem::path& target,
                                                        const std::string& partial_name,
                                                        std::chrono::seconds time_limit);

}  // namespace korv::voice
