#pragma once
// The agents' reference files, kept by the Node program in a folder of its
// choosing; a file is named by its file name alone, passed on as given.
#include <string>
#include <vector>

#include "agents/agent_records.hpp"
#include "core/result.hpp"

namespace korv::agents {

Result<std::vector<ReferenceFileInfo>> reference_files_list();
// The content, or the empty text when the reply carries no text.
Result<std::string> reference_files_read(const std::string& filename);
// Long content travels through a staging file.
Result<ReferenceFileInfo> reference_files_write(const std::string& filename, const std::string& content);
// True only when the Node program answers the boolean true.
Result<bool> reference_files_delete(const std::string& filename);
// The folder's path, or the empty text when the reply carries no text.
Result<std::string> reference_files_folder();
// Starts the desktop opener on the folder and does not wait for it.
Status reference_files_open_folder();

}  // namespace korv::agents
