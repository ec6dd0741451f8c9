#pragma once
// Where the data folder lives: `.korv` in the home folder. Every path of this
// folder goes through home_folder(), which tests can point elsewhere without
// touching HOME.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace korv::data {

inline constexpr std::string_view kNoHome = "Could not find home directory";

// The home folder (files::home_dir() unless replaced), else kNoHome.
Result<std::filesystem::path> home_folder();
// `.korv` in the home folder; nothing is created.
Result<std::filesystem::path> data_dir();

// USERPROFILE as every reader takes it: the folder it names when that is an
// absolute path (valid UTF-8), else the home folder when that is absolute.
// An unset, empty or relative value never stands for the working folder,
// which may be a folder others share. Nothing is made or looked at: what
// lies below it is found on the resolver's walk (core/caller_place.hpp).
Result<std::filesystem::path> profile_folder();
// The same rule for a value (nullopt: unset) and a home folder.
std::optional<std::filesystem::path> profile_folder_of(const std::optional<std::string>& value,
                                                       const std::optional<std::filesystem::path>& home);

// Replaces the home folder for one scope (nullopt: there is none). Scopes
// nest; the previous lookup comes back when the scope ends.
class ScopedHomeFolder {
 public:
  explicit ScopedHomeFolder(std::optional<std::filesystem::path> home);
  ~ScopedHomeFolder();
  ScopedHomeFolder(const ScopedHomeFolder&) = delete;
  ScopedHomeFolder& operator=(const ScopedHomeFolder&) = delete;

 private:
  std::shared_ptr<const std::optional<std::filesystem::path>> previous_;
};

}  // namespace korv::data
