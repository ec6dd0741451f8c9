#pragma once
// Whether the selected business is hosted on this computer rather than joined
// through a saved Team connection.
#include <filesystem>
#include <optional>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::local_worker_business {

Result<bool> selected_business_is_local(const std::filesystem::path& data_dir);

// A regular file read as UTF-8 JSON (leading U+FEFF skipped); nullopt when absent.
Result<std::optional<Json>> read(const std::filesystem::path& path);

}  // namespace korv::local_worker_business
