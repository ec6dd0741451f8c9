#pragma once
// Appending whole texts to log files, best effort.
#include <filesystem>
#include <string_view>

namespace korv::logs {

// Opens for appending (created 0600: logs are the user's alone), writes all of `text`,
// closes. False on any failure; never throws.
bool append_to_file(const std::filesystem::path& path, std::string_view text);

}  // namespace korv::logs
