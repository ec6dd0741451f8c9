#pragma once
// What a child finds around it when its caller names nothing: a working
// folder of ours and a search path of judged folders. The program may have
// been started from a folder others write (a terminal in /tmp, a shared
// project), and whatever a child looks up relative to its working folder or
// on its PATH (a Python module, npx's node, a project's .npmrc) would then
// be another user's, run as this one.
#include <filesystem>
#include <string>
#include <vector>

namespace korv::process {

// The data folder (.korv in the home folder) when judge_folder trusts it,
// else "/" (root's, written by no one else): never this process's own
// working folder.
std::filesystem::path default_child_folder();

// Rewrites the PATH entry of an environment block ("NAME=value" entries) to
// its judged entries only (programs::judged_search_path); a block without
// PATH is left without it (a child's look-up then takes the system folders).
void judge_child_search_path(std::vector<std::string>& environment);

}  // namespace korv::process
