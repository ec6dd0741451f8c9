#pragma once
// Release-note texts for the frontend: the published changelog document, the
// commit subjects of a local repository since its last release tag, and the
// items of a notes file the user picked.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::node {

// Where "changelog.json" is published (a deployment setting; tests point it
// at a loopback server). Without a trailing slash.
std::string release_storage_base();
void set_release_storage_base(std::string base);

Result<Json> fetch_changelog();
Result<std::vector<std::string>> git_get_changelog(std::string repo_path);
Result<std::vector<std::string>> scan_updates_source(std::string path);

// The items of a release-notes text: markers removed, headings and blank
// lines skipped, at most 40.
std::vector<std::string> release_note_items(std::string_view text);

}  // namespace korv::node
