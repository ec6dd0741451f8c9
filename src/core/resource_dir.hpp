#pragma once
// RESOURCE_DIR: the application's resource folder, recorded once by the setup
// callback before any command runs. Unset means "no resource folder".
#include <filesystem>
#include <optional>

namespace korv::resources {

std::optional<std::filesystem::path> resource_dir();
// Records the folder unless one is recorded already; later calls change nothing.
void set_resource_dir(std::filesystem::path dir);

}  // namespace korv::resources
