#pragma once
// Whether the selected business is hosted on this computer rather than joined
// through a saved Team connection.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::local_worker_business {

Result<bool> selected_business_is_local(const std::filesystem::path& data_dir);

// The Team connection file of a business in the data folder
// ("workspace-pilots/<id>" + extension: ".json" for the saved connection,
// ".disconnected" for its marker); nullopt for an id outside the rule of
// 1 to 100 characters of A-Z, a-z, 0-9, "-" and "_".
std::optional<std::filesystem::path> pilot_file(const std::filesystem::path& data_dir, std::string_view business_id,
                                                std::string_view extension);

// A regular file read as UTF-8 JSON (leading U+FEFF skipped); nullopt when absent.
Result<std::optional<Json>> read(const std::filesystem::path& path);

}  // namespace korv::local_worker_business
