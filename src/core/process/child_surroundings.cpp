/*
 * Picks the working folder and filters the search path for a child, leaving each trust decision to
 * the programs functions.
 */
#include "core/process/child_surroundings.hpp"

#include "core/files.hpp"
#include "core/trusted_programs.hpp"

namespace korv::process {

std::filesystem::path default_child_folder() {
  if (auto home = files::home_dir()) {
    const auto data = *home / ".korv";
    if (programs::judge_folder(data).trusted()) return data;
  }
  return "/";
}

// Changes every PATH= entry in place, duplicates included.
void judge_child_search_path(std::vector<std::string>& environment) {
  for (auto& entry : environment)
    if (entry.starts_with("PATH=")) entry = "PATH=" + programs::judged_search_path(std::string_view(entry).substr(5));
}

}  // namespace korv::process
