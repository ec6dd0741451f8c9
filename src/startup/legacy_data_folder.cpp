#include "startup/legacy_data_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/process.hpp"
#include "core/utf8_text.hpp"

namespace korv::startup {
namespace {

// Exists when stat (following links) reports it; any failure counts as absent.
bool present(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string utf8_or_empty(const std::filesystem::path& p) {
  return utf8::is_valid_utf8(p.native()) ? p.native() : std::string();
}

}  // namespace

void move_legacy_data_folder(const std::optional<std::filesystem::path>& home) {
  if (!home) return;
  auto old_dir = *home / ".quib";
  auto new_dir = *home / ".korv";
  if (!present(old_dir) || present(new_dir)) return;

  if (::rename(old_dir.c_str(), new_dir.c_str()) == 0) {
    std::fputs("[migrate] Moved ~/.quib -> ~/.korv\n", stdout);
    std::fflush(stdout);
    return;
  }
  std::fprintf(stderr, "[migrate] Failed to rename .quib -> .korv: %s\n", std::strerror(errno));
  // The copying fallback of systems that have robocopy; elsewhere it cannot
  // start, which is ignored like any outcome of it.
  process::SpawnOptions robocopy{.program = "robocopy",
                                 .args = {utf8_or_empty(old_dir), utf8_or_empty(new_dir), "/E", "/MOVE"}};
  robocopy.stdout_mode = process::Stdio::Inherit;
  robocopy.stderr_mode = process::Stdio::Inherit;
  (void)process::run(robocopy);
}

}  // namespace korv::startup
