/*
 * Holds one path behind a mutex: the first set wins, and readers get a copy, so nothing refers to
 * it unlocked.
 */
#include "core/resource_dir.hpp"

#include <mutex>

namespace korv::resources {
namespace {
std::mutex mutex;
std::optional<std::filesystem::path> value;
}  // namespace

std::optional<std::filesystem::path> resource_dir() {
  std::lock_guard lock(mutex);
  return value;
}

void set_resource_dir(std::filesystem::path dir) {
  std::lock_guard lock(mutex);
  if (!value) value = std::move(dir);
}

}  // namespace korv::resources
