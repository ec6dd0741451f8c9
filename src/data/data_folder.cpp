/*
 * Works out the home folder and the folders that depend on it. data_dir and profile_folder both
 * ask home_folder, which prefers a process-wide replacement to the real home directory.
 * ScopedHomeFolder installs that replacement and later puts the former one back, under the mutex
 * that readers also take.
 */
#include "data/data_folder.hpp"

#include <cstdlib>
#include <mutex>

#include "core/utf8_text.hpp"

#include "core/files.hpp"
#include "core/surrounding_places.hpp"

namespace korv::data {
namespace {

using Override = std::shared_ptr<const std::optional<std::filesystem::path>>;

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
// Null means no replacement; a pointer to nullopt is a replacement saying there is no home, which
// makes home_folder fail.
Override& override_slot() {
  static Override slot;
  return slot;
}

// The returned copy keeps the value alive after the lock is released, even if its scope ends
// meanwhile.
Override current_override() {
  std::lock_guard lock(override_mutex());
  return override_slot();
}

}  // namespace

Result<std::filesystem::path> home_folder() {
  std::optional<std::filesystem::path> home;
  if (auto replaced = current_override()) home = *replaced;
  else home = files::home_dir();
  if (!home) return fail(std::string(kNoHome));
  return *home;
}

Result<std::filesystem::path> data_dir() {
  auto home = home_folder();
  if (!home) return home;
  return *home / ".korv";
}

std::optional<std::filesystem::path> profile_folder_of(const std::optional<std::string>& value,
                                                       const std::optional<std::filesystem::path>& home) {
  if (value && utf8::is_valid_utf8(*value)) {
    if (auto place = places::judged_place("USERPROFILE", *value)) return *place;
  }
  if (home && home->is_absolute()) return *home;
  return std::nullopt;
}

Result<std::filesystem::path> profile_folder() {
  const char* value = std::getenv("USERPROFILE");
  // A missing home is not yet an error, since a usable USERPROFILE is enough by itself.
  auto home = home_folder();
  auto folder = profile_folder_of(value ? std::optional<std::string>(value) : std::nullopt,
                                  home ? std::optional(*home) : std::nullopt);
  if (!folder) return fail(std::string(kNoHome));
  return *folder;
}

ScopedHomeFolder::ScopedHomeFolder(std::optional<std::filesystem::path> home) {
  auto replacement = std::make_shared<const std::optional<std::filesystem::path>>(std::move(home));
  std::lock_guard lock(override_mutex());
  previous_ = std::exchange(override_slot(), std::move(replacement));
}

// Scopes must end in reverse order: with A then B, ending B brings back A's folder.
ScopedHomeFolder::~ScopedHomeFolder() {
  std::lock_guard lock(override_mutex());
  override_slot() = std::move(previous_);
}

}  // namespace korv::data
