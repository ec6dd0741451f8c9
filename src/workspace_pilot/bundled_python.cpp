#include "workspace_pilot/bundled_python.hpp"

#include <filesystem>

namespace korv::workspace_pilot {

std::optional<std::string> find_bundled_python_main(const node::LocationInputs& where) {
  std::error_code ec;
  auto in = [&](const std::filesystem::path& folder) -> std::optional<std::string> {
    auto candidate = folder / "bundled-python" / "python3";
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
    return std::nullopt;
  };
  if (where.exe) {
    if (auto found = in(where.exe->parent_path())) return found;
  }
  if (where.resource_dir) return in(*where.resource_dir);
  return std::nullopt;
}

std::optional<std::string> find_bundled_python_main() {
  return find_bundled_python_main(node::LocationInputs::from_process());
}

}  // namespace korv::workspace_pilot
