#include "data/data_folder.hpp"

#include <mutex>

#include "core/files.hpp"

namespace korv::data {
namespace {

using Override = std::shared_ptr<const std::optional<std::filesystem::path>>;

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
Override& override_slot() {
  static Override slot;
  return slot;
}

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

ScopedHomeFolder::ScopedHomeFolder(std::optional<std::filesystem::path> home) {
  auto replacement = std::make_shared<const std::optional<std::filesystem::path>>(std::move(home));
  std::lock_guard lock(override_mutex());
  previous_ = std::exchange(override_slot(), std::move(replacement));
}

ScopedHomeFolder::~ScopedHomeFolder() {
  std::lock_guard lock(override_mutex());
  override_slot() = std::move(previous_);
}

}  // namespace korv::data
