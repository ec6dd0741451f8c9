#pragma once
// The file browser's read-only commands: one folder's listing, a name search
// below a folder, a workspace's project folders, and scaffolding a project.
#include <string>
#include <vector>

#include "core/result.hpp"
#include "files/fs_entry.hpp"

namespace korv::file_browser {

// Folders first, then by lower-cased name; hidden names left out. A missing
// path lists as empty.
Result<std::vector<FsEntry>> fs_list_dir(const std::string& path);

// Up to 200 entries below `root` whose lower-cased names hold the lower-cased
// query, depth first, sorted by lower-cased name. Hidden entries and
// dependency and build folders are neither matched nor entered; a folder
// reached again through a link is not entered twice. Never fails.
std::vector<FsEntry> fs_search(const std::string& root, const std::string& query);

// The names of the workspace's own sub-folders (links are not followed),
// sorted by bytes.
Result<std::vector<std::string>> list_project_folders(const std::string& workspace_dir);

// Makes the project's "notes", "docs" and "data" folders and, when absent,
// its "business-profile.md"; answers the project folder's path.
Result<std::string> scaffold_project(const std::string& workspace_dir, const std::string& project_name);

// The text of a new project's business profile.
std::string business_profile_text(std::string_view project_name);

}  // namespace korv::file_browser
