#pragma once
#include <filesystem>
#include <optional>

namespace korv::webview {

// The resource folder of the program at `executable`: `resources` beside it
// (a build tree), else the installed share folder `../share/korvane`;
// nothing when neither exists.
std::optional<std::filesystem::path> find_resource_dir(const std::filesystem::path& executable);

// The running program's path (/proc/self/exe).
std::optional<std::filesystem::path> current_executable();

}  // namespace korv::webview
