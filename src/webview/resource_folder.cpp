/*
 * Locates the program's files from paths alone, trying the folder beside the executable before the
 * installed one.
 */
#include "webview/resource_folder.hpp"

namespace korv::webview {

std::optional<std::filesystem::path> find_resource_dir(const std::filesystem::path& executable) {
  std::error_code ec;
  const auto dir = executable.parent_path();
  if (std::filesystem::is_directory(dir / "resources", ec)) return dir / "resources";
  // One level above the executable's folder: /usr/bin/app looks in /usr/share/korvane.
  const auto installed = dir.parent_path() / "share" / "korvane";
  if (std::filesystem::is_directory(installed, ec)) return std::filesystem::weakly_canonical(installed, ec);
  return std::nullopt;
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

}  // namespace korv::webview
