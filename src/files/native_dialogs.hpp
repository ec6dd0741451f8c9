#pragma once
// The desktop's file dialogs and the user's folders for the frontend: folder
// and file pickers, the avatar picker (the picture as a data URL), the
// Documents folder, the data folder, and the crash log.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace korv::file_browser {

// A folder the XDG user-directory settings name ("DOCUMENTS", "DOWNLOAD"):
// the XDG_<name>_DIR entry of user-dirs.dirs in the user's configuration
// folder, nothing when it names none.
std::optional<std::filesystem::path> xdg_user_dir(std::string_view name);

Result<std::optional<std::string>> pick_folder_dialog(std::optional<std::string> default_path);
Result<std::optional<std::string>> pick_file_dialog(std::optional<std::string> title, std::optional<std::string> filter_name,
                                                    std::optional<std::vector<std::string>> extensions,
                                                    std::optional<std::string> default_path);
Result<std::optional<std::string>> pick_avatar_image();
Result<std::string> get_documents_dir();
Result<std::string> get_runtime_profile_dir();
std::string get_crash_log();
Status clear_crash_log();

}  // namespace korv::file_browser
