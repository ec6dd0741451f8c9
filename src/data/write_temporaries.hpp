#pragma once
// The atomic writer's temporary siblings of the data folder's own files
// (".config.json.XXXXXX" and the like). One whose writer died before its
// rename stays for ever unless something removes it; it is never data.
#include <filesystem>
#include <string_view>

namespace korv::data {

// Whether a file name is such a temporary of one of our own files.
bool is_write_temporary(std::string_view name);

// Removes those that no writer holds from the data folder and the folders
// below it that we write atomically. Never fails; another program's files
// are never touched.
void remove_stale_write_temporaries(const std::filesystem::path& data_dir);

}  // namespace korv::data
