#pragma once
// The atomic writer's temporary siblings of the data folder's own files
// (".config.json.XXXXXX" and the like). One whose writer died before its
// rename stays for ever unless something removes it; it is never data.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace korv::data {

// Whether a file name is such a temporary of one of our own files.
bool is_write_temporary(std::string_view name);

// Removes those that no writer holds from the data folder and the folders
// below it that we write atomically, but for the names a save's record holds
// (`recorded`, as data::recorded_names gives them: a write in place's copy
// has such a name). Never fails; another program's files are never touched.
void remove_stale_write_temporaries(const std::filesystem::path& data_dir,
                                    const std::set<std::string>& recorded = {});

}  // namespace korv::data
